#include "station/settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "station/verification.h"

namespace kv::station {

QString DefaultRecordsFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kv3370/records"));
}

StationSettings LoadStationSettings()
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    StationSettings out;
    out.operatorName = s.value("operator").toString();
    const double c = s.value("class", out.accuracyClass).toDouble();
    if (AccuracyClasses().contains(c))
        out.accuracyClass = c;
    out.equipment = s.value("equipment").toString();
    out.recordsFolder = s.value("records_folder").toString();
    if (out.recordsFolder.isEmpty())
        out.recordsFolder = DefaultRecordsFolder();
    return out;
}

void SaveStationSettings(const StationSettings& st)
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    s.setValue("operator", st.operatorName);
    s.setValue("class", st.accuracyClass);
    s.setValue("equipment", st.equipment);
    s.setValue("records_folder", st.recordsFolder);
}

} // namespace kv::station
