#pragma once

#include <QString>

class QWidget;

namespace kv {

struct StartOptions;
namespace station {
class StationWindow;
}

// Every finished station run also into the production database (or its outbox on this PC
// while the database cannot be reached), the station saying how many runs wait; `plan` is
// the text of the plan the station runs. `database` is --database's text, empty for the
// setting or the default file. While runs wait they are sent again every `retryMs`.
void ConnectStationToDatabase(station::StationWindow& window, const QString& database, const QByteArray& plan,
                              int retryMs = 60000);

// The window "生产记录" on the database `database` (--database's text) or the settings name,
// belonging to `parent`, not shown yet.
QWidget* OpenRecords(const QString& database, QWidget* parent);

// --import-records DIR: prints what was added and what was already there; 0 when every
// record went in, 1 otherwise. Needs the application object, no display.
int ImportRecordsCommand(const StartOptions& options);

} // namespace kv
