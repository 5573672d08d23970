// The hands-free run: the station window on kv3370-sim's unit over its pseudo-terminal, its
// prompts answered by the simulator's instruments (over TCP, or through a test's own peer on
// TCP or a pseudo-terminal that passes their lines on and fails on cue).

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <random>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "instruments/scpi_client.h"
#include "link/qt_serial_device.h"
#include "sim/instruments.h"
#include "station/instrument_operator.h"
#include "station/command_bench.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "tests/fixtures.h"
#include "tests/scpi_peer.h"
#include "tests/sim_equipment.h"
#include "tests/sim_bench.h"
#include "tests/station_support.h"
#include "tests/record_files.h"

namespace kv::station::test {
namespace {

using kv::test::ControlClient;
using kv::test::EnvVar;
using kv::test::PeerReply;
using kv::test::SimEquipment;
using kv::test::SimRun;

// The factory plan with readings that settle in half a second, for the runs that end early.
QByteArray QuickPlan()
{
    QJsonObject plan = QJsonDocument::fromJson(DefaultPlanJson()).object();
    plan["stability"] = QJsonObject{{"readings", 3}, {"min_s", 0.5}, {"limit_s", 30}};
    return QJsonDocument(plan).toJson();
}

// One line to one of the simulator's instruments and, for a query, its answer line.
class SimLine {
public:
    explicit SimLine(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SimLine()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    QByteArray pass(const QByteArray& line)
    {
        const QByteArray out = line + '\n';
        if (fd_ < 0 || ::send(fd_, out.constData(), size_t(out.size()), MSG_NOSIGNAL) != out.size())
            return {};
        const QByteArray header = line.left(line.indexOf(' ') < 0 ? line.size() : line.indexOf(' '));
        if (!header.endsWith('?'))
            return {};
        for (;;) {
            if (const qsizetype end = pending_.indexOf('\n'); end >= 0) {
                const QByteArray answer = pending_.left(end + 1);
                pending_.remove(0, end + 1);
                return answer;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0)
                return {};
            char chunk[512];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            pending_.append(chunk, n);
        }
    }

private:
    int fd_ = -1;
    QByteArray pending_;
};

// Every request the simulator heard from the tool, counted by its wire log's "RX" lines.
int HeardRequests(const QString& wireLog)
{
    QFile f(wireLog);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return int(f.readAll().count(" RX "));
}

// What a peer in front of an instrument does to one of its lines.
enum class Fault { None, NoAnswer, Malformed, ErrorEntry, HangUp };

// The list the station keeps and the serials chosen on the unit page.
void KeepEquipment(const QList<ReferenceEquipment>& items, const QStringList& chosen = {})
{
    StationSettings s = LoadStationSettings();
    s.equipment = items;
    s.chosenEquipment = chosen;
    SaveStationSettings(s);
}

// kv3370-sim with its unit and instruments; the bench file of docs/ at its ports, changed as
// a test wants; the station window run hands-free on it for one unit.
struct HandsFree {
    std::optional<SimRun> sim;
    int base = 0;
    std::optional<EnvVar> com1;
    QTemporaryDir dir;
    QJsonObject benchJson;
    std::optional<Record> record;
    QString refused; // what the window said when it did not start
    QString verdictShown;
    QList<PromptKind> prompts; // prompts the technician was shown
    QStringList shownByInstruments;
    std::optional<QString> voltageField; // what the field showed when an instrument filled it
    std::function<void(StationWindow&)> during; // the test's look at the window while it runs

    explicit HandsFree(const QStringList& args)
    {
        // Seven engineers' tests share the machine: a base port of its own, tried until free.
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
            base = 20000 + int(rng() % 40000);
            sim.emplace(QStringList{"--link", "%D/com1", "--control", "%D/control", "--log", "%D/wire.log",
                                    "--instruments", QString::number(base)}
                        + args);
        }
        QFile f(QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        for (int k = 0; k < 4; ++k)
            text.replace(QByteArray::number(5025 + k), QByteArray::number(base + k));
        benchJson = QJsonDocument::fromJson(text).object();
        KeepEquipment(SimEquipment());
    }
    QString writeBench()
    {
        QFile f(dir.filePath("bench.json"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(benchJson).toJson());
        return f.fileName();
    }
    void run(const QString& serial, const QByteArray& plan = DefaultPlanJson())
    {
        ASSERT_TRUE(sim && sim->ready()) << sim->errorText().toStdString();
        com1.emplace("KV3370_COM1", sim->path("com1").toLocal8Bit());
        SerialLink link;
        link.SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
        CommandBench bench(link, 1, [] { return std::make_unique<QtSerialDevice>(); });
        StationWindow window(bench, ParsePlan(plan));
        window.setBenchFile(writeBench());
        Named<QLineEdit>(window, "记录文件夹")->setText(dir.filePath("records"));
        QComboBox* cls = Named<QComboBox>(window, "准确度等级");
        cls->setCurrentIndex(cls->findText("0.2"));
        Named<QLineEdit>(window, "序列号")->setText(serial);
        window.show();
        QLabel* prompt = Named<QLabel>(window, "提示");
        QLineEdit* field = Named<QLineEdit>(window, "输出电压");
        QObject::connect(&window, &StationWindow::promptShown, &window,
                         [&](PromptKind kind, const QString&, const SourceSetting&, int) {
                             prompts << kind;
                             QTimer::singleShot(0, &window, [&] { Named<QPushButton>(window, "继续")->click(); });
                         });
        // What the instruments did shows where the prompt would be, the reading in the field.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &window, [&] {
            if (!prompt->text().isEmpty() && !shownByInstruments.contains(prompt->text()))
                shownByInstruments << prompt->text();
            if (!field->text().isEmpty() && !voltageField)
                voltageField = field->text();
            if (during && window.running())
                during(window);
        });
        watch.start(5);
        Named<QPushButton>(window, "开始")->click();
        if (!window.running()) {
            refused = Named<QLabel>(window, "标定计划")->text();
            return;
        }
        ASSERT_TRUE(WaitFor([&] { return window.lastRecord().has_value(); }, 600000));
        record = window.lastRecord();
        verdictShown = Named<QLabel>(window, "结论")->text();
    }
    // The simulated source's outputs as they stand now: "1" on, "0" off.
    QString sourceOutput()
    {
        SimLine source(base);
        return QString::fromLatin1(source.pass("OUTP?").trimmed());
    }
    QJsonObject recordJson(const QString& serial) const
    {
        return kv::test::RecordJsonOf(dir.filePath("records"), serial);
    }
};

// A unit with errors, the factory plan, no prompt answered by hand: as found it fails, as
// left it passes, judged against the reference meter's readings; each instrument identified
// in the record; the source off at the end.
TEST(StationHandsFree, UnitWithErrorsPassesAsLeftWithoutAPressOfContinue)
{
    HandsFree hf({"--unit", "17", "--settle", "0.05"});
    ASSERT_NO_FATAL_FAILURE(hf.run("HF-17"));
    ASSERT_TRUE(hf.record) << hf.refused.toStdString();
    const Record& r = *hf.record;
    EXPECT_EQ(r.unit.equipment, SimEquipment()) << "the bench's instruments, none chosen by hand";
    EXPECT_TRUE(r.stoppedStep.isEmpty()) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
    EXPECT_EQ(r.asFoundPass, false);
    EXPECT_EQ(r.asLeftPass, true);
    EXPECT_EQ(r.verdict, Verdict::Pass);
    EXPECT_EQ(hf.verdictShown, "合格");
    EXPECT_TRUE(hf.prompts.isEmpty()) << "the technician was asked " << hf.prompts.size() << " times";
    EXPECT_EQ(r.sourceOffFailure, "");
    EXPECT_EQ(hf.sourceOutput(), "0");

    const QString at = QStringLiteral("127.0.0.1:%1");
    EXPECT_EQ(r.instruments,
              (QList<InstrumentIdentity>{{"标准源", at.arg(hf.base), "KV3370-SIM,SOURCE,1001,1.0"},
                                         {"电压表", at.arg(hf.base + 1), "KV3370-SIM,VOLTMETER,1002,1.0"},
                                         {"标准表", at.arg(hf.base + 2), "KV3370-SIM,REFMETER,1003,1.0"},
                                         {"复位继电器", at.arg(hf.base + 3), "KV3370-SIM,RELAY,1004,1.0"}}));
    // The voltmeter's reading shown in the field with its instrument.
    ASSERT_TRUE(hf.voltageField.has_value());
    EXPECT_GT(hf.voltageField->toDouble(), 4.0);
    EXPECT_FALSE(hf.shownByInstruments.filter(QStringLiteral("电压表（%1）通道1：").arg(at.arg(hf.base + 1))).isEmpty())
        << hf.shownByInstruments.join(" | ").toStdString();
    EXPECT_FALSE(hf.shownByInstruments.filter(QStringLiteral("复位继电器（%1）断电").arg(at.arg(hf.base + 3))).isEmpty());

    // Expected is what the reference meter read, its own small errors and all; the record
    // keeps the setting beside it.
    ASSERT_EQ(r.asLeft.size(), 2);
    for (const PointResult& p : r.asLeft) {
        ASSERT_TRUE(p.reference.has_value());
        EXPECT_NEAR(p.reference->voltage[0], 220 * (1 + 2.0e-4) * p.source.voltage, 0.01);
        const QuantityRow& ua = p.rows[0];
        ASSERT_TRUE(ua.expected && ua.nominal);
        EXPECT_DOUBLE_EQ(*ua.expected, p.reference->voltage[0]);
        EXPECT_DOUBLE_EQ(*ua.nominal, 220 * p.source.voltage);
    }
    const QJsonObject j = hf.recordJson("HF-17");
    EXPECT_EQ(j["instruments"].toArray().size(), 4);
    EXPECT_EQ(j["instruments"][0]["identity"].toString(), "KV3370-SIM,SOURCE,1001,1.0");
    const QJsonObject point = j["as_left"]["points"][0].toObject();
    EXPECT_EQ(point["reference_meter"]["voltage"].toArray().size(), 3);
    EXPECT_DOUBLE_EQ(point["quantities"][0]["nominal"].toDouble(), 220 * r.asLeft[0].source.voltage);
    EXPECT_DOUBLE_EQ(point["quantities"][0]["expected"].toDouble(), r.asLeft[0].reference->voltage[0]);
}

// The instruments' identities choose the reference equipment: one chosen by hand that is not
// on the bench is dropped, the bench's new ones are added, and the run does not start, with
// nothing sent to the unit, until the technician has completed them.
TEST(StationHandsFree, TheInstrumentsIdentitiesChooseTheReferenceEquipment)
{
    HandsFree hf({"--unit", "17", "--settle", "0.05"});
    const ReferenceEquipment xs3{"标准源", "XS-3", "1207", "C-1", QDate::currentDate().addYears(1), EquipmentRole::Source, 0.02};
    KeepEquipment({xs3}, {"1207"});
    ASSERT_NO_FATAL_FAILURE(hf.run("HF-EQ", QuickPlan()));
    EXPECT_FALSE(hf.record);
    for (const char* line : {"所选的标准设备 标准源 XS-3（编号 1207）不在测试台上，已改选测试台上的 标准源 KV3370-SIM SOURCE（编号 1001）",
                             "标准设备 标准源 KV3370-SIM SOURCE（编号 1001）尚未填全（请填写证书编号）",
                             "标准设备 电压表 KV3370-SIM VOLTMETER（编号 1002）尚未填全",
                             "标准设备 标准表 KV3370-SIM REFMETER（编号 1003）尚未填全"})
        EXPECT_TRUE(hf.refused.contains(QString::fromUtf8(line))) << hf.refused.toStdString();
    EXPECT_LE(HeardRequests(hf.sim->path("wire.log")), 0) << "nothing went to the unit";
    StationSettings kept = LoadStationSettings();
    EXPECT_EQ(SerialsOf(kept.equipment), (QStringList{"1207", "1001", "1002", "1003"}));
    EXPECT_EQ(kept.chosenEquipment, (QStringList{"1001", "1002", "1003"}));
    EXPECT_EQ(kept.equipment[1].model, "SOURCE");
    EXPECT_EQ(kept.equipment[1].role, EquipmentRole::Source);

    // Completed as in "编辑标准设备…": the run starts and its record names what the bench used.
    kept.equipment = QList<ReferenceEquipment>{xs3} + SimEquipment();
    SaveStationSettings(kept);
    hf.during = [](StationWindow& w) { Named<QPushButton>(w, "停止")->click(); };
    ASSERT_NO_FATAL_FAILURE(hf.run("HF-EQ", QuickPlan()));
    ASSERT_TRUE(hf.record) << hf.refused.toStdString();
    EXPECT_EQ(hf.record->unit.equipment, SimEquipment());
    const QJsonArray recorded = hf.recordJson("HF-EQ")["reference_equipment"].toArray();
    ASSERT_EQ(recorded.size(), 3);
    EXPECT_EQ(recorded[0]["certificate"].toString(), "SIM-C1");
}

// The simulator's instruments in this process, each behind a TCP peer of its own; what each
// heard, and the operator's waits, in one log in their order.
struct InProcessBench {
    sim::TransducerModel model;
    sim::SimInstruments instruments{model};
    std::mutex m;
    QStringList log; // "source: SOUR:PF 0.5", "wait 20"
    kv::test::TcpScpiPeer source{peer(sim::SimInstrument::Source, "source")};
    kv::test::TcpScpiPeer voltmeter{peer(sim::SimInstrument::Voltmeter, "voltmeter")};
    kv::test::TcpScpiPeer relay{peer(sim::SimInstrument::Reset, "relay")};

    kv::test::PeerHandler peer(sim::SimInstrument which, const QString& name)
    {
        return [this, which, name](const QByteArray& line) {
            note(name + ": " + QString::fromLatin1(line));
            std::lock_guard lock(m);
            const std::optional<std::string> a = instruments.command(which, line.toStdString());
            return a ? PeerReply{QByteArray::fromStdString(*a) + '\n'} : PeerReply{};
        };
    }
    void note(const QString& line)
    {
        std::lock_guard lock(m);
        log << line;
    }
    instruments::Bench bench(const QJsonObject& sourceFields = {}, const QJsonObject& resetFields = {})
    {
        QJsonObject src{{"connection", QStringLiteral("tcp://127.0.0.1:%1").arg(source.port())}};
        for (auto it = sourceFields.begin(); it != sourceFields.end(); ++it)
            src[it.key()] = it.value();
        QJsonObject reset{{"connection", QStringLiteral("tcp://127.0.0.1:%1").arg(relay.port())}};
        for (auto it = resetFields.begin(); it != resetFields.end(); ++it)
            reset[it.key()] = it.value();
        const QJsonObject top{{"source", src},
                              {"voltmeter", QJsonObject{{"connection", QStringLiteral("tcp://127.0.0.1:%1").arg(voltmeter.port())}}},
                              {"reset", reset}};
        const instruments::BenchParse p = instruments::ParseBench(QJsonDocument(top).toJson());
        EXPECT_TRUE(p.bench) << p.error.toStdString();
        return p.bench.value_or(instruments::Bench{});
    }
    QStringList lines()
    {
        std::lock_guard lock(m);
        return log;
    }
};

// The technician, who is never asked in these runs.
class NobodyAsked : public Operator {
public:
    Answer setSource(const SourceSetting&, const QString&) override { return Answer::Stop; }
    Answer resetUnit(const QString&) override { return Answer::Stop; }
    std::optional<double> readVoltmeter(int, const QString&) override { return std::nullopt; }
    Answer notStable(const QString&) override { return Answer::Stop; }
};

// The plan's lagging power factor goes to the source as it is, or as the angle by which the
// current lags, with the sign the bench file says the source gives it.
TEST(StationInstrumentOperator, TheSourceIsSetByPowerFactorOrPhaseAngle)
{
    struct Case {
        const char* name;
        QJsonObject source;
        double powerFactor;
        const char* sent;
        double angleDeg; // the simulated source's, which counts a lagging current positive
    };
    const Case cases[] = {
        {"PowerFactor", {}, 0.5, "source: SOUR:PF 0.5", 60},
        {"PhaseAngle", {{"set_by", "phase_angle"}}, 0.5, "source: SOUR:PHAS 60", 60},
        {"PhaseAngleInPhase", {{"set_by", "phase_angle"}}, 1.0, "source: SOUR:PHAS 0", 0},
        {"PhaseAngleNegativeWhenInductive", {{"set_by", "phase_angle"}, {"inductive_angle", "negative"}}, 0.5,
         "source: SOUR:PHAS -60", -60},
    };
    for (const Case& c : cases) {
        InProcessBench b;
        NobodyAsked nobody;
        StopToken stop;
        InstrumentOperator op(b.bench(c.source), nobody, stop, 220, 10);
        QStringList shown;
        op.setShow([&](const InstrumentShown& s) { shown << s.text; });
        ASSERT_EQ(op.setSource({1.0, 0.5, c.powerFactor}, "p"), Answer::Continue) << c.name << ": " << op.failure().toStdString();
        const QStringList heard = b.lines().filter("source: SOUR:");
        EXPECT_EQ(heard, (QStringList{"source: SOUR:VOLT 220", "source: SOUR:CURR 5", QString::fromUtf8(c.sent)})) << c.name;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(b.model.source()[k].angleDeg, c.angleDeg, 1e-9) << c.name << " phase " << k;
        EXPECT_EQ(shown.filter("相位角").isEmpty(), c.source.isEmpty()) << c.name << ": " << shown.join(" | ").toStdString();
        op.switchOff();
    }
}

// After the relay's "on" the unit is given its start (the bench's on_s) before the run goes
// on to speak to it; a stop during that wait is heard at once.
TEST(StationInstrumentOperator, TheRelayResetWaitsTheUnitsStartBeforeTheRunGoesOn)
{
    const auto waited = [](const QStringList& lines) {
        int ms = 0;
        for (const QString& l : lines)
            if (l.startsWith("wait "))
                ms += l.mid(5).toInt();
        return ms;
    };
    {
        InProcessBench b;
        NobodyAsked nobody;
        StopToken stop;
        InstrumentOperator op(b.bench({}, {{"off_s", 0.5}, {"on_s", 1.5}}), nobody, stop, 220, 10);
        op.setSleeper([&](int ms) { b.note(QStringLiteral("wait %1").arg(ms)); });
        ASSERT_EQ(op.resetUnit("p"), Answer::Continue) << op.failure().toStdString();
        b.note("returned");
        const QStringList lines = b.lines();
        const qsizetype off = lines.indexOf("relay: OUTP OFF"), on = lines.indexOf("relay: OUTP ON");
        ASSERT_TRUE(off >= 0 && on > off) << lines.join(" | ").toStdString();
        EXPECT_EQ(waited(lines.mid(off, on - off)), 500);
        EXPECT_EQ(waited(lines.mid(on)), 1500) << "the unit's start, after it is switched on";
        EXPECT_EQ(lines.last(), "returned");
    }
    {
        InProcessBench b;
        NobodyAsked nobody;
        StopToken stop;
        InstrumentOperator op(b.bench({}, {{"off_s", 0.5}, {"on_s", 30}}), nobody, stop, 220, 10);
        op.setSleeper([&](int ms) {
            b.note(QStringLiteral("wait %1").arg(ms));
            if (b.lines().contains("relay: OUTP ON"))
                stop.request();
        });
        EXPECT_EQ(op.resetUnit("p"), Answer::Stop);
        const QStringList lines = b.lines();
        EXPECT_LE(waited(lines.mid(lines.indexOf("relay: OUTP ON"))), 20) << lines.join(" | ").toStdString();
    }
}

// In front of the simulated source: passes its lines on and, at the second voltage setting
// (the as-found run's second point, after its first was read), fails as told.
class FaultySource {
public:
    FaultySource(int simPort, Fault fault, QString wireLog) : state_(std::make_shared<State>())
    {
        state_->simPort = simPort;
        state_->fault = fault;
        state_->wireLog = std::move(wireLog);
    }
    // The transducer requests heard when the fault came; -1 before.
    int heardAtFault() const { return state_->heardAtFault; }
    kv::test::PeerHandler handler()
    {
        return [s = state_](const QByteArray& line) { return s->answer(line); };
    }

private:
    struct State {
        int simPort = 0;
        Fault fault = Fault::None;
        QString wireLog;
        std::unique_ptr<SimLine> sim;
        int settings = 0;
        bool armed = false, done = false;
        std::atomic<int> heardAtFault{-1};

        PeerReply answer(const QByteArray& line)
        {
            if (!sim)
                sim = std::make_unique<SimLine>(simPort);
            if (!done && line.startsWith("SOUR:VOLT") && ++settings == 2) {
                if (fault == Fault::HangUp) {
                    done = true;
                    heardAtFault = HeardRequests(wireLog);
                    return {{}, true};
                }
                armed = true;
            }
            const QByteArray passed = sim->pass(line);
            if (armed && line == "SYST:ERR?") {
                armed = false;
                done = true;
                heardAtFault = HeardRequests(wireLog);
                switch (fault) {
                case Fault::NoAnswer: return {};
                case Fault::Malformed: return {"banana\n"};
                case Fault::ErrorEntry: return {"-222,\"Data out of range\"\n"};
                default: break;
                }
            }
            return {passed};
        }
    };
    std::shared_ptr<State> state_;
};

struct FaultCase {
    const char* name;
    bool pty;       // the source on a pseudo-terminal through the peer, else on TCP
    Fault fault;    // None: the bench's limit refuses the first setting
    const char* step;
    const char* says; // in the step's reason
};

class StationHandsFreeFault : public ::testing::TestWithParam<FaultCase> {};

// Each fault of an instrument ends its step with the reason, before anything more goes to
// the transducer; the source's outputs are off at the end, reached again after a lost TCP
// connection (a pseudo-terminal that hung up cannot be, and the record says so).
TEST_P(StationHandsFreeFault, EndsTheStepWithTheReasonAndNothingMoreGoesToTheUnit)
{
    const FaultCase& c = GetParam();
    HandsFree hf({"--unit", "17", "--settle", "0.05"});
    ASSERT_TRUE(hf.sim && hf.sim->ready());
    FaultySource faulty(hf.base, c.fault, hf.sim->path("wire.log"));
    std::optional<kv::test::TcpScpiPeer> tcp;
    std::optional<kv::test::PtyScpiPeer> pty;
    QJsonObject source = hf.benchJson["source"].toObject();
    source["timeout_ms"] = 500;
    if (c.fault == Fault::None) {
        source["limits"] = QJsonObject{{"voltage", QJsonArray{0, 300}}, {"current", QJsonArray{0, 5}}};
    } else if (c.pty) {
        pty.emplace(faulty.handler());
        source["connection"] = "serial:" + pty->name();
    } else {
        tcp.emplace(faulty.handler());
        source["connection"] = QStringLiteral("tcp://127.0.0.1:%1").arg(tcp->port());
    }
    hf.benchJson["source"] = source;
    const int before = HeardRequests(hf.sim->path("wire.log"));
    ASSERT_NO_FATAL_FAILURE(hf.run(QStringLiteral("HF-%1").arg(c.name), QuickPlan()));

    const Record& r = *hf.record;
    EXPECT_EQ(r.stoppedStep, c.step);
    ASSERT_FALSE(r.steps.isEmpty());
    EXPECT_EQ(r.steps.last().status, StepStatus::Failed);
    EXPECT_EQ(r.verdict, Verdict::Error) << "the bench's fault, not the unit's";
    EXPECT_TRUE(hf.verdictShown.startsWith("出错")) << hf.verdictShown.toStdString();
    EXPECT_TRUE(r.stopReason.startsWith(QStringLiteral("标准源（"))) << r.stopReason.toStdString();
    EXPECT_TRUE(r.stopReason.contains(QString::fromUtf8(c.says))) << r.stopReason.toStdString();
    EXPECT_TRUE(r.steps.last().written.isEmpty());
    EXPECT_TRUE(hf.prompts.isEmpty());
    if (c.fault == Fault::None) {
        QFile log(hf.sim->path("wire.log"));
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        const QByteArray heard = log.readAll();
        EXPECT_TRUE(heard.contains("source: SOUR:VOLT 220"));
        EXPECT_FALSE(heard.contains("source: SOUR:CURR")) << "refused before it was sent";
    } else {
        EXPECT_GT(faulty.heardAtFault(), before) << "the unit was found and read before the fault";
        EXPECT_EQ(HeardRequests(hf.sim->path("wire.log")), faulty.heardAtFault()) << "the unit heard more after it";
    }
    if (c.pty && c.fault == Fault::HangUp) {
        EXPECT_FALSE(r.sourceOffFailure.isEmpty());
        EXPECT_FALSE(hf.recordJson(QStringLiteral("HF-%1").arg(c.name))["source_off_failure"].toString().isEmpty());
    } else {
        EXPECT_EQ(r.sourceOffFailure, "");
        EXPECT_EQ(hf.sourceOutput(), "0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationHandsFreeFault,
    ::testing::Values(FaultCase{"TcpNoAnswer", false, Fault::NoAnswer, "as_found", "在 500 ms 内未应答 \"SYST:ERR?\""},
                      FaultCase{"TcpMalformed", false, Fault::Malformed, "as_found", "不是错误队列条目：banana"},
                      FaultCase{"TcpErrorEntry", false, Fault::ErrorEntry, "as_found", "报错：-222,\"Data out of range\""},
                      FaultCase{"TcpConnectionLost", false, Fault::HangUp, "as_found", "连接中断"},
                      FaultCase{"OutOfRangeSetting", false, Fault::None, "as_found", "设定值 10 超出范围 0 到 5，未发送"},
                      FaultCase{"PtyNoAnswer", true, Fault::NoAnswer, "as_found", "在 500 ms 内未应答 \"SYST:ERR?\""},
                      FaultCase{"PtyMalformed", true, Fault::Malformed, "as_found", "不是错误队列条目：banana"},
                      FaultCase{"PtyErrorEntry", true, Fault::ErrorEntry, "as_found", "报错：-222,\"Data out of range\""},
                      FaultCase{"PtyConnectionLost", true, Fault::HangUp, "as_found", "连接中断"}),
    [](const auto& info) { return std::string(info.param.name); });

// "停止" while the source delivers: the run stops as at a manual run and the outputs go off.
TEST(StationHandsFree, StopSwitchesTheSourceOff)
{
    HandsFree hf({"--unit", "17", "--settle", "0.05"});
    ASSERT_TRUE(hf.sim && hf.sim->ready());
    bool clicked = false;
    hf.during = [&](StationWindow& w) {
        if (!clicked && hf.shownByInstruments.filter("已设置").size() > 0 && hf.sourceOutput() == "1") {
            clicked = true;
            Named<QPushButton>(w, "停止")->click();
        }
    };
    ASSERT_NO_FATAL_FAILURE(hf.run("HF-STOP", QuickPlan()));
    EXPECT_TRUE(clicked);
    EXPECT_EQ(hf.record->stoppedStep, "as_found");
    EXPECT_EQ(hf.record->stopReason, StoppedByOperatorText());
    EXPECT_EQ(hf.record->sourceOffFailure, "");
    EXPECT_EQ(hf.sourceOutput(), "0");
}

} // namespace
} // namespace kv::station::test
