#pragma once

#include <optional>

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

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

// The serial numbers of the items: the window's choice is kept by them.
QStringList SerialsOf(const QList<ReferenceEquipment>& list);

// An instrument's identification as IEEE 488.2 gives it: "maker,model,serial,firmware".
struct InstrumentId {
    QString maker;
    QString model;
    QString serial;
    QString firmware;
};
// Nullopt when the answer names no model and serial number (fewer than three fields, an
// empty one, or the serial "0" that the standard gives for none).
std::optional<InstrumentId> ParseIdentity(const QString& answer);

// A bench instrument that is reference equipment, as it identified itself.
struct IdentifiedInstrument {
    EquipmentRole role = EquipmentRole::Source;
    QString where;    // "标准源（127.0.0.1:5025）"
    QString identity; // its answer to the identification query
};

// The reference equipment of a run on a bench whose instruments identified themselves:
// each instrument is the saved item with its model and serial number (its certificate,
// due date and accuracy), or a new item added to the list for the technician to complete.
// For a role whose instruments all name their serial, the bench's instruments replace
// the items chosen by hand; a chosen item not on the bench is dropped and said so once.
struct EquipmentFill {
    QList<ReferenceEquipment> list;   // the station's list, new instruments added
    QList<ReferenceEquipment> chosen; // what the run uses, in the list's order
    QString problem;                  // why the run may not start yet; empty when it may
};
EquipmentFill FillEquipment(const QList<ReferenceEquipment>& list, const QList<ReferenceEquipment>& chosen,
                            const QList<IdentifiedInstrument>& instruments);

} // namespace kv::station
