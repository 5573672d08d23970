#pragma once

#include <QString>

namespace kv {

// One field of a CSV line: control characters become blanks, a text a spreadsheet would run
// as a formula gets the usual leading quote, and a field with a comma or a quote is quoted.
QString CsvField(QString s);

} // namespace kv
