// What the records window asks of the production database: searches and their pages, a
// unit's history, yields, the CSV export. On both drivers.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QSet>

#include "production/queries.h"
#include "production/store.h"
#include "tests/production_records.h"
#include "tests/production_support.h"

namespace kv::production::test {
namespace {

// The full run's record, changed into another unit's run; a failing one fails as left at
// the quantity named.
QJsonObject RunOf(const QJsonObject& base, const QString& serial, const QString& finished, const QString& verdict,
                const QString& op = "王工", const QString& failing = {})
{
    QJsonObject r = base;
    r["serial"] = serial;
    // The run gets no length: one text is both its start and its end.
    r["started"] = finished;
    r["finished"] = finished;
    r["verdict"] = verdict;
    r["operator"] = op;
    if (!failing.isEmpty())
        FailAsLeft(r, [&](const QJsonObject& row) { return row["quantity"].toString() == failing; });
    return r;
}

// Each test gets an empty database of its own with a store opened on it. The store is declared
// after the database and so is destroyed before it, ahead of the folder's removal or the DROP
// DATABASE.
class Queries : public ::testing::TestWithParam<Driver> {
protected:
    TestDatabase db{GetParam()};
    std::unique_ptr<ProductionStore> store;
    QJsonObject base = station::RecordJson(FullRun());

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test's body from running, so no test meets a null
        // store.
        ASSERT_TRUE(db.ready()) << db.error().toStdString();
        store = std::make_unique<ProductionStore>(db.target());
        ASSERT_TRUE(store->open()) << store->error().toStdString();
    }
    void put(const QJsonObject& r, const QString& bench = "bench-1")
    {
        // Expects Stored and not AlreadyStored, so a test must change something in each record it
        // puts. The assertion returns from put alone; the test itself goes on.
        ASSERT_EQ(store->store({RunUid(r), r, "/r/" + r["serial"].toString() + ".json", "", bench, ""}),
                  StoreResult::Stored)
            << store->error().toStdString();
    }
    QStringList serials(const RunFilter& f)
    {
        QStringList out;
        for (const RunRow& r : FindRuns(*store, f, std::nullopt, 100))
            out << r.serial;
        return out;
    }
};

TEST_P(Queries, SearchNarrowsBySerialDateOperatorBenchAndVerdict)
{
    // One run a day, so the order by date is plain, and each of the others differs from this one
    // in more than its serial number.
    put(RunOf(base, "KV-1001", "2026-03-01T08:00:00.000", "pass", "王工"));
    put(RunOf(base, "KV-1002", "2026-03-02T09:00:00.000", "fail", "李工"), "bench-2");
    put(RunOf(base, "kv-2001", "2026-03-03T10:00:00.000", "incomplete", "王工"));
    put(RunOf(base, "50%_OFF", "2026-03-04T11:00:00.000", "pass", "王工"));
    struct Case {
        RunFilter filter;
        QStringList serials; // newest first
    };
    // Both ends of a date range count: up to March 3 still finds the run finished at 10:00 that
    // day. Fields set together must all match, so bench-1 with pass leaves out kv-2001, which is
    // incomplete, and KV-1002, which is on bench-2.
    const Case cases[] = {
        {{}, {"50%_OFF", "kv-2001", "KV-1002", "KV-1001"}},
        {{.serial = "kv-100"}, {"KV-1002", "KV-1001"}},           // part, any case
        {{.serial = " KV-1002 "}, {"KV-1002"}},                   // scanned, with blanks
        {{.serial = "%"}, {"50%_OFF"}},                           // a wildcard is a character
        {{.serial = "_"}, {"50%_OFF"}},
        {{.from = QDate(2026, 3, 2), .to = QDate(2026, 3, 3)}, {"kv-2001", "KV-1002"}},
        {{.operatorName = "李工"}, {"KV-1002"}},
        {{.bench = "bench-1", .verdict = "pass"}, {"50%_OFF", "KV-1001"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serials(c.filter), c.serials) << c.filter.serial.toStdString();
}

TEST_P(Queries, PagesFollowEachOtherWithoutGapOrRepeat)
{
    // Several runs finishing in the same millisecond: the page key must separate them.
    for (int i = 0; i < 45; ++i)
        put(RunOf(base, QStringLiteral("P-%1").arg(i, 3, 10, QChar('0')),
                QStringLiteral("2026-04-01T10:%1:00.000").arg(i / 3, 2, 10, QChar('0')), "pass"));
    QSet<QString> seen;
    QStringList order;
    std::optional<PageKey> after;
    // 45 runs make pages of 10, 10, 10, 10 and 5. The bound of ten pages ends the test even if the
    // key stopped moving forward.
    for (int page = 0; page < 10; ++page) {
        const QList<RunRow> rows = FindRuns(*store, {}, after, 10);
        for (const RunRow& r : rows) {
            EXPECT_FALSE(seen.contains(r.serial)) << r.serial.toStdString();
            seen.insert(r.serial);
            order << r.finished;
        }
        if (rows.size() < 10)
            break;
        // Three runs share each minute, so the first page ends on the first run of its fourth
        // group. The time alone would then skip or repeat the other two; the id says where to go
        // on.
        after = PageKey{rows.last().finished, rows.last().id};
    }
    EXPECT_EQ(seen.size(), 45);
    // The times have one fixed format, so sorting them as text sorts them by time.
    QStringList sorted = order;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_EQ(order, sorted);
}

TEST_P(Queries, HistoryMarksRetestsAndYieldsCountFirstPassAndFinal)
{
    put(RunOf(base, "U-1", "2026-05-01T08:00:00.000", "fail", "王工", "A相电流"));
    put(RunOf(base, "U-1", "2026-05-01T09:00:00.000", "fail", "王工", "A相电流"));
    put(RunOf(base, "U-1", "2026-05-01T10:00:00.000", "pass"));
    put(RunOf(base, "U-2", "2026-05-01T11:00:00.000", "pass"));
    put(RunOf(base, "U-3", "2026-05-01T12:00:00.000", "fail", "王工", "B相电压"));
    put(RunOf(base, "U-4", "2026-05-02T08:00:00.000", "pass"), "bench-2");
    put(RunOf(base, "U-5", "2026-05-01T13:00:00.000", "incomplete")); // stopped: no yield

    // A history runs from the oldest to the newest, the other way round from a search, and its
    // first run is the one that is no retest.
    const QList<RunRow> history = UnitHistory(*store, "U-1");
    ASSERT_EQ(history.size(), 3);
    EXPECT_FALSE(history[0].retest);
    EXPECT_TRUE(history[1].retest && history[2].retest);
    EXPECT_EQ(history[0].verdict, "fail");
    EXPECT_EQ(history[2].verdict, "pass");
    EXPECT_EQ(history[2].asLeftPass, std::optional<bool>(true));

    const QList<YieldRow> days = Yields(*store, {}, YieldGroup::Day);
    ASSERT_EQ(days.size(), 2);
    EXPECT_EQ(days[0].group, "2026-05-01");
    // The units are U-1, U-2, U-3 and U-5: the stopped unit counts here and among the runs (3 + 1
    // + 1 + 1), but in neither pass count.
    EXPECT_EQ(days[0].units, 4);
    EXPECT_EQ(days[0].runs, 6);
    EXPECT_EQ(days[0].firstPass, 1); // U-2
    EXPECT_EQ(days[0].finalPass, 2); // U-1 at last, U-2
    // Counted by failing runs and not by units: U-1 failed twice at this quantity, U-3 once at
    // another.
    EXPECT_EQ(days[0].commonestFailure, "A相电流 (2)");
    EXPECT_EQ(days[1].units, 1);
    EXPECT_EQ(days[1].finalPass, 1);
    // The base record fails as found, yet a passing run adds no failure here: the as-left results
    // are what count.
    EXPECT_TRUE(days[1].commonestFailure.isEmpty());

    const QList<YieldRow> benches = Yields(*store, {.from = QDate(2026, 5, 1)}, YieldGroup::Bench);
    ASSERT_EQ(benches.size(), 2);
    EXPECT_EQ(benches[1].group, "bench-2");
    // On bench-1 one unit of four passed at its first run, 25 %, and two passed in the end, 50 %.
    EXPECT_DOUBLE_EQ(benches[0].firstPassYield(), 100.0 / 4);
    EXPECT_DOUBLE_EQ(benches[0].finalYield(), 200.0 / 4);
}

TEST_P(Queries, ExportWritesTheSelectionAsCsvThatNoSpreadsheetRuns)
{
    // A serial that a spreadsheet would take for a formula, and an operator with a comma that
    // would split the column.
    put(RunOf(base, "=HYPERLINK(\"x\")", "2026-06-01T08:00:00.000", "pass", "a,b"));
    put(RunOf(base, "E-2", "2026-06-02T08:00:00.000", "fail"));
    QJsonObject positioned = RunOf(base, "E-3", "2026-06-03T08:00:00.000", "pass");
    positioned["position"] = 5;
    put(positioned);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(ExportCsv(*store, {.verdict = "pass"}, out));
    const QStringList lines = QString::fromUtf8(out.data()).split('\n', Qt::SkipEmptyParts);
    // The header and two runs; E-2 failed and is filtered out.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0] + '\n', CsvHeaderLine());
    EXPECT_TRUE(lines[0].endsWith(",position"));
    EXPECT_TRUE(lines[1].startsWith("2026-06-03T08:00:00.000,E-3,") && lines[1].endsWith(",5")) << lines[1].toStdString();
    // The apostrophe makes the cell plain text. The field is quoted for its quotation marks, which
    // are doubled, and the operator for its comma.
    EXPECT_TRUE(lines[2].startsWith("2026-06-01T08:00:00.000,\"'=HYPERLINK(\"\"x\"\")\",\"a,b\",bench-1,pass,"))
        << lines[2].toStdString();
    EXPECT_TRUE(lines[2].endsWith(",")) << "a unit run alone has no position";
}

// DriverName ends each test's name with sqlite or postgres, so that one driver's tests can be
// picked by a filter.
INSTANTIATE_TEST_SUITE_P(Drivers, Queries, ::testing::Values(Driver::Sqlite, Driver::Postgres), DriverName);

} // namespace
} // namespace kv::production::test
