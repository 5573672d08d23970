// The production database at a factory's scale: fills a database with a year of runs of
// ten benches and times what the benches and the records window ask of it.
//   kv3370-production-bench URL [RUNS]     (URL as --database takes it; RUNS 100000)
// Prints a Markdown table; scripts/production-bench runs it on SQLite and PostgreSQL.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlQuery>

#include "production/queries.h"
#include "production/store.h"
#include "production/target.h"
#include "station/record.h"
#include "tests/production_records.h"

namespace {

using namespace kv::production;

// Tops up a production database to the requested number of runs, then times storing and reading on
// it and prints the median and worst of each against a goal. One full record serves as the base.
// Variant turns it into run number i, changing serial, times, operator and verdict, with a
// generator seeded with a fixed number. The untimed fill must come first, as the queries are
// measured on what it stored. Time calls a step repeatedly and returns a Figure, and the figures
// are printed together at the end.
QJsonObject Variant(const QJsonObject& base, int i, std::mt19937& random)
{
    QJsonObject r = base;
    // About one unit in ten is tested again.
    const int unit = i % 10 == 9 ? i - 1 - int(random() % 5) : i;
    // Run 18 is unit KV00000018, while run 19 takes one of KV00000014 to KV00000018, which gives
    // that unit a second run.
    r["serial"] = QStringLiteral("KV%1").arg(unit, 8, 10, QChar('0'));
    // At 315 s apart, 100000 runs span 31,500,000 s, about 365 days. The qint64 keeps the product
    // from overflowing an int past some 6.8 million runs.
    const QDateTime at = QDateTime(QDate(2026, 1, 1), QTime(7, 0)).addSecs(qint64(i) * 315); // a year
    r["started"] = at.addSecs(-600).toString(Qt::ISODateWithMs);
    r["finished"] = at.toString(Qt::ISODateWithMs);
    r["operator"] = QStringLiteral("操作员%1").arg(i % 23);
    const bool pass = random() % 10 != 0;
    r["verdict"] = pass ? "pass" : "fail";
    if (!pass) {
        // One of the first point's judged quantities, each as often as another.
        static const QStringList quantities = [&] {
            // Filled at the first failing run and kept for later calls, so every call must pass
            // the same base.
            QStringList out;
            for (const QJsonValue& row : base["as_left"]["points"][0]["quantities"].toArray())
                if (row["judged"].toBool())
                    out << row["quantity"].toString();
            return out;
        }();
        // The list's size is the divisor, so the base needs at least one judged quantity in its
        // first point.
        const QString bad = quantities[int(random() % quantities.size())];
        kv::production::test::FailAsLeft(r, [&](const QJsonObject& row) { return row["quantity"].toString() == bad; });
    }
    return r;
}

struct Figure {
    QString what;
    double medianMs;
    double worstMs;
    double goalMs;
};

// Hands f the number of the repetition so that it can ask for something else each time. `times`
// must be at least 1.
Figure Time(const QString& what, double goal, int times, const std::function<void(int)>& f)
{
    QList<double> ms;
    for (int i = 0; i < times; ++i) {
        QElapsedTimer t;
        t.start();
        f(i);
        ms << t.nsecsElapsed() / 1e6;
    }
    std::sort(ms.begin(), ms.end());
    // Of 200 sorted times the median is taken at index 100, of 12 at index 6: the upper of the two
    // middle ones.
    return {what, ms[ms.size() / 2], ms.last(), goal};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: kv3370-production-bench URL [RUNS]\n");
        return 2;
    }
    QString why;
    const auto target = ParseDatabaseTarget(args[1], why);
    if (!target) {
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        return 2;
    }
    const int runs = args.size() > 2 ? args[2].toInt() : 100000;
    ProductionStore store(*target);
    if (!store.open()) {
        std::fprintf(stderr, "%s\n", store.error().toLocal8Bit().constData());
        return 1;
    }
    const QJsonObject base = kv::station::RecordJson(kv::production::test::FullRun());
    std::mt19937 random(3370);
    QElapsedTimer fill;
    fill.start();
    int have = 0;
    {
        // The query ends with this block, so no open SELECT stays on the connection while runs are
        // stored.
        QSqlQuery q(store.database());
        if (q.exec("SELECT COUNT(*) FROM runs") && q.next())
            have = q.value(0).toInt();
    }
    // Starts at the count found: with 40000 of 100000 runs there, only the last 60000 are added.
    for (int i = have; i < runs; ++i) {
        const QJsonObject r = Variant(base, i, random);
        // The last digit of i picks the bench, so the repeated units, whose i ends in 9, are on
        // bench-9.
        if (store.store({RunUid(r), r, "", "", QStringLiteral("bench-%1").arg(i % 10), ""}) == StoreResult::Failed) {
            std::fprintf(stderr, "%s\n", store.error().toLocal8Bit().constData());
            return 1;
        }
        if (i % 10000 == 0)
            std::fprintf(stderr, "%d runs\n", i);
    }
    std::fprintf(stderr, "filled %d runs in %.0f s\n", runs - have, fill.elapsed() / 1000.0);

    QList<Figure> figures;
    int next = runs;
    figures << Time("storing a run (one transaction)", 50, 200, [&](int) {
        const QJsonObject r = Variant(base, next++, random);
        store.store({RunUid(r), r, "", "", "bench-0", ""});
    });
    figures << Time("a unit's history by serial number", 10, 200, [&](int i) {
        // Steps of 7919 scatter the lookups over the serial numbers instead of asking for
        // neighbours.
        UnitHistory(store, QStringLiteral("KV%1").arg((i * 7919) % runs, 8, 10, QChar('0')));
    });
    figures << Time("a month's yield per bench", 200, 12, [&](int m) {
        RunFilter f;
        f.from = QDate(2026, m + 1, 1);
        // The last day belongs to the range: m = 1 asks for 2026-02-01 to 2026-02-28.
        f.to = f.from.addMonths(1).addDays(-1);
        Yields(store, f, YieldGroup::Bench);
    });
    figures << Time("the records window's first page", 100, 50, [&](int) {
        FindRuns(store, {}, std::nullopt, 101);
    });
    // A narrowed search and a part of a serial number have no goal of their own (0: none).
    figures << Time("first page of a bench and verdict", 0, 50, [&](int i) {
        RunFilter f;
        f.bench = QStringLiteral("bench-%1").arg(i % 10);
        f.verdict = "fail";
        FindRuns(store, f, std::nullopt, 101);
    });
    figures << Time("first page of a partial serial number", 0, 20, [&](int i) {
        RunFilter f;
        // Not padded, so it matches inside a serial number: 1037 is part of both KV00001037 and
        // KV00010370.
        f.serial = QStringLiteral("%1").arg(1000 + i * 37);
        FindRuns(store, f, std::nullopt, 101);
    });
    // The table alone goes to stdout; progress and errors go to stderr, so the output can be
    // redirected into a file.
    std::printf("| %s, %d runs | median ms | worst ms | goal ms |\n|---|--:|--:|--:|\n",
                target->kind == DatabaseTarget::Kind::Sqlite ? "SQLite" : "PostgreSQL", runs);
    for (const Figure& f : figures)
        std::printf("| %s | %.2f | %.2f | %s |\n", f.what.toUtf8().constData(), f.medianMs, f.worstMs,
                    f.goalMs > 0 ? QByteArray::number(f.goalMs).constData() : "—");
    return 0;
}
