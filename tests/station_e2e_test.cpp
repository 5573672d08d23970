// The station window on the simulated unit: the tool's own operations over the in-process
// line (in the link mode CTest chooses), the test at the source, the reset and the voltmeter.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/production_start.h"
#include "link/qt_serial_device.h"
#include "monitor/monitor.h"
#include "production/store.h"
#include "sim/model_port.h"
#include "sim/unit.h"
#include "station/command_bench.h"
#include "station/station_window.h"
#include "tests/fixtures.h"
#include "tests/sim_bench.h"
#include "tests/station_support.h"
#include "tests/record_files.h"

namespace kv::station::test {
namespace {

using kv::test::ControlClient;
using kv::test::EnvVar;
using kv::test::SimRun;

// The whole sequence on the simulated unit takes longer than the fake bench's.
constexpr int kSequenceMs = 120000;

// The station's clock and the model's move together: each look at the time is a quarter of
// a second later, so the readings settle as the station waits for them.
class BenchTime : public Clock {
public:
    std::atomic<qint64> ms{0};
    qint64 nowMs() override { return ms += 250; }
};

const char* const kUnitErrors = "sensitivity 0 2.5\nsensitivity 1 -1.8\nsensitivity 2 0.4\n"
                                "sensitivity 3 -3\nsensitivity 4 1.2\nsensitivity 5 2.9\n"
                                "sensitivity 6 1.1\nsensitivity 7 -2.2\nsensitivity 8 0.7\n"
                                "sensitivity 9 -1.5\nsensitivity 10 2.4\nsensitivity 11 -0.6\n"
                                "sensitivity 12 3\nsensitivity 13 -2.7\nsensitivity 14 1.9\n"
                                "phase A 0.7\nphase B -0.9\nphase C 0.25\n"
                                "output 1 2.8\noutput 2 -3\n";

class StationOnSimulatedUnit : public ::testing::Test {
protected:
    std::shared_ptr<sim::InProcessLine> line = std::make_shared<sim::InProcessLine>();
    SerialLink link;
    uint32_t ticks = 0;
    BenchTime time;
    QTemporaryDir dir;
    std::unique_ptr<CommandBench> bench;
    std::unique_ptr<StationWindow> window;
    // Sees every request the station writes, before the line does.
    std::function<void(const uint8_t* frame)> tap;
    // Whether the test at the source sets what a source prompt asks, and whether it answers
    // a prompt with "停止" rather than "继续".
    std::function<bool(const QString& prompt, const SourceSetting& s)> setsSource;
    std::function<bool(const QString& prompt)> stopsAt;
    QStringList sourcePrompts;

    void SetUp() override
    {
        link.SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
        link.SetTickCounter([this] { return ticks++; });
        link.SetSleeper([this](uint32_t ms) { ticks += ms; });
        sim::TransducerModel& m = line->model;
        m.setClock([this] { return std::chrono::milliseconds(time.ms.load()); });
        bench = std::make_unique<CommandBench>(link, 1, [this] {
            return std::make_unique<TapDevice>(std::make_unique<sim::ModelPort>(line), tap);
        });
        window = std::make_unique<StationWindow>(*bench, ParsePlan(DefaultPlanJson()));
        window->setClock(&time);
        window->setToolVersion("e2e");
        Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("records"));
        QComboBox* cls = Named<QComboBox>(*window, "准确度等级");
        cls->setCurrentIndex(cls->findText("0.2"));
        window->show();
        // The test at the bench: the source, the transducer's supply and the voltmeter.
        QObject::connect(window.get(), &StationWindow::promptShown, window.get(),
                         [this](PromptKind kind, const QString& text, const SourceSetting& s, int channel) {
                             if (kind == PromptKind::Source)
                                 sourcePrompts << text;
                             if (kind == PromptKind::Source && (!setsSource || setsSource(text, s)))
                                 line->model.setSource(-1, {s.voltage, s.current,
                                                            std::acos(s.powerFactor) * 180 / M_PI});
                             if (stopsAt && stopsAt(text)) {
                                 QTimer::singleShot(0, window.get(), [this] { Named<QPushButton>(*window, "停止")->click(); });
                                 return;
                             }
                             if (kind == PromptKind::Reset)
                                 line->model.reset();
                             if (kind == PromptKind::Voltmeter)
                                 Named<QLineEdit>(*window, "输出电压")
                                     ->setText(QLocale().toString(line->model.outputVoltage(channel), 'f', 3));
                             QTimer::singleShot(0, window.get(), [this] { Named<QPushButton>(*window, "继续")->click(); });
                         });
    }
    void TearDown() override
    {
        window.reset();
        bench.reset();
    }
    QString recordFile(const char* pattern)
    {
        const QStringList files = QDir(dir.filePath("records")).entryList({pattern});
        EXPECT_EQ(files.size(), 1);
        return QDir(dir.filePath("records")).filePath(files.value(0));
    }
};

TEST_F(StationOnSimulatedUnit, UnitWithErrorsFailsAsFoundAndPassesAsLeftAtClass02)
{
    sim::UnitErrors errors;
    ASSERT_EQ(sim::ParseUnitErrors(kUnitErrors, errors), "");
    line->model.setUnit(errors);
    Named<QLineEdit>(*window, "序列号")->setText("SIM-0017");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs)) << "the sequence did not end";

    const Record& r = *window->lastRecord();
    EXPECT_TRUE(r.stoppedStep.isEmpty()) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
    EXPECT_EQ(r.asFoundPass, false);
    EXPECT_EQ(r.asLeftPass, true);
    for (const PointResult& p : r.asLeft) {
        for (const QuantityRow& q : p.rows) {
            if (q.judged()) {
                EXPECT_LE(std::fabs(q.errorPercent), 0.05) << p.name.toStdString() << " " << q.name.toStdString();
            }
        }
    }
    EXPECT_EQ(r.verdict, Verdict::Pass);
    EXPECT_EQ(Named<QLabel>(*window, "结论")->text(), "合格");
    EXPECT_EQ(r.lineSetting, "9600bps 无校验 1位");

    // What the record says was written is what the unit holds.
    QFile f(recordFile("SIM-0017_*.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject j = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(j["serial"].toString(), "SIM-0017");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    const QJsonObject left = j["left_with"].toObject();
    for (int reg = 20; reg <= 34; ++reg)
        EXPECT_EQ(left["gains"][QString::number(reg)].toInt(-1), line->model.params_[reg]) << reg;
    for (int reg = 41; reg <= 43; ++reg)
        EXPECT_EQ(left["phase_compensation"][QString::number(reg)].toInt(-1), line->model.params_[reg]) << reg;
    EXPECT_EQ(left["analog_codes"]["1"].toInt(), line->model.params_[35]);
    EXPECT_EQ(left["analog_codes"]["2"].toInt(), line->model.params_[38]);
    EXPECT_NE(line->model.params_[41], 0) << "phase A's +0.7 degrees compensated";
    for (const QJsonValue& a : j["analog_outputs"].toArray())
        EXPECT_NEAR(a["verified_voltage"].toDouble(), 5.0, 0.005);

    QProcess text;
    text.start("pdftotext", {recordFile("SIM-0017_*.pdf"), "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString pdf = QString::fromUtf8(text.readAllStandardOutput());
    EXPECT_TRUE(pdf.contains("SIM-0017"));
    EXPECT_TRUE(pdf.contains("结论：合格"));
    EXPECT_TRUE(pdf.contains(QStringLiteral("通道1=%1").arg(line->model.params_[35])));
    EXPECT_TRUE(pdf.contains(QStringLiteral("41=%1").arg(line->model.params_[41])));
}

// The run handed to the production database reads back from its tables as its file says.
TEST_F(StationOnSimulatedUnit, StoredInTheProductionDatabaseAsItsRecordSays)
{
    const QString database = dir.filePath("production.sqlite");
    ConnectStationToDatabase(*window, "sqlite:" + database, DefaultPlanJson());
    sim::UnitErrors errors;
    ASSERT_EQ(sim::ParseUnitErrors(kUnitErrors, errors), "");
    line->model.setUnit(errors);
    Named<QLineEdit>(*window, "序列号")->setText("SIM-DB-1");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs)) << "the sequence did not end";
    EXPECT_EQ(window->databaseStatus(), QStringLiteral("已存入生产数据库"));
    QFile f(recordFile("SIM-DB-1_*.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject record = QJsonDocument::fromJson(f.readAll()).object();
    production::DatabaseTarget target;
    target.path = database;
    production::ProductionStore store(target);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.loadRecord(production::RunUid(record)), record);
}

TEST_F(StationOnSimulatedUnit, FailingWriteStopsTheSequenceWithTheCommandsText)
{
    line->model.setUnit(sim::DrawUnit(7));
    // The transducer falls silent at the clearing of gain register 27, the eighth.
    tap = [this](const uint8_t* frame) {
        if (frame[1] == 0x31 && frame[3] == 27)
            line->model.setFault(sim::Fault::Silent, line->model.requestsSeen());
    };
    Named<QLineEdit>(*window, "序列号")->setText("SIM-0007");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs));
    const Record& r = *window->lastRecord();
    EXPECT_EQ(r.stoppedStep, "clear_gains");
    EXPECT_EQ(r.verdict, Verdict::Error) << "a silent link says nothing of the unit";
    EXPECT_EQ(r.stopReason, "写第8个标定数据清零失败");
    ASSERT_EQ(r.steps.size(), 3);
    EXPECT_EQ(r.steps.last().status, StepStatus::Failed);
    EXPECT_EQ(r.steps.last().written.size(), 7);
    EXPECT_EQ(line->model.params_[26], 0);
    EXPECT_EQ(line->model.params_[27], sim::FactoryGain);
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith("出错"));
    EXPECT_TRUE(Named<QLabel>(*window, "小结")->text().contains("单元已部分标定，现存：增益 20=0 21=0"));
    QFile f(recordFile("SIM-0007_*.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject j = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(j["stopped_step"].toString(), "clear_gains");
    EXPECT_EQ(j["verdict"].toString(), "error");
    EXPECT_EQ(j["written"].toArray().size(), 7);
    QProcess text;
    text.start("pdftotext", {recordFile("SIM-0007_*.pdf"), "-"});
    ASSERT_TRUE(text.waitForFinished(30000));
    const QString pdf = QString::fromUtf8(text.readAllStandardOutput()).simplified();
    EXPECT_TRUE(pdf.contains("结论：出错")) << pdf.toStdString();
    EXPECT_TRUE(pdf.contains("单元已部分标定，现存：增益 20=0 21=0 22=0 23=0 24=0 25=0 26=0；其余参数未写入"))
        << pdf.toStdString();
}

// A unit beyond what may be adjusted fails naming the quantity, before the value is sent.
struct LimitCase {
    const char* name;
    const char* errors; // the unit's, as the simulator's error file gives them
    const char* step;
    const char* reason;
    int writtenInStep; // by the step that refused
};

class StationLimitOnSimulatedUnit : public StationOnSimulatedUnit, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(StationLimitOnSimulatedUnit, RefusesTheUnitWithNothingFurtherWritten)
{
    const LimitCase& c = GetParam();
    sim::UnitErrors errors;
    ASSERT_EQ(sim::ParseUnitErrors(c.errors, errors), "");
    line->model.setUnit(errors);
    Named<QLineEdit>(*window, "序列号")->setText(QStringLiteral("SIM-%1").arg(c.name));
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs)) << "the sequence did not end";
    const Record& r = *window->lastRecord();
    EXPECT_EQ(r.verdict, Verdict::Fail);
    EXPECT_EQ(r.stoppedStep, c.step);
    EXPECT_EQ(r.stopReason, QString::fromUtf8(c.reason));
    EXPECT_EQ(r.steps.last().fault, Fault::Unit);
    EXPECT_EQ(r.steps.last().written.size(), c.writtenInStep);
    // The unit holds exactly what the record says was written, and nothing after it.
    for (int reg = 20; reg <= 43; ++reg) {
        std::optional<int> last;
        for (const StepRecord& st : r.steps)
            for (const Written& w : st.written)
                if (w.reg == reg)
                    last = w.value;
        const int factory = reg <= 34 ? sim::FactoryGain : reg == 35 || reg == 38 ? 3000 : 0;
        if (reg <= 35 || reg == 38 || reg >= 41) {
            EXPECT_EQ(line->model.params_[reg], last.value_or(factory)) << reg;
        }
    }
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith(QStringLiteral("不合格\n（")));
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().contains(QString::fromUtf8(c.reason)));
    QFile f(recordFile(QStringLiteral("SIM-%1_*.json").arg(c.name).toUtf8().constData()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object()["verdict"].toString(), "fail");
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationLimitOnSimulatedUnit,
    ::testing::Values(
        LimitCase{"GainHigh", "sensitivity 0 40\n", "vipc", "超出调整范围：A相电压增益 23405（须在 29492 到 36044 之间）", 0},
        LimitCase{"GainLow", "sensitivity 4 -40\n", "vipc", "超出调整范围：B相电流增益 54613（须在 29492 到 36044 之间）", 0},
        LimitCase{"Compensation", "phase B 2.3\n", "phase_compensation",
                  "超出调整范围：B相相位补偿 2.29°（计数 117，须在 ±2.00° 之内）", 1},
        LimitCase{"AnalogCode", "output 1 -90\n", "analog_outputs",
                  "超出调整范围：通道1输出码 30000（须在 2700 到 3300 之间）", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The source left at power factor 1.0 where 0.5 is asked: each step that averages asks again
// with what the readings say, and goes on once it is set; the unit is calibrated as usual.
TEST_F(StationOnSimulatedUnit, AForgottenSourceChangeIsAskedAgainAndGoesOnOnceSet)
{
    sim::UnitErrors errors;
    ASSERT_EQ(sim::ParseUnitErrors(kUnitErrors, errors), "");
    line->model.setUnit(errors);
    const QString again = QStringLiteral("读数与标准源设置不符：功率因数 ");
    setsSource = [&](const QString& prompt, const SourceSetting& s) { return s.powerFactor > 0.9 || prompt.startsWith(again); };
    Named<QLineEdit>(*window, "序列号")->setText("SIM-SOURCE");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs)) << "the sequence did not end";
    const Record& r = *window->lastRecord();
    EXPECT_EQ(r.verdict, Verdict::Pass) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
    // As found, before the phase compensation and at the as-left point at 0.5, each with what
    // the readings said (the uncalibrated unit reads 0.99) and then the step's own prompt.
    const QStringList asked = sourcePrompts.filter(again);
    ASSERT_EQ(asked.size(), 3) << sourcePrompts.join('|').toStdString();
    EXPECT_TRUE(asked[0].startsWith(again + "0.99，应为 0.50\n验证点“额定值 功率因数0.5滞后”")) << asked[0].toStdString();
    EXPECT_TRUE(asked[1].startsWith(again + "1.00，应为 0.50\n标准源：")) << asked[1].toStdString();
    EXPECT_TRUE(asked[2].startsWith(again + "1.00，应为 0.50\n验证点")) << asked[2].toStdString();
    QStringList saidIn;
    for (const StepRecord& st : r.steps)
        if (!st.lines.filter(again).isEmpty())
            saidIn << StepKey(st.kind);
    EXPECT_EQ(saidIn.join(' '), "as_found phase_compensation verification");
    EXPECT_NE(line->model.params_[41], 0) << "phase A's +0.7 degrees compensated at the right setting";
}

// Given up at the question, the run is the bench's error, with what the readings said.
TEST_F(StationOnSimulatedUnit, ASourceCheckGivenUpIsAnError)
{
    line->model.setUnit(sim::DrawUnit(3));
    setsSource = [](const QString&, const SourceSetting& s) { return s.powerFactor > 0.9; };
    stopsAt = [](const QString& prompt) { return prompt.startsWith(QStringLiteral("读数与标准源设置不符")); };
    Named<QLineEdit>(*window, "序列号")->setText("SIM-GIVEN-UP");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs)) << "the sequence did not end";
    const Record& r = *window->lastRecord();
    EXPECT_EQ(r.verdict, Verdict::Error);
    EXPECT_EQ(r.stoppedStep, "as_found");
    EXPECT_EQ(r.stopReason, QStringLiteral("读数与标准源设置不符：功率因数 1.00，应为 0.50"));
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith(QStringLiteral("出错\n（来样检查：读数与标准源设置不符")));
}

// Two units scanned one after the other, the second with the focus where the first run left
// it: two records, each with its own serial number; the first scanned again says so.
TEST_F(StationOnSimulatedUnit, TwoScansInARowGiveTwoRecordsAndARepeatSaysSo)
{
    window->activateWindow();
    auto scan = [&](const QString& serial) {
        QWidget* at = window->focusWidget() ? window->focusWidget() : window.get();
        QTest::keyClicks(at, serial);
        QTest::keyClick(at, Qt::Key_Return);
    };
    int done = 0;
    QObject::connect(window.get(), &StationWindow::finished, [&] { ++done; });
    for (const char* serial : {"SIM-SCAN-1", "SIM-SCAN-2"}) {
        line->model.setUnit(sim::DrawUnit(5));
        const int before = done;
        scan(serial);
        ASSERT_TRUE(WaitFor([&] { return done > before; }, kSequenceMs)) << serial;
        EXPECT_EQ(window->lastRecord()->unit.serial, serial);
        EXPECT_EQ(window->lastRecord()->verdict, Verdict::Pass) << window->lastRecord()->stopReason.toStdString();
    }
    for (const char* serial : {"SIM-SCAN-1", "SIM-SCAN-2"}) {
        QFile f(recordFile(QStringLiteral("%1_*.json").arg(serial).toUtf8().constData()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(f.readAll()).object()["serial"].toString(), serial);
    }
    const QString firstEnd = window->lastRecord()->finished.toString("yyyy-MM-dd");
    scan("SIM-SCAN-1");
    EXPECT_FALSE(window->running()) << "a repeated scan says so first";
    const QString said = Named<QLabel>(*window, "标定计划")->text();
    EXPECT_TRUE(said.contains(QStringLiteral("已于 %1 ").arg(firstEnd)) && said.contains("合格，第 2 次标定"))
        << said.toStdString();
}

// A records folder that cannot keep the journal: an error before a byte goes to the unit.
TEST_F(StationOnSimulatedUnit, AnUnwritableRecordsFolderIsAnErrorBeforeAnythingIsSent)
{
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("file/records"));
    Named<QLineEdit>(*window, "序列号")->setText("SIM-FOLDER");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs));
    EXPECT_EQ(window->lastRecord()->verdict, Verdict::Error);
    EXPECT_EQ(line->model.requestsSeen(), 0);
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith(QStringLiteral("出错")));
}

TEST_F(StationOnSimulatedUnit, StopDuringTheGainClearingLeavesWhatWasWritten)
{
    line->model.setUnit(sim::DrawUnit(1));
    int cleared = 0;
    tap = [&](const uint8_t* frame) {
        if (frame[1] == 0x31 && frame[2] == 0 && frame[3] >= 20 && frame[3] <= 34 && ++cleared == 5)
            QMetaObject::invokeMethod(window.get(), [this] { Named<QPushButton>(*window, "停止")->click(); },
                                      Qt::BlockingQueuedConnection);
    };
    Named<QLineEdit>(*window, "序列号")->setText("SIM-0001");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs));
    const Record& r = *window->lastRecord();
    EXPECT_EQ(r.stoppedStep, "clear_gains");
    EXPECT_EQ(r.steps.last().status, StepStatus::Stopped);
    EXPECT_EQ(r.verdict, Verdict::Incomplete);
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith(QStringLiteral("未完成")));
    // The fifth write, under way at the stop, went out whole; the sixth never did.
    EXPECT_EQ(r.steps.last().written.size(), 5);
    EXPECT_EQ(line->model.params_[24], 0);
    EXPECT_EQ(line->model.params_[25], sim::FactoryGain);
}

// A kill -9 at the fifth gain write leaves the journal as it stood then: taken at that moment
// and recovered in another folder, it gives the four writes before it; the run itself, ended
// normally, leaves no journal.
TEST_F(StationOnSimulatedUnit, JournalHoldsEveryWriteAsItGoesOutAndGoesWithTheRecord)
{
    line->model.setUnit(sim::DrawUnit(1));
    const QDir records(dir.filePath("records"));
    QTemporaryDir crashed;
    int cleared = 0;
    tap = [&](const uint8_t* frame) {
        if (frame[1] == 0x31 && frame[2] == 0 && frame[3] >= 20 && frame[3] <= 34 && ++cleared == 5) {
            const QStringList j = records.entryList({".kv3370-run-*"}, QDir::Files | QDir::Hidden);
            ASSERT_EQ(j.size(), 1);
            ASSERT_TRUE(QFile::copy(records.filePath(j[0]), QDir(crashed.path()).filePath(j[0])));
            QMetaObject::invokeMethod(window.get(), [this] { Named<QPushButton>(*window, "停止")->click(); },
                                      Qt::BlockingQueuedConnection);
        }
    };
    Named<QLineEdit>(*window, "序列号")->setText("SIM-0002");
    Named<QPushButton>(*window, "开始")->click();
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, kSequenceMs));
    EXPECT_TRUE(records.entryList({".kv3370-run-*"}, QDir::Files | QDir::Hidden).isEmpty());

    ASSERT_EQ(RecoverInterruptedRuns(crashed.path()).size(), 1);
    const QStringList json = QDir(crashed.path()).entryList({"*.json"});
    ASSERT_EQ(json.size(), 1);
    QFile f(QDir(crashed.path()).filePath(json[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject r = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(r["serial"].toString(), "SIM-0002");
    EXPECT_EQ(r["stopped_step"].toString(), "clear_gains");
    const QJsonArray written = r["written"].toArray();
    ASSERT_EQ(written.size(), 4);
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(written[n]["name"].toString(), "Gain");
        EXPECT_EQ(written[n]["register"].toInt(), 20 + n);
        EXPECT_EQ(written[n]["value"].toInt(), 0);
    }
}

// Every byte the simulator heard, in order, from the "RX" lines of its wire log.
QByteArray HeardBytes(const QString& wireLog)
{
    QFile f(wireLog);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray heard;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const qsizetype at = line.indexOf(" RX ");
        if (at >= 0)
            heard += QByteArray::fromHex(line.mid(at + 4));
    }
    return heard;
}

// Every request the trace shows the station sending, in order: a request row ends with its bytes.
QByteArray TracedStationRequests(const QString& trace)
{
    QFile f(trace);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray sent;
    for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
        if (line.contains(QStringLiteral("  发送  标定工作站  ")))
            sent += QByteArray::fromHex(line.section(QStringLiteral("  "), -1).toLatin1());
    return sent;
}

// The station window over the pseudo-terminal: kv3370-sim started with `args`, the test at
// its control channel, the station's clock the real one. Runs the factory sequence for one
// unit; the record and what the unit says it holds stay for the test to look at.
struct PtyRun {
    SimRun sim;
    std::optional<EnvVar> com1;
    std::optional<ControlClient> control;
    QTemporaryDir dir;
    std::optional<Record> record;
    QString verdictShown;
    QStringList said;

    explicit PtyRun(const QStringList& args) : sim(QStringList{"--link", "%D/com1", "--control", "%D/control"} + args)
    {
    }
    void run(const QString& serial, const char* accuracyClass = "0.2")
    {
        ASSERT_TRUE(sim.ready()) << sim.errorText().toStdString();
        com1.emplace("KV3370_COM1", sim.path("com1").toLocal8Bit());
        control.emplace(sim.path("control"));
        ASSERT_TRUE(control->connected());
        SerialLink link;
        link.SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
        CommandBench bench(link, 1, [] { return std::make_unique<QtSerialDevice>(); });
        StationWindow window(bench, ParsePlan(DefaultPlanJson()));
        Named<QLineEdit>(window, "记录文件夹")->setText(dir.filePath("records"));
        QComboBox* cls = Named<QComboBox>(window, "准确度等级");
        cls->setCurrentIndex(cls->findText(accuracyClass));
        Named<QLineEdit>(window, "序列号")->setText(serial);
        window.show();
        QObject::connect(&window, &StationWindow::promptShown, &window,
                         [&](PromptKind kind, const QString&, const SourceSetting& s, int channel) {
                             std::string answer = "ok";
                             if (kind == PromptKind::Source)
                                 answer = control->ask(QStringLiteral("source all voltage %1 current %2 pf %3")
                                                           .arg(s.voltage).arg(s.current).arg(s.powerFactor)
                                                           .toStdString());
                             if (kind == PromptKind::Reset)
                                 answer = control->ask("reset");
                             if (kind == PromptKind::Voltmeter) {
                                 answer = control->ask("voltmeter " + std::to_string(channel));
                                 Named<QLineEdit>(window, "输出电压")->setText(QString::fromStdString(answer));
                             }
                             said << QString::fromStdString(answer);
                             QTimer::singleShot(0, &window, [&] { Named<QPushButton>(window, "继续")->click(); });
                         });
        Named<QPushButton>(window, "开始")->click();
        ASSERT_TRUE(WaitFor([&] { return window.lastRecord().has_value(); }, 600000));
        record = window.lastRecord();
        verdictShown = Named<QLabel>(window, "结论")->text();
    }
    QJsonObject recordJson(const QString& serial) const
    {
        return kv::test::RecordJsonOf(dir.filePath("records"), serial);
    }
};

// A unit drawn from a seed; it settles in 50 ms. The wire monitor's trace, attached as the
// tool attaches it, holds every request the simulator heard.
TEST(StationOnSimulator, UnitWithErrorsFailsAsFoundAndPassesAsLeftOverThePseudoTerminal)
{
    PtyRun pty({"--unit", "17", "--settle", "0.05", "--log", "%D/wire.log"});
    monitor::MonitorOptions watch;
    watch.traceFile = pty.sim.path("trace");
    QString traceError;
    std::unique_ptr<monitor::WireMonitor> monitor = monitor::Attach(watch, traceError);
    ASSERT_TRUE(monitor) << traceError.toStdString();
    ASSERT_NO_FATAL_FAILURE(pty.run("PTY-17"));
    const Record& r = *pty.record;
    EXPECT_TRUE(r.stoppedStep.isEmpty()) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
    EXPECT_EQ(r.asFoundPass, false);
    EXPECT_EQ(r.asLeftPass, true);
    EXPECT_EQ(r.verdict, Verdict::Pass);
    EXPECT_FALSE(pty.said.filter("error").size()) << pty.said.join(' ').toStdString();
    EXPECT_EQ(pty.verdictShown, "合格");
    const QJsonObject j = pty.recordJson("PTY-17");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    // The unit's own account of what it holds agrees with the record.
    const QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(pty.control->ask("state"))).object();
    const QJsonArray gains = state["gains"].toArray();
    for (int c = 0; c < 15; ++c)
        EXPECT_EQ(j["left_with"]["gains"][QString::number(20 + c)].toInt(-1), gains[c].toInt()) << c;
    const QJsonArray codes = state["codes"].toArray();
    EXPECT_EQ(j["left_with"]["analog_codes"]["1"].toInt(), codes[0].toInt());
    EXPECT_EQ(j["left_with"]["analog_codes"]["2"].toInt(), codes[1].toInt());
    monitor.reset();
    const QByteArray heard = HeardBytes(pty.sim.path("wire.log"));
    EXPECT_GT(heard.size(), 8 * 100);
    EXPECT_EQ(TracedStationRequests(pty.sim.path("trace")).toHex(' ').toStdString(), heard.toHex(' ').toStdString());
}

// A source that takes its time to settle (0.3 s time constant) on lines slower and far
// faster than it, from a transducer that refreshes at every read or twice a second: the
// station calibrates on settled readings only, so the unit is left true.
struct LineCase {
    const char* name;
    int baud;
    bool paced;
    int refreshMs;
};

class StationSettlesOnSimulator : public ::testing::TestWithParam<LineCase> {};

// The last `n` lines of a text file, for a failure's message.
std::string LastLines(const QString& path, int n)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "(" + path.toStdString() + ": " + f.errorString().toStdString() + ")";
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    return lines.mid(std::max<qsizetype>(0, lines.size() - n)).join('\n').toStdString();
}

TEST_P(StationSettlesOnSimulator, TheFactorySequenceLeavesTheUnitWithinAQuarterOfItsClass)
{
    const LineCase& c = GetParam();
    QStringList args{"--unit", "17", "--settle", "0.3", "--baud", QString::number(c.baud), "--log", "%D/wire.log"};
    if (c.paced)
        args << "--pace";
    if (c.refreshMs > 0)
        args << "--refresh" << QString::number(c.refreshMs);
    PtyRun pty(args);
    // Both ends of the line, shown when the run did not end well.
    monitor::MonitorOptions watch;
    watch.traceFile = pty.sim.path("trace");
    QString traceError;
    std::unique_ptr<monitor::WireMonitor> monitor = monitor::Attach(watch, traceError);
    ASSERT_TRUE(monitor) << traceError.toStdString();
    ASSERT_NO_FATAL_FAILURE(pty.run("SETTLE-17"));
    monitor.reset();
    const Record& r = *pty.record;
    EXPECT_TRUE(r.stoppedStep.isEmpty()) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString()
                                         << "\nthe simulator's wire log ends:\n" << LastLines(pty.sim.path("wire.log"), 12)
                                         << "\nthe tool's trace ends:\n" << LastLines(pty.sim.path("trace"), 12);
    EXPECT_EQ(r.asLeftPass, true);
    EXPECT_EQ(r.verdict, Verdict::Pass);
    ASSERT_EQ(r.asLeft.size(), 2);
    for (const PointResult& p : r.asLeft) {
        for (const QuantityRow& q : p.rows) {
            if (q.judged()) {
                EXPECT_LE(std::fabs(q.errorPercent), 0.05) << p.name.toStdString() << " " << q.name.toStdString();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationSettlesOnSimulator,
    ::testing::Values(LineCase{"Unpaced9600", 9600, false, 0}, LineCase{"Unpaced115200", 115200, false, 0},
                      LineCase{"Paced9600", 9600, true, 0}, LineCase{"Paced115200", 115200, true, 0},
                      LineCase{"Unpaced9600Refresh500", 9600, false, 500},
                      LineCase{"Unpaced115200Refresh500", 115200, false, 500},
                      LineCase{"Paced9600Refresh500", 9600, true, 500},
                      LineCase{"Paced115200Refresh500", 115200, true, 500}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kv::station::test
