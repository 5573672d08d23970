#include "formlib/csv.h"

namespace kv {

QString CsvField(QString s)
{
    for (QChar& c : s)
        if (c.category() == QChar::Other_Control)
            c = ' ';
    // A spreadsheet runs a cell that starts so as a formula; the usual leading quote stops it.
    if (!s.isEmpty() && QStringLiteral("=+-@").contains(s.front()))
        s.prepend('\'');
    if (s.contains(',') || s.contains('"'))
        s = '"' + s.replace('"', QStringLiteral("\"\"")) + '"';
    return s;
}

} // namespace kv
