#include "station/settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

#include "station/verification.h"

namespace kv::station {

namespace {

QString DataFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("kv3370"));
}

} // namespace

QString DefaultRecordsFolder()
{
    return QDir(DataFolder()).filePath(QStringLiteral("records"));
}

QString ResolveRecordsFolder(const QString& folder)
{
    const QString f = folder.trimmed();
    if (f.isEmpty())
        return DefaultRecordsFolder();
    return QDir::cleanPath(QDir(DataFolder()).absoluteFilePath(QDir::fromNativeSeparators(f)));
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
    out.recordsFolder = ResolveRecordsFolder(s.value("records_folder").toString());
    out.benchFile = s.value("bench_file").toString();
    return out;
}

void SaveStationSettings(const StationSettings& st)
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    s.setValue("operator", st.operatorName);
    s.setValue("class", st.accuracyClass);
    s.setValue("equipment", st.equipment);
    s.setValue("records_folder", st.recordsFolder);
    s.setValue("bench_file", st.benchFile);
}

} // namespace kv::station
