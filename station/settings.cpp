/*
 * Keeps the station's settings in the platform's QSettings store and works out defaults.
 * LoadStationSettings replaces unusable values instead of failing and puts the first trouble with
 * the positions into positionsProblem; SaveStationSettings writes the struct back under the same
 * keys, so the two must change together. StationBenchName and CertificatePrefix read the store
 * afresh at each call, so they follow what was saved, not a struct changed in memory.
 */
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
    // A relative folder lands under the data folder, so line2/records becomes kv3370/line2/records
    // there, while an absolute one stays where it is. WriteRecord refuses relative folders.
    return QDir::cleanPath(QDir(DataFolder()).absoluteFilePath(QDir::fromNativeSeparators(f)));
}

StationSettings LoadStationSettings()
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    StationSettings out;
    out.operatorName = s.value("operator").toString();
    const double c = s.value("class", out.accuracyClass).toDouble();
    // A stored class that is not on the list leaves the default in place.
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
        // An unknown or missing role counts as Source.
        e.role = RoleFromKey(s.value("role").toString()).value_or(EquipmentRole::Source);
        e.accuracyPercent = s.value("accuracy_percent").toDouble();
        out.equipment << e;
    }
    // Leaves the array; the keys below would otherwise be looked up inside it.
    s.endArray();
    out.chosenEquipment = s.value("chosen_equipment").toStringList();
    out.recordsFolder = ResolveRecordsFolder(s.value("records_folder").toString());
    out.certificatePrefix = s.value("certificate/prefix").toString();
    out.benchFile = s.value("bench_file").toString();
    bool isNumber = false;
    const QVariant count = s.value("positions/count", 1);
    out.positionCount = count.toInt(&isNumber);
    // Text that is no number and a count out of range both fall back to one position; the message
    // quotes the stored text.
    if (!isNumber || out.positionCount < 1 || out.positionCount > instruments::kMaxPositions) {
        out.positionsProblem = QStringLiteral("设置中的表位数“%1”无效（须是 1 到 %2），按 1 个表位")
                                   .arg(count.toString())
                                   .arg(instruments::kMaxPositions);
        out.positionCount = 1;
    }
    const int stored = s.beginReadArray("positions/ports");
    // Goes by the count, not by the stored entries: with a count of 4 and 2 stored, positions 3
    // and 4 get COM3 and COM4 and no address. Entries beyond the count are ignored.
    for (int i = 0; i < out.positionCount; ++i) {
        instruments::PositionPort p{DefaultPositionPort(i + 1), std::nullopt};
        if (i < stored) {
            s.setArrayIndex(i);
            p.port = s.value("port", p.port).toString();
            const QString address = s.value("address").toString();
            if (!address.isEmpty() && address != "search") {
                // A bad address leaves the position without one, to be searched for. Only the
                // first problem is kept, so a message about the count is not overwritten.
                const int a = address.toInt(&isNumber);
                if (isNumber && instruments::PositionAddressProblem(a).isEmpty())
                    p.address = a;
                else if (out.positionsProblem.isEmpty())
                    out.positionsProblem = QStringLiteral("设置中表位%1的站地址“%2”无效（须是 1 到 255），按搜索")
                                               .arg(i + 1)
                                               .arg(address);
            }
        }
        out.positions << p;
    }
    s.endArray();
    return out;
}

void SaveStationSettings(const StationSettings& st)
{
    QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
    s.setValue("operator", st.operatorName);
    s.setValue("class", st.accuracyClass);
    // Entries of a longer old list would otherwise stay in the store behind the new, shorter one.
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
    s.setValue("positions/count", st.positionCount);
    s.remove("positions/ports");
    s.beginWriteArray("positions/ports", int(st.positions.size()));
    for (int i = 0; i < st.positions.size(); ++i) {
        s.setArrayIndex(i);
        s.setValue("port", st.positions[i].port);
        // The word search is what LoadStationSettings reads back as no address.
        s.setValue("address", st.positions[i].address ? QString::number(*st.positions[i].address) : QStringLiteral("search"));
    }
    s.endArray();
}

QString DefaultPositionPort(int position)
{
    return QStringLiteral("COM%1").arg(position);
}

QString PositionsProblem(const QList<instruments::PositionPort>& positions)
{
    for (int k = 0; k < positions.size(); ++k) {
        const instruments::PositionPort& p = positions[k];
        QString problem = instruments::PositionPortProblem(p.port);
        if (problem.isEmpty() && p.address)
            problem = instruments::PositionAddressProblem(*p.address);
        // Compares with earlier positions only, so the later of two is named: COM1, COM2, COM1
        // reports position 3 as clashing with position 1.
        for (int j = 0; j < k && problem.isEmpty(); ++j)
            if (positions[j].port == p.port)
                problem = QStringLiteral("端口 %1 已用于表位%2").arg(p.port).arg(j + 1);
        if (!problem.isEmpty())
            return QStringLiteral("表位%1：%2").arg(k + 1).arg(problem);
    }
    return {};
}

QString StationBenchName()
{
    const QString set = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("database/bench").toString();
    return set.isEmpty() ? QSysInfo::machineHostName() : set;
}

QString CertificatePrefix()
{
    const QString set = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("certificate/prefix").toString();
    // A set prefix is used as it stands; only the fallback adds a dash, so a bench named B1 gives
    // B1-.
    return set.isEmpty() ? StationBenchName() + '-' : set;
}

} // namespace kv::station
