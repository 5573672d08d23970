// Several stations as processes storing at once, and a PostgreSQL server that goes away
// between runs and comes back.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "production/outbox.h"
#include "production/store.h"
#include "tests/production_records.h"
#include "tests/production_support.h"

namespace kv::production::test {
namespace {

// Checks that runs arrive once each when several processes write to one database, and when the
// server is away for a while. The first test starts writer programs side by side and counts the
// serials they leave. The second hands runs to a RunDelivery, whose outbox file holds them while
// the server is paused, and retries after it resumes. Both read the result through Serials, which
// lists the runs in the order of their ids.
QStringList Serials(ProductionStore& s)
{
    QStringList out;
    QSqlQuery q(s.database());
    EXPECT_TRUE(q.exec("SELECT u.serial FROM runs r JOIN units u ON u.id = r.unit_id ORDER BY r.id"));
    while (q.next())
        out << q.value(0).toString();
    return out;
}

class Stations : public ::testing::TestWithParam<Driver> {
protected:
    TestDatabase db{GetParam()};
    void SetUp() override { ASSERT_TRUE(db.ready()) << db.error().toStdString(); }
};

TEST_P(Stations, TwoAndEightStoringAtOnceLoseAndDoubleNothing)
{
    constexpr int kRuns = 12;
    for (int stations : {2, 8}) {
        QTemporaryDir benches;
        std::vector<std::unique_ptr<QProcess>> writers;
        for (int i = 0; i < stations; ++i) {
            // Stations on one PC share its outbox; each PC of a factory has its own.
            const QString outbox = benches.filePath(GetParam() == Driver::Sqlite ? QStringLiteral("outbox.sqlite")
                                                                                 : QStringLiteral("outbox-%1.sqlite").arg(i));
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The writers are started in this loop and waited for in the next, so that they
            // overlap. Station and round are in the serial prefix, as in S8-3.
            p->start(QStringLiteral(KV3370_PRODUCTION_WRITER),
                     {db.url(), outbox, QStringLiteral("S%1-%2").arg(stations).arg(i), QString::number(kRuns)});
            writers.push_back(std::move(p));
        }
        for (auto& p : writers) {
            ASSERT_TRUE(p->waitForFinished(120000));
            EXPECT_EQ(p->exitCode(), 0);
        }
        ProductionStore store(db.target());
        ASSERT_TRUE(store.open());
        // Both rounds use one database, so the second has to leave out the S2- runs of the first.
        QStringList serials = Serials(store).filter(QStringLiteral("S%1-").arg(stations));
        EXPECT_EQ(serials.size(), stations * kRuns);
        serials.removeDuplicates();
        // The count of 24 or 96 shows that nothing is lost; the same count without duplicates
        // shows that nothing is doubled.
        EXPECT_EQ(serials.size(), stations * kRuns);
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, Stations, ::testing::Values(Driver::Sqlite, Driver::Postgres), DriverName);

// The server of this test alone, since it is stopped and started again.
TEST(PostgresAway, RunsWaitInTheOutboxAndArriveInOrderOnceWhenTheServerIsBack)
{
    QTemporaryDir dir;
    const QString state = dir.filePath("server");
    ASSERT_TRUE(PostgresServer("start", state));
    // Stops the server even when an assertion leaves the test early. It is declared before the
    // database, so the database is dropped while the server still runs.
    struct Stop {
        QString state;
        ~Stop() { PostgresServer("stop", state); }
    } stop{state};
    // Reads the socket folder from the state file, so the server must have been started first.
    TestDatabase db(Driver::Postgres, PostgresSocketDir(state));
    ASSERT_TRUE(db.ready()) << db.error().toStdString();

    const QJsonObject base = station::RecordJson(FullRun());
    QList<RunSubmission> runs;
    for (int i = 0; i < 4; ++i) {
        QJsonObject r = base;
        r["serial"] = QStringLiteral("AWAY-%1").arg(i);
        runs << RunSubmission{RunUid(r), r, "", "", "bench-1", ""};
    }
    RunDelivery delivery(db.target(), dir.filePath("outbox.sqlite"));
    EXPECT_EQ(delivery.deliver(runs[0]).waiting, 0);
    // The server goes while the station works on the next units.
    ASSERT_TRUE(PostgresServer("pause", state));
    for (int i = 1; i < 4; ++i) {
        const RunDelivery::Status s = delivery.deliver(runs[i]);
        // Run 0 has already arrived, so the count waiting equals i: 1, 2, 3.
        EXPECT_EQ(s.waiting, i);
        EXPECT_TRUE(s.text.contains(QStringLiteral("%1 条记录在本机等待上传").arg(i))) << s.text.toStdString();
    }
    // A retry while the server is still away loses nothing.
    EXPECT_EQ(delivery.retry().waiting, 3);
    ASSERT_TRUE(PostgresServer("resume", state));
    const RunDelivery::Status back = delivery.retry();
    EXPECT_EQ(back.waiting, 0) << back.text.toStdString();
    EXPECT_EQ(delivery.retry().waiting, 0);
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open());
    // Ordered by row id, this is the order of arrival, which must be the order of delivery.
    EXPECT_EQ(Serials(store), (QStringList{"AWAY-0", "AWAY-1", "AWAY-2", "AWAY-3"}));
}

} // namespace
} // namespace kv::production::test
