/*
 * Reads runs back from the production database for searching, for one unit's history, for yield
 * figures and for CSV export. A RunFilter becomes a WHERE clause whose text and bound values grow
 * together, and the searches join runs as r with units as u because the conditions use those
 * aliases. The queries open the store if it is closed. The export is built on the paged search,
 * passing the last row of each page back in as the key for the next.
 */
#include "production/queries.h"

#include <QHash>
#include <QIODevice>
#include <QSqlQuery>
#include <QVariant>

#include "formlib/csv.h"

namespace kv::production {

namespace {

struct Where {
    QString sql;
    QVariantList values;
    // Placeholders are bound by position, so a condition's values must come in the order of its
    // question marks, and conditions in the order they are added.
    void add(const QString& condition, const QVariantList& v = {})
    {
        sql += (sql.isEmpty() ? QStringLiteral(" WHERE ") : QStringLiteral(" AND ")) + condition;
        values += v;
    }
};

QString LikeEscaped(QString s)
{
    // The backslash has to go first, or the ones added for % and _ would be doubled in turn. A_1%
    // becomes A\_1\%, which matches those characters literally under the ESCAPE clause.
    s.replace('\\', QStringLiteral("\\\\")).replace('%', QStringLiteral("\\%")).replace('_', QStringLiteral("\\_"));
    return s;
}

Where FilterWhere(const RunFilter& f)
{
    Where w;
    const QString serial = f.serial.trimmed();
    if (!serial.isEmpty())
        w.add("LOWER(u.serial) LIKE ? ESCAPE '\\'", {'%' + LikeEscaped(serial.toLower()) + '%'});
    // Times are ISO text: a day's runs sort between the day and the next.
    if (f.from.isValid())
        w.add("r.finished >= ?", {f.from.toString(Qt::ISODate)});
    // The last day counts in full: with a to-date of 2024-03-05 the bound is 2024-03-06, so a run
    // finished at 2024-03-05T23:59:59 is included.
    if (f.to.isValid())
        w.add("r.finished < ?", {f.to.addDays(1).toString(Qt::ISODate)});
    if (!f.operatorName.isEmpty())
        w.add("r.operator_name = ?", {f.operatorName});
    if (!f.bench.isEmpty())
        w.add("r.bench = ?", {f.bench});
    if (!f.verdict.isEmpty())
        w.add("r.verdict = ?", {f.verdict});
    return w;
}

// NULL stays apart from a failure: no value means no result was recorded, while 0 means it did not
// pass.
std::optional<bool> Pass(const QVariant& v)
{
    return v.isNull() ? std::nullopt : std::optional<bool>(v.toInt() != 0);
}

// ReadRow takes these columns by number, so a column added, removed or moved here needs the same
// change there.
const char* const kRunColumns = "r.id, r.uid, u.serial, r.bench, r.operator_name, r.started, r.finished, r.verdict,"
                                " r.as_found_pass, r.as_left_pass, r.stopped_step, r.json_file, r.pdf_file, r.position";

RunRow ReadRow(const QSqlQuery& q)
{
    RunRow r;
    r.id = q.value(0).toLongLong();
    r.uid = q.value(1).toString();
    r.serial = q.value(2).toString();
    r.bench = q.value(3).toString();
    r.operatorName = q.value(4).toString();
    r.started = q.value(5).toString();
    r.finished = q.value(6).toString();
    r.verdict = q.value(7).toString();
    r.asFoundPass = Pass(q.value(8));
    r.asLeftPass = Pass(q.value(9));
    r.stoppedStep = q.value(10).toString();
    r.jsonFile = q.value(11).toString();
    r.pdfFile = q.value(12).toString();
    r.position = q.value(13).toInt(); // NULL reads as 0
    return r;
}

bool Run(QSqlQuery& q, const QString& sql, const QVariantList& values)
{
    if (!q.prepare(sql))
        return false;
    for (const QVariant& v : values)
        q.addBindValue(v);
    return q.exec();
}

QString PassKey(const std::optional<bool>& v)
{
    return v ? (*v ? QStringLiteral("pass") : QStringLiteral("fail")) : QString();
}

} // namespace

QList<RunRow> FindRuns(ProductionStore& store, const RunFilter& filter, const std::optional<PageKey>& after, int limit)
{
    QList<RunRow> out;
    if (!store.isOpen() && !store.open())
        return out;
    Where w = FilterWhere(filter);
    // Pages continue from a key and not from an offset, so runs added at the top meanwhile do not
    // shift them. The condition mirrors the ORDER BY: if ids 9, 8 and 7 share one finishing time
    // and the page ended at 8, the next begins with 7. The time is bound twice, once for each
    // question mark.
    if (after)
        w.add("(r.finished < ? OR (r.finished = ? AND r.id < ?))", {after->finished, after->finished, after->id});
    QSqlQuery q(store.database());
    q.setForwardOnly(true);
    if (!Run(q, QStringLiteral("SELECT %1 FROM runs r JOIN units u ON u.id = r.unit_id%2"
                               " ORDER BY r.finished DESC, r.id DESC LIMIT %3")
                    .arg(QLatin1String(kRunColumns), w.sql)
                    .arg(limit),
             w.values))
        return out;
    while (q.next())
        out << ReadRow(q);
    return out;
}

QList<RunRow> UnitHistory(ProductionStore& store, const QString& serial)
{
    QList<RunRow> out;
    if (!store.isOpen() && !store.open())
        return out;
    QSqlQuery q(store.database());
    q.setForwardOnly(true);
    if (!Run(q, QStringLiteral("SELECT %1 FROM runs r JOIN units u ON u.id = r.unit_id WHERE u.serial = ?"
                               " ORDER BY r.started, r.id")
                    .arg(QLatin1String(kRunColumns)),
             {serial.trimmed()}))
        return out;
    while (q.next()) {
        out << ReadRow(q);
        // Rows come oldest first and the size is taken after appending, so the unit's first run is
        // no retest and those after it are.
        out.last().retest = out.size() > 1;
    }
    return out;
}

// Walks the sorted runs once, counting as group and unit change. If in one group unit 7 fails and
// then passes while unit 8 passes at once, the row shows 3 runs, 2 units, 1 first pass and 2 final
// passes. A second query then adds the commonest failure; if it fails, the counts are still
// returned without it.
QList<YieldRow> Yields(ProductionStore& store, const RunFilter& filter, YieldGroup group)
{
    QList<YieldRow> out;
    if (!store.isOpen() && !store.open())
        return out;
    const QString key = group == YieldGroup::Day     ? QStringLiteral("SUBSTR(r.finished, 1, 10)")
                        : group == YieldGroup::Bench ? QStringLiteral("r.bench")
                                                     : QStringLiteral("r.operator_name");
    const Where w = FilterWhere(filter);
    QSqlQuery q(store.database());
    q.setForwardOnly(true);
    // Each unit's runs in a group in order: its first says first pass, its last the final.
    if (!Run(q, QStringLiteral("SELECT %1, r.unit_id, r.verdict FROM runs r JOIN units u ON u.id = r.unit_id%2"
                               " ORDER BY 1, r.unit_id, r.started, r.id")
                    .arg(key, w.sql),
             w.values))
        return out;
    qint64 unit = -1;
    QString lastVerdict;
    // Credits the final pass to the last group in the list, so it must run before a new group is
    // appended. With unit at -1 it does nothing, which also covers an empty result.
    auto closeUnit = [&] {
        if (unit >= 0 && lastVerdict == QLatin1String("pass"))
            ++out.last().finalPass;
    };
    while (q.next()) {
        const QString g = q.value(0).toString();
        const qint64 u = q.value(1).toLongLong();
        const QString verdict = q.value(2).toString();
        if (out.isEmpty() || out.last().group != g) {
            closeUnit();
            YieldRow fresh;
            fresh.group = g;
            out.append(fresh);
            // Forgets the unit, so that one tested on two days counts as a unit in both groups
            // even when its rows are adjacent.
            unit = -1;
        }
        YieldRow& row = out.last();
        ++row.runs;
        if (u != unit) {
            closeUnit();
            unit = u;
            ++row.units;
            if (verdict == QLatin1String("pass"))
                ++row.firstPass;
        }
        lastVerdict = verdict;
    }
    // The last unit has no following row to close it.
    closeUnit();

    QHash<QString, int> index;
    for (int i = 0; i < out.size(); ++i)
        index.insert(out[i].group, i);
    Where failing = w;
    // Only judged as-left rows that did not pass count. The filter's own conditions are copied
    // along, so both queries cover the same runs.
    failing.add("v.phase = 'as_left' AND v.judged = 1 AND v.pass = 0");
    if (Run(q, QStringLiteral("SELECT %1, v.quantity, COUNT(*) FROM runs r JOIN units u ON u.id = r.unit_id"
                              " JOIN verification_rows v ON v.run_id = r.id%2 GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2")
                   .arg(key, failing.sql),
            failing.values)) {
        while (q.next()) {
            const auto it = index.constFind(q.value(0).toString());
            // Rows of a group arrive with the highest count first and equal counts in order of
            // quantity, so the first one seen is kept. The count is of verification rows, so one
            // run can add several.
            if (it != index.cend() && out[*it].commonestFailure.isEmpty())
                out[*it].commonestFailure = QStringLiteral("%1 (%2)").arg(q.value(1).toString()).arg(q.value(2).toInt());
        }
    }
    return out;
}

QString CsvHeaderLine()
{
    return QStringLiteral("finished,serial,operator,bench,verdict,as_found,as_left,stopped_step,record,report,position\n");
}

bool ExportCsv(ProductionStore& store, const RunFilter& filter, QIODevice& out)
{
    if (out.write(CsvHeaderLine().toUtf8()) < 0)
        return false;
    std::optional<PageKey> after;
    for (;;) {
        const QList<RunRow> page = FindRuns(store, filter, after, 1000);
        for (const RunRow& r : page) {
            const QString line = QStringList{CsvField(r.finished), CsvField(r.serial), CsvField(r.operatorName),
                                              CsvField(r.bench), r.verdict, PassKey(r.asFoundPass),
                                              PassKey(r.asLeftPass), CsvField(r.stoppedStep), CsvField(r.jsonFile),
                                              CsvField(r.pdfFile), r.position > 0 ? QString::number(r.position) : QString()}
                                     .join(',')
                                 + '\n';
            if (out.write(line.toUtf8()) < 0)
                return false;
        }
        // A short page is the last. When the total is an exact multiple of 1000, one more search
        // returns nothing and ends the loop, so page.last() is reached only on a full page.
        if (page.size() < 1000)
            return true;
        after = PageKey{page.last().finished, page.last().id};
    }
}

} // namespace kv::production
