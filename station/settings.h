#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "station/equipment.h"

namespace kv::station {

// What the station remembers between runs; nothing else is kept.
struct StationSettings {
    QString operatorName;
    double accuracyClass = 0.2;
    QList<ReferenceEquipment> equipment; // the bench's reference equipment
    QStringList chosenEquipment;         // serial numbers of the items the last run used
    QString recordsFolder;
    QString certificatePrefix;           // empty: the bench's name and "-"
    QString benchFile; // the bench's instruments; empty: the technician answers every prompt
};

// $XDG_DATA_HOME/kv3370/records (or the platform's data folder)
QString DefaultRecordsFolder();
// The folder given, made absolute against the tool's data folder ($XDG_DATA_HOME/kv3370),
// never against the current directory; empty gives the default.
QString ResolveRecordsFolder(const QString& folder);
StationSettings LoadStationSettings();
void SaveStationSettings(const StationSettings& s);

// The name each run carries: the setting database/bench, else the host name.
QString StationBenchName();
// The prefix of this bench's certificate numbers: the setting certificate/prefix, else
// the bench's name and "-".
QString CertificatePrefix();

} // namespace kv::station
