#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "instruments/bench_file.h"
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
    // The units of one pass, 1 to 16; with one, the main window's port as ever.
    int positionCount = 1;
    QList<instruments::PositionPort> positions{}; // each position's port and address, positionCount of them
    QString positionsProblem{}; // a remembered value that was refused, and why
};

// "COMk" for position k, until the technician says otherwise.
QString DefaultPositionPort(int position);
// The first position whose port or address is not one ("表位2：..."), or two on one port; empty when
// all are sound.
QString PositionsProblem(const QList<instruments::PositionPort>& positions);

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
