// The station's run ended from outside the program: SIGTERM, SIGHUP and SIGINT stop it as
// "停止" does and keep its record; after a kill -9 its journal gives the record at the next
// start. The tool's windows run in their own process against the simulator.

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "station/journal.h"
#include "station/record.h"
#include "station/sequence.h"
#include "tests/sim_process.h"

namespace kv::station::test {
namespace {

// Connect, then the gain clearing: 15 writes, seconds long on the default link.
constexpr const char* kPlan = R"({
  "plan": "signals",
  "verification": { "readouts": 1, "points": [ { "name": "p", "voltage": 1.0, "current": 1.0, "power_factor": 1.0 } ] },
  "steps": [ { "step": "connect", "mode": "search" }, { "step": "clear_gains" } ]
})";

struct Bench {
    kv::test::SimProcess sim{{"--pace"}};
    QTemporaryDir home;
    const char* plan = kPlan;
    QString records = home.filePath("data/kv3370/records");
    QProcess tool;

    void start(const QString& mode, const QStringList& more = {})
    {
        QFile plan(home.filePath("plan.json"));
        ASSERT_TRUE(plan.open(QIODevice::WriteOnly));
        plan.write(this->plan);
        plan.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::ForwardedChannels);
        tool.start(KV3370_STATION_RUN, QStringList{mode, plan.fileName()} + more);
        ASSERT_TRUE(tool.waitForStarted());
    }
    QStringList journals() const
    {
        return QDir(records).entryList({QString(kJournalPrefix) + "*"}, QDir::Files | QDir::Hidden);
    }
    // Until the journal holds the first gain written: the run is inside the gain clearing.
    bool waitForFirstWrite()
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 90000 && tool.state() == QProcess::Running) {
            for (const QString& j : journals()) {
                QFile f(QDir(records).filePath(j));
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains("\"written\""))
                    return true;
            }
            QThread::msleep(20);
        }
        return false;
    }
    QJsonObject onlyRecord() const
    {
        const QStringList json = QDir(records).entryList({"*.json"});
        EXPECT_EQ(json.size(), 1) << json.join(' ').toStdString();
        QFile f(QDir(records).filePath(json.value(0)));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }
};

class StationEndedFromOutside : public ::testing::TestWithParam<int> {};

TEST_P(StationEndedFromOutside, KeepsTheRecordOrLeavesTheJournalForTheNextStart)
{
    const int signal = GetParam();
    Bench b;
    ASSERT_TRUE(b.sim.ready());
    b.start("run");
    ASSERT_TRUE(b.waitForFirstWrite()) << "the run never reached the gain clearing";
    ASSERT_GT(b.tool.processId(), 0);
    ASSERT_EQ(::kill(pid_t(b.tool.processId()), signal), 0);
    ASSERT_TRUE(b.tool.waitForFinished(30000));

    if (signal == SIGKILL) {
        EXPECT_EQ(b.tool.exitStatus(), QProcess::CrashExit);
        EXPECT_TRUE(QDir(b.records).entryList({"*.json"}).isEmpty());
        ASSERT_EQ(b.journals().size(), 1);
        ASSERT_EQ(RecoverInterruptedRuns(b.records).size(), 1); // as the next start does
    } else {
        EXPECT_EQ(b.tool.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(b.tool.exitCode(), 128 + signal);
    }
    EXPECT_TRUE(b.journals().isEmpty());
    const QJsonObject r = b.onlyRecord();
    EXPECT_EQ(r["serial"].toString(), "SIG-1");
    EXPECT_EQ(r["verdict"].toString(), "incomplete");
    EXPECT_EQ(r["stopped_step"].toString(), "clear_gains");
    EXPECT_EQ(r["stop_reason"].toString(), signal == SIGKILL ? InterruptedText() : StoppedByOperatorText());
    const QJsonArray written = r["written"].toArray();
    EXPECT_GE(written.size(), 1);
    EXPECT_LT(written.size(), 15) << "stopped between transactions, not run to its end";
    const QStringList lines = [&] {
        QFile log(QDir(b.records).filePath(kProductionLog));
        EXPECT_TRUE(log.open(QIODevice::ReadOnly));
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    }();
    EXPECT_EQ(lines.size(), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, StationEndedFromOutside, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The transducer's simulator of a Bench and a second one with the instruments, on ports of
// their own; the bench file names them. The plan's readings cannot settle in a minute, so a
// hands-free run waits at its first point with the source on.
struct HandsFreeBench : Bench {
    std::unique_ptr<kv::test::SimProcess> instruments;
    QString benchFile = home.filePath("bench.json");

    bool make()
    {
        if (!sim.ready())
            return false;
        std::mt19937 rng(std::random_device{}());
        int base = 0;
        for (int attempt = 0; attempt < 10 && !(instruments && instruments->ready()); ++attempt) {
            base = 20000 + int(rng() % 40000);
            instruments = std::make_unique<kv::test::SimProcess>(QStringList{"--instruments", QString::number(base)});
        }
        QFile bench(benchFile);
        if (!instruments || !instruments->ready() || !bench.open(QIODevice::WriteOnly))
            return false;
        bench.write(QStringLiteral(R"({ "source": { "connection": "tcp://127.0.0.1:%1" },
                                       "voltmeter": { "connection": "tcp://127.0.0.1:%2" } })")
                        .arg(base)
                        .arg(base + 1)
                        .toUtf8());
        plan = R"({
          "plan": "signals",
          "stability": { "min_s": 60, "limit_s": 120 },
          "verification": { "points": [ { "name": "p", "voltage": 1.0, "current": 1.0, "power_factor": 1.0 } ] },
          "steps": [ { "step": "connect", "mode": "search" }, { "step": "as_found" } ]
        })";
        return true;
    }
    // A hands-free run, until it has switched the source on.
    void startUntilSourceOn()
    {
        ASSERT_TRUE(make());
        start("handsfree", {benchFile});
        ASSERT_TRUE(instruments->waitForLog("source: OUTP ON", 240000)) << "the run never switched the source on";
    }
};

// A hands-free run ended by a signal while the source delivers: its outputs go off.
TEST(StationHandsFreeEndedFromOutside, SignalSwitchesTheSourceOff)
{
    HandsFreeBench b;
    ASSERT_NO_FATAL_FAILURE(b.startUntilSourceOn());
    ASSERT_EQ(::kill(pid_t(b.tool.processId()), SIGTERM), 0);
    ASSERT_TRUE(b.tool.waitForFinished(30000));
    EXPECT_EQ(b.tool.exitCode(), 128 + SIGTERM);
    EXPECT_TRUE(b.instruments->waitForLog("source: OUTP OFF"));
    const QJsonObject r = b.onlyRecord();
    EXPECT_EQ(r["stopped_step"].toString(), "as_found");
    EXPECT_EQ(r["instruments"].toArray().size(), 2);
    EXPECT_FALSE(r.contains("source_off_failure"));
}

// A kill leaves the source delivering; the next start, finding the run's journal, switches
// it off before anything else.
TEST(StationHandsFreeEndedFromOutside, AfterAKillTheNextStartSwitchesTheSourceOff)
{
    HandsFreeBench b;
    ASSERT_NO_FATAL_FAILURE(b.startUntilSourceOn());
    ASSERT_EQ(::kill(pid_t(b.tool.processId()), SIGKILL), 0);
    ASSERT_TRUE(b.tool.waitForFinished(30000));
    ASSERT_FALSE(b.instruments->waitForLog("source: OUTP OFF", 500)) << "nobody was left to switch it off";
    ASSERT_EQ(b.journals().size(), 1);

    b.start("reopen", {b.benchFile});
    EXPECT_TRUE(b.instruments->waitForLog("source: OUTP OFF", 30000));
    ASSERT_EQ(::kill(pid_t(b.tool.processId()), SIGTERM), 0);
    ASSERT_TRUE(b.tool.waitForFinished(30000));
    EXPECT_TRUE(b.journals().isEmpty());
    EXPECT_EQ(b.onlyRecord()["stop_reason"].toString(), InterruptedText());
}

// The main window closed while the record waited for another folder: once it is written
// and the station closes, the program ends with its last window.
TEST(StationLastWindow, ProgramEndsWithItsLastWindowAfterTheRecordIsKept)
{
    Bench b;
    ASSERT_TRUE(b.sim.ready());
    QTemporaryDir other;
    b.start("lastwindow", {other.path()});
    ASSERT_TRUE(b.tool.waitForFinished(90000)) << "a process left without any window";
    EXPECT_EQ(b.tool.exitCode(), 0);
    EXPECT_EQ(QDir(other.path()).entryList({"*.json", "*.pdf"}).size(), 2);
}

} // namespace
} // namespace kv::station::test
