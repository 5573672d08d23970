#pragma once

#include <QString>

namespace kv::station {

// What the station remembers between runs; nothing else is kept.
struct StationSettings {
    QString operatorName;
    double accuracyClass = 0.2;
    QString equipment;
    QString recordsFolder;
    QString benchFile; // the bench's instruments; empty: the technician answers every prompt
};

// $XDG_DATA_HOME/kv3370/records (or the platform's data folder)
QString DefaultRecordsFolder();
// The folder given, made absolute against the tool's data folder ($XDG_DATA_HOME/kv3370),
// never against the current directory; empty gives the default.
QString ResolveRecordsFolder(const QString& folder);
StationSettings LoadStationSettings();
void SaveStationSettings(const StationSettings& s);

} // namespace kv::station
