#pragma once

#include <optional>

#include <QDate>
#include <QList>
#include <QString>

class QJsonArray;

namespace kv::station {

// What a piece of reference equipment is the reference for.
enum class EquipmentRole {
    Source,    // its setting is the expected value of every measured quantity
    Meter,     // a reference meter: measures what the source delivers
    Voltmeter, // reads the analog outputs
};
QString RoleKey(EquipmentRole r);  // "source", "meter", "voltmeter"
QString RoleText(EquipmentRole r); // "标准源", "标准表", "电压表"
std::optional<EquipmentRole> RoleFromKey(const QString& key);

// One item of the reference equipment the station keeps.
struct ReferenceEquipment {
    QString name;
    QString model;
    QString serial;
    QString certificate; // of its own calibration
    QDate due;           // calibration due date: usable up to and including this day
    EquipmentRole role = EquipmentRole::Source;
    double accuracyPercent = 0; // stated accuracy, +- % of the rated value of what it sets or reads
    bool operator==(const ReferenceEquipment&) const = default;
};

// "标准源 XS-3（编号 1207，证书 C-1，有效期至 2027-03-01）"
QString EquipmentText(const ReferenceEquipment& e);
// Every item, "; " apart.
QString EquipmentSummary(const QList<ReferenceEquipment>& list);

// What a run may not start with: one line per item past its due date on `today`, empty
// when none is.
QString ExpiredEquipmentText(const QList<ReferenceEquipment>& chosen, const QDate& today);
// What is wrong with an item as typed (empty name or serial, no due date, accuracy not
// above 0 or above 10 %); empty when nothing is.
QString EquipmentProblem(const ReferenceEquipment& e);

QJsonArray EquipmentJson(const QList<ReferenceEquipment>& list);
QList<ReferenceEquipment> EquipmentFromJson(const QJsonArray& array);

} // namespace kv::station
