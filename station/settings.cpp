#include "station/settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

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
    const int n = s.beginReadArray("reference_equipment");
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        ReferenceEquipment e;
        e.name = s.value("name").toString();
        e.model = s.value("model").toString();
        e.serial = s.value("serial").toString();
        e.certificate = s.value("certificate").toString();
        e.due = QDate::fromString(s.value("due").toString(), Qt::ISODate);
        e.role = RoleFromKey(s.value("role").toString()).value_or(EquipmentRole::Source);
        e.accuracyPercent = s.value("accuracy_percent").toDouble();
        out.equipment << e;
    }
    s.endArray();
    out.chosenEquipment = s.value("chosen_equipment").toStringList();
    out.recordsFolder = ResolveRecordsFolder(s.value("records_folder").toString());
    out.certificatePrefix = s.value("certificate/prefix").toString();
    out.benchFile = s.value("bench_file").toString();
    return out;
}

void SaveStationSettings(const StationSettings& st)
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    s.setValue("operator", st.operatorName);
    s.setValue("class", st.accuracyClass);
    s.remove("reference_equipment");
    s.beginWriteArray("reference_equipment", int(st.equipment.size()));
    for (int i = 0; i < st.equipment.size(); ++i) {
        const ReferenceEquipment& e = st.equipment[i];
        s.setArrayIndex(i);
        s.setValue("name", e.name);
        s.setValue("model", e.model);
        s.setValue("serial", e.serial);
        s.setValue("certificate", e.certificate);
        s.setValue("due", e.due.toString(Qt::ISODate));
        s.setValue("role", RoleKey(e.role));
        s.setValue("accuracy_percent", e.accuracyPercent);
    }
    s.endArray();
    s.setValue("chosen_equipment", st.chosenEquipment);
    s.setValue("records_folder", st.recordsFolder);
    if (st.certificatePrefix.isEmpty())
        s.remove("certificate/prefix");
    else
        s.setValue("certificate/prefix", st.certificatePrefix);
    s.setValue("bench_file", st.benchFile);
}

QString StationBenchName()
{
    const QString set = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("database/bench").toString();
    return set.isEmpty() ? QSysInfo::machineHostName() : set;
}

QString CertificatePrefix()
{
    const QString set = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("certificate/prefix").toString();
    return set.isEmpty() ? StationBenchName() + '-' : set;
}

} // namespace kv::station
