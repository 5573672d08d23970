/*
 * Keeps the reference equipment's rules: its texts, its JSON form, the checks on its entries and
 * due dates, and the matching of the list to the instruments found on the bench. The matching
 * parses identity answers, updates a copy of the list and the choice, and runs the entry check on
 * what is then chosen. The functions share no state; items are tied together by serial number.
 */
#include "station/equipment.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>

namespace kv::station {

// These keys are what the JSON holds: change one and lists already saved no longer find their
// role.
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
    // Searches through RoleKey, so the spelling is kept in one place; a new role must be added to
    // this list too or its key will not read back.
    for (EquipmentRole r : {EquipmentRole::Source, EquipmentRole::Meter, EquipmentRole::Voltmeter})
        if (RoleKey(r) == key)
            return r;
    return std::nullopt;
}

QString EquipmentText(const ReferenceEquipment& e)
{
    // An item the instruments added shows what the technician has yet to give.
    const QString missing = QStringLiteral("未填");
    // One call with all the values, so a percent sign and digit inside a name are not taken for a
    // placeholder.
    return QStringLiteral("%1 %2（编号 %3，证书 %4，有效期至 %5）")
        .arg(e.name, e.model, e.serial, e.certificate.isEmpty() ? missing : e.certificate,
             e.due.isValid() ? e.due.toString(Qt::ISODate) : missing);
}

QString EquipmentSummary(const QList<ReferenceEquipment>& list)
{
    QStringList items;
    for (const ReferenceEquipment& e : list)
        items << EquipmentText(e);
    return items.join(QStringLiteral("; "));
}

// Empty when all may be used. The due day itself still counts: due 2027-03-01 passes on that day
// and is refused on 2027-03-02. An item with no valid date is treated as expired.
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

// Gives only the first problem found, empty when there is none. The model is not checked.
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
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (!(e.accuracyPercent > 0 && e.accuracyPercent <= 10))
        return QStringLiteral("准确度须在 0 到 10 % 之间（不含 0）");
    return {};
}

QJsonArray EquipmentJson(const QList<ReferenceEquipment>& list)
{
    QJsonArray out;
    // An invalid date is written as an empty string and reads back as invalid, so an unfinished
    // item survives saving.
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

// Never fails: missing fields become empty texts, an invalid date or an accuracy of 0, which
// EquipmentProblem then reports. An unknown role, however, silently becomes Source.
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

QStringList SerialsOf(const QList<ReferenceEquipment>& list)
{
    QStringList out;
    for (const ReferenceEquipment& e : list)
        out << e.serial;
    return out;
}

// Expects maker, model, serial and firmware parted by commas; "M,X1,77,1.0,b" gives serial 77 and
// firmware "1.0,b". The maker and firmware may be empty, but without a model and a serial other
// than "0" the item cannot be matched, so there is no identity.
std::optional<InstrumentId> ParseIdentity(const QString& answer)
{
    const QStringList f = answer.trimmed().split(',');
    if (f.size() < 3)
        return std::nullopt;
    // A firmware field with commas of its own is kept whole.
    InstrumentId id{f[0].trimmed(), f[1].trimmed(), f[2].trimmed(), f.mid(3).join(',').trimmed()};
    if (id.model.isEmpty() || id.serial.isEmpty() || id.serial == QLatin1String("0"))
        return std::nullopt;
    return id;
}

namespace {

bool SameSerial(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// "标准源 XS-3（编号 1207）", with its role ahead where its name does not say it.
QString ItemText(const ReferenceEquipment& e)
{
    const QString named = QStringLiteral("%1 %2（编号 %3）").arg(e.name, e.model, e.serial);
    return e.name == RoleText(e.role) ? named : RoleText(e.role) + ' ' + named;
}

} // namespace

// Works in two passes: the instruments first find or add their items, then the technician's choice
// is kept or replaced role by role. The list and choice returned are filled in even when there is
// a problem text, so the caller can show what was changed.
EquipmentFill FillEquipment(const QList<ReferenceEquipment>& list, const QList<ReferenceEquipment>& chosen,
                            const QList<IdentifiedInstrument>& instruments)
{
    EquipmentFill out{list, {}, {}};
    QStringList problems;
    bool mustEdit = false; // else only the choice changed, and a second "开始" goes on
    QStringList onBench;                // serials of the bench's items
    QSet<EquipmentRole> named, unnamed; // roles with instruments that did / did not name their serial
    for (const IdentifiedInstrument& in : instruments) {
        const std::optional<InstrumentId> id = ParseIdentity(in.identity);
        if (!id) {
            unnamed << in.role;
            continue;
        }
        named << in.role;
        auto same = std::find_if(out.list.begin(), out.list.end(), [&](const ReferenceEquipment& e) {
            return e.model == id->model && SameSerial(e.serial, id->serial);
        });
        if (same == out.list.end()) {
            // The same serial under another model is not added as a second item, since the choice
            // below goes by serial alone and would take both.
            const auto taken = std::find_if(out.list.begin(), out.list.end(),
                                            [&](const ReferenceEquipment& e) { return SameSerial(e.serial, id->serial); });
            if (taken != out.list.end()) {
                problems << QStringLiteral("%1应答型号 %2、编号 %3，而标准设备中编号 %3 是 %4")
                                .arg(in.where, id->model, id->serial, ItemText(*taken));
                mustEdit = true;
                continue;
            }
            // The identity gives no certificate or due date, so the entry check further down
            // reports a new item until the technician completes it.
            ReferenceEquipment e;
            e.name = id->maker.isEmpty() ? id->model : id->maker;
            e.model = id->model;
            e.serial = id->serial;
            out.list << e;
            // Appending may move the list's storage, so the iterator is taken afresh.
            same = out.list.end() - 1;
        }
        // What the bench uses it for is its role on this bench.
        same->role = in.role;
        // The list's spelling is stored, not the instrument's: the match above ignores case, but
        // the lookups below are exact.
        if (!onBench.contains(same->serial))
            onBench << same->serial;
    }
    // Where an instrument named no serial, the technician's choice for its role stands.
    const QSet<EquipmentRole> fromBench = named - unnamed;
    QStringList kept = onBench;
    for (const ReferenceEquipment& c : chosen) {
        if (!fromBench.contains(c.role)) {
            kept << c.serial;
            continue;
        }
        if (onBench.contains(c.serial))
            continue;
        QStringList instead;
        for (const ReferenceEquipment& e : out.list)
            if (onBench.contains(e.serial) && e.role == c.role)
                instead << ItemText(e);
        problems << QStringLiteral("所选的标准设备 %1不在测试台上，已改选测试台上的 %2")
                        .arg(ItemText(c), instead.join(QStringLiteral("、")));
    }
    // Rebuilt from the updated list rather than from the old choice, so the items carry their new
    // roles and follow the list's order. A chosen serial that is no longer in the list drops out.
    for (const ReferenceEquipment& e : out.list)
        if (kept.contains(e.serial))
            out.chosen << e;
    for (const ReferenceEquipment& e : out.chosen) {
        if (const QString p = EquipmentProblem(e); !p.isEmpty()) {
            problems << QStringLiteral("标准设备 %1尚未填全（%2）").arg(ItemText(e), p);
            mustEdit = true;
        }
    }
    if (problems.isEmpty())
        return out;
    // A replaced choice needs only confirming: once the new choice is passed back in, its items
    // are on the bench and the message does not return. Missing or conflicting entries would be
    // reported again, so they ask for an edit.
    problems << (mustEdit ? QStringLiteral("请按“编辑标准设备…”补全或改正后再按“开始”") : QStringLiteral("请确认后再按“开始”"));
    out.problem = problems.join('\n');
    return out;
}

} // namespace kv::station
