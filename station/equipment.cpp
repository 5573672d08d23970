#include "station/equipment.h"

#include <QJsonArray>
#include <QJsonObject>

namespace kv::station {

QString RoleKey(EquipmentRole r)
{
    switch (r) {
    case EquipmentRole::Source: return QStringLiteral("source");
    case EquipmentRole::Meter: return QStringLiteral("meter");
    case EquipmentRole::Voltmeter: return QStringLiteral("voltmeter");
    }
    return {};
}

QString RoleText(EquipmentRole r)
{
    switch (r) {
    case EquipmentRole::Source: return QStringLiteral("标准源");
    case EquipmentRole::Meter: return QStringLiteral("标准表");
    case EquipmentRole::Voltmeter: return QStringLiteral("电压表");
    }
    return {};
}

std::optional<EquipmentRole> RoleFromKey(const QString& key)
{
    for (EquipmentRole r : {EquipmentRole::Source, EquipmentRole::Meter, EquipmentRole::Voltmeter})
        if (RoleKey(r) == key)
            return r;
    return std::nullopt;
}

QString EquipmentText(const ReferenceEquipment& e)
{
    return QStringLiteral("%1 %2（编号 %3，证书 %4，有效期至 %5）")
        .arg(e.name, e.model, e.serial, e.certificate, e.due.toString(Qt::ISODate));
}

QString EquipmentSummary(const QList<ReferenceEquipment>& list)
{
    QStringList items;
    for (const ReferenceEquipment& e : list)
        items << EquipmentText(e);
    return items.join(QStringLiteral("; "));
}

QString ExpiredEquipmentText(const QList<ReferenceEquipment>& chosen, const QDate& today)
{
    QStringList lines;
    for (const ReferenceEquipment& e : chosen)
        if (!e.due.isValid() || e.due < today)
            lines << QStringLiteral("标准设备 %1 %2（编号 %3）已过校准有效期（%4），不能用于标定")
                         .arg(e.name, e.model, e.serial,
                              e.due.isValid() ? e.due.toString(Qt::ISODate) : QStringLiteral("未填"));
    return lines.join('\n');
}

QString EquipmentProblem(const ReferenceEquipment& e)
{
    if (e.name.trimmed().isEmpty())
        return QStringLiteral("请填写名称");
    if (e.serial.trimmed().isEmpty())
        return QStringLiteral("请填写编号");
    if (e.certificate.trimmed().isEmpty())
        return QStringLiteral("请填写证书编号");
    if (!e.due.isValid())
        return QStringLiteral("校准有效期须是日期，如 2027-03-01");
    if (!(e.accuracyPercent > 0 && e.accuracyPercent <= 10))
        return QStringLiteral("准确度须在 0 到 10 % 之间（不含 0）");
    return {};
}

QJsonArray EquipmentJson(const QList<ReferenceEquipment>& list)
{
    QJsonArray out;
    for (const ReferenceEquipment& e : list)
        out.append(QJsonObject{{"name", e.name},
                               {"model", e.model},
                               {"serial", e.serial},
                               {"certificate", e.certificate},
                               {"due", e.due.toString(Qt::ISODate)},
                               {"role", RoleKey(e.role)},
                               {"accuracy_percent", e.accuracyPercent}});
    return out;
}

QList<ReferenceEquipment> EquipmentFromJson(const QJsonArray& array)
{
    QList<ReferenceEquipment> out;
    for (const QJsonValue& v : array) {
        const QJsonObject o = v.toObject();
        ReferenceEquipment e;
        e.name = o["name"].toString();
        e.model = o["model"].toString();
        e.serial = o["serial"].toString();
        e.certificate = o["certificate"].toString();
        e.due = QDate::fromString(o["due"].toString(), Qt::ISODate);
        e.role = RoleFromKey(o["role"].toString()).value_or(EquipmentRole::Source);
        e.accuracyPercent = o["accuracy_percent"].toDouble();
        out << e;
    }
    return out;
}

} // namespace kv::station
