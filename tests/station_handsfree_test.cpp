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
#include "station/command_bench.h"
#include "station/station_window.h"
#include "tests/fixtures.h"
#include "tests/scpi_peer.h"
#include "tests/sim_bench.h"
#include "tests/station_support.h"

namespace kv::station::test {
namespace {

using kv::test::ControlClient;
using kv::test::EnvVar;
using kv::test::PeerReply;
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

// kv3370-sim with its unit and instruments; the bench file of docs/ at its ports, changed as
// a test wants; the station window run hands-free on it for one unit.
struct HandsFree {
    std::optional<SimRun> sim;
    int base = 0;
    std::optional<EnvVar> com1;
    QTemporaryDir dir;
    QJsonObject benchJson;
    std::optional<Record> record;
    QString verdictShown;
    QList<PromptKind> prompts; // prompts the technician was shown
    QStringList shownByInstruments;
    std::optional<QString> voltageField; // what the field showed when an instrument filled it
    std::function<void()> atFault;        // the test's look at the moment the peer misbehaves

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
        });
        watch.start(5);
        Named<QPushButton>(window, "开始")->click();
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
        const QStringList json = QDir(dir.filePath("records")).entryList({serial + "_*.json"});
        EXPECT_EQ(json.size(), 1);
        QFile f(QDir(dir.filePath("records")).filePath(json.value(0)));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }
};

// A unit with errors, the factory plan, no prompt answered by hand: as found it fails, as
// left it passes, judged against the reference meter's readings; each instrument identified
// in the record; the source off at the end.
TEST(StationHandsFree, UnitWithErrorsPassesAsLeftWithoutAPressOfContinue)
{
    HandsFree hf({"--unit", "17", "--settle", "0.05"});
    ASSERT_NO_FATAL_FAILURE(hf.run("HF-17"));
    const Record& r = *hf.record;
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
              (QList<InstrumentIdentity>{{"标准源", at.arg(hf.base), "KV3370-SIM,SOURCE,0,1.0"},
                                         {"电压表", at.arg(hf.base + 1), "KV3370-SIM,VOLTMETER,0,1.0"},
                                         {"标准表", at.arg(hf.base + 2), "KV3370-SIM,REFMETER,0,1.0"},
                                         {"复位继电器", at.arg(hf.base + 3), "KV3370-SIM,RELAY,0,1.0"}}));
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
    EXPECT_EQ(j["instruments"][0]["identity"].toString(), "KV3370-SIM,SOURCE,0,1.0");
    const QJsonObject point = j["as_left"]["points"][0].toObject();
    EXPECT_EQ(point["reference_meter"]["voltage"].toArray().size(), 3);
    EXPECT_DOUBLE_EQ(point["quantities"][0]["nominal"].toDouble(), 220 * r.asLeft[0].source.voltage);
    EXPECT_DOUBLE_EQ(point["quantities"][0]["expected"].toDouble(), r.asLeft[0].reference->voltage[0]);
}

} // namespace
} // namespace kv::station::test
