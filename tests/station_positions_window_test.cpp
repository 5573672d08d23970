// The positions of a pass of several units: their settings, and the station window that runs
// them side by side.

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QSqlDatabase>
#include <QSqlQuery>

#include "app/production_start.h"
#include "app/station_start.h"
#include "link/qt_serial_device.h"
#include "station/command_bench.h"
#include "station/positions.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "tests/record_files.h"
#include "tests/sim_bench.h"
#include "tests/sim_equipment.h"
#include "tests/station_support.h"

namespace kv::station::test {
namespace {

using instruments::PositionPort;
using kv::test::ControlClient;
using kv::test::SimRun;

// Puts the remembered settings back however the test ends.
struct KeptSettings {
    StationSettings kept = LoadStationSettings();
    ~KeptSettings()
    {
        QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).remove("positions");
        SaveStationSettings(kept);
    }
};

// The factory plan with readings that settle in half a second.
QByteArray QuickPlan()
{
    QJsonObject plan = QJsonDocument::fromJson(DefaultPlanJson()).object();
    plan["stability"] = QJsonObject{{"readings", 3}, {"min_s", 0.5}, {"limit_s", 30}};
    return QJsonDocument(plan).toJson();
}

// kv3370-sim --units 4 and the station window showing four positions, one on each unit's
// pseudo-terminal: by the settings with the readings typed, or by a bench file's "positions"
// hands-free on the simulator's instruments.
struct FourPositions {
    enum Mode { Typed, HandsFree };
    Mode mode;
    std::optional<SimRun> sim;
    int base = 0;
    std::optional<ControlClient> control;
    KeptSettings keep;
    QTemporaryDir dir;
    SerialLink unusedLink;
    std::optional<CommandBench> unusedBench;
    std::unique_ptr<StationWindow> window;
    QStringList prompts; // as the technician saw them
    std::function<void()> during; // the test's look at the window while the pass runs

    FourPositions(Mode m, const QStringList& args) : mode(m)
    {
        // Several engineers' tests share the machine: a base port of its own, tried until free.
        std::mt19937 rng(std::random_device{}());
        for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
            base = 20000 + int(rng() % 40000);
            QStringList all{"--units", "4", "--link", "%D/com", "--control", "%D/control", "--settle", "0.05",
                            "--log", "%D/wire.log"};
            if (mode == HandsFree)
                all << "--instruments" << QString::number(base);
            sim.emplace(all + args);
        }
        EXPECT_TRUE(sim->ready()) << sim->errorText().toStdString();
        control.emplace(sim->path("control"));
        QList<PositionPort> ports;
        for (int k = 1; k <= 4; ++k)
            ports << PositionPort{sim->path(QStringLiteral("com%1").arg(k)), std::nullopt};
        StationSettings s = keep.kept;
        s.benchFile.clear();
        s.positionCount = mode == Typed ? 4 : 1;
        s.positions = mode == Typed ? ports : QList<PositionPort>{{"COM1", std::nullopt}};
        // The simulated instruments as completed reference equipment, for the hands-free pass.
        s.equipment = kv::test::SimEquipment();
        s.chosenEquipment.clear();
        SaveStationSettings(s);
        QString benchFile;
        if (mode == HandsFree) {
            QFile f(QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            QByteArray text = f.readAll();
            for (int k = 0; k < 4; ++k)
                text.replace(QByteArray::number(5025 + k), QByteArray::number(base + k));
            QJsonObject bench = QJsonDocument::fromJson(text).object();
            QJsonArray positions;
            for (const PositionPort& p : ports)
                positions << QJsonObject{{"port", p.port}};
            bench["positions"] = positions;
            QFile out(dir.filePath("bench.json"));
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(QJsonDocument(bench).toJson());
            benchFile = out.fileName();
        }
        unusedLink.SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
        unusedBench.emplace(unusedLink, 1, [] { return std::make_unique<QtSerialDevice>(); });
        window = std::make_unique<StationWindow>(*unusedBench, ParsePlan(QuickPlan()));
        window->setPositionBench(kv::PositionBench);
        window->setToolVersion("test");
        ConnectStationToDatabase(*window, "sqlite:" + database(), QuickPlan());
        if (!benchFile.isEmpty())
            window->setBenchFile(benchFile);
        Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("records"));
        QComboBox* cls = Named<QComboBox>(*window, "准确度等级");
        cls->setCurrentIndex(cls->findText("0.2"));
        window->show();
        QApplication::setActiveWindow(window.get());
        // The technician at the one source and each unit's outputs.
        QObject::connect(window.get(), &StationWindow::promptShown, window.get(),
                         [this](PromptKind kind, const QString& text, const SourceSetting& s, int channel) {
                             prompts << text;
                             if (kind == PromptKind::Source)
                                 control->ask(QStringLiteral("source all voltage %1 current %2 pf %3")
                                                  .arg(s.voltage).arg(s.current).arg(s.powerFactor)
                                                  .toStdString());
                             if (kind == PromptKind::Reset)
                                 control->ask("reset");
                             if (kind == PromptKind::Voltmeter) {
                                 static const QRegularExpression lead(QStringLiteral("^表位(\\d+)："));
                                 const QString position = lead.match(text).captured(1);
                                 const std::string v = control->ask("unit " + position.toStdString() + " voltmeter "
                                                                    + std::to_string(channel));
                                 // Typed as the technician types it, with the system's decimal sign.
                                 Named<QLineEdit>(*window, "输出电压")
                                     ->setText(QString::fromStdString(v).replace('.', QLocale().decimalPoint()));
                             }
                             QTimer::singleShot(0, window.get(), [this] { Named<QPushButton>(*window, "继续")->click(); });
                         });
    }
    QLineEdit* serialField(int position)
    {
        return Named<QLineEdit>(*window, QStringLiteral("表位%1序列号").arg(position));
    }
    // Scans as a scanner types them: into whatever has the focus, each with its Enter.
    void scan(const QStringList& serials)
    {
        for (const QString& s : serials) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_TRUE(focus);
            QTest::keyClicks(focus, s);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        }
    }
    void run()
    {
        Named<QPushButton>(*window, "开始")->click();
        ASSERT_TRUE(window->running()) << Named<QLabel>(*window, "标定计划")->text().toStdString();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, window.get(), [this] {
            if (during && window->running())
                during();
        });
        watch.start(5);
        ASSERT_TRUE(WaitFor([&] { return !window->running(); }, 600000));
    }
    QJsonObject recordJson(const QString& serial) const
    {
        return kv::test::RecordJsonOf(dir.filePath("records"), serial);
    }
    QString shown(const QString& name) { return Named<QLabel>(*window, name)->text(); }
    QString database() const { return dir.filePath("production.sqlite"); }
    // The production database's runs: serial number and position.
    QMap<QString, QVariant> positionsInDatabase() const
    {
        QMap<QString, QVariant> rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "positions-test");
            db.setDatabaseName(database());
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec("SELECT u.serial, r.position FROM runs r JOIN units u ON u.id = r.unit_id"));
            while (q.next())
                rows.insert(q.value(0).toString(), q.value(1));
        }
        QSqlDatabase::removeDatabase("positions-test");
        return rows;
    }
};

} // namespace

// Four units scanned one after another and calibrated in one pass, readings typed or taken by
// the instruments: each passes as left with a record of its own naming its position.
TEST(StationPositionsWindow, FourUnitsScannedInTurnPassWithARecordEach)
{
    for (const FourPositions::Mode mode : {FourPositions::Typed, FourPositions::HandsFree}) {
        SCOPED_TRACE(mode == FourPositions::Typed ? "typed" : "hands-free");
        FourPositions bench(mode, {"--unit", "31"});
        ASSERT_EQ(bench.window->positionCount(), 4);
        // Consecutive scans fill the fields in order, each Enter moving on; a serial scanned
        // twice is refused and says where it is.
        ASSERT_EQ(QApplication::focusWidget(), bench.serialField(1));
        ASSERT_NO_FATAL_FAILURE(bench.scan({"P-1", "P-2", "P-2"}));
        EXPECT_TRUE(bench.shown("标定计划").contains(QStringLiteral("序列号 P-2 已在表位2")))
            << bench.shown("标定计划").toStdString();
        EXPECT_EQ(QApplication::focusWidget(), bench.serialField(3));
        ASSERT_NO_FATAL_FAILURE(bench.scan({"P-3", "P-4"}));
        for (int k = 1; k <= 4; ++k)
            EXPECT_EQ(bench.serialField(k)->text(), QStringLiteral("P-%1").arg(k));
        EXPECT_EQ(QApplication::focusWidget(), Named<QPushButton>(*bench.window, "开始"));

        ASSERT_NO_FATAL_FAILURE(bench.run());
        const QList<Record>& records = bench.window->lastRecords();
        ASSERT_EQ(records.size(), 4);
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            const Record& r = records[k - 1];
            EXPECT_EQ(r.verdict, Verdict::Pass) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
            EXPECT_EQ(r.asFoundPass, false);
            EXPECT_EQ(r.unit.serial, QStringLiteral("P-%1").arg(k));
            EXPECT_EQ(r.unit.position, k);
            EXPECT_EQ(bench.recordJson(r.unit.serial)["position"].toInt(), k);
            EXPECT_TRUE(bench.shown(QStringLiteral("表位%1结论").arg(k)).startsWith(QStringLiteral("合格")));
            // Back for the next pass: the fields empty, the first one focused.
            EXPECT_EQ(bench.serialField(k)->text(), "");
        }
        EXPECT_EQ(QApplication::focusWidget(), bench.serialField(1));
        // Each unit's row in the production database names its position.
        const QMap<QString, QVariant> rows = bench.positionsInDatabase();
        EXPECT_EQ(rows.keys(), (QStringList{"P-1", "P-2", "P-3", "P-4"}));
        for (int k = 1; k <= 4; ++k)
            EXPECT_EQ(rows.value(QStringLiteral("P-%1").arg(k)).toInt(), k);
        // The source settings and the reset were asked once for all, the readings per position.
        QStringList readings = bench.prompts.filter(QStringLiteral("输出电压"));
        if (mode == FourPositions::HandsFree) {
            EXPECT_TRUE(bench.prompts.isEmpty()) << bench.prompts.join(" | ").toStdString();
        } else {
            EXPECT_EQ(bench.prompts.size() - readings.size(), 9) << bench.prompts.join(" | ").toStdString();
            for (const QString& p : bench.prompts)
                EXPECT_EQ(p.startsWith(QStringLiteral("表位")), readings.contains(p)) << p.toStdString();
            for (int k = 1; k <= 4; ++k)
                EXPECT_FALSE(readings.filter(QRegularExpression(QStringLiteral("^表位%1：").arg(k))).isEmpty()) << k;
        }
    }
}

// One unit silent, one beyond what may be adjusted, one stopped with its own "停止": each ends
// on its own with its own record while the first passes.
TEST(StationPositionsWindow, ASilentAnOutOfRangeAndAStoppedUnitEndAloneWhileTheOtherPasses)
{
    for (const FourPositions::Mode mode : {FourPositions::Typed, FourPositions::HandsFree}) {
        SCOPED_TRACE(mode == FourPositions::Typed ? "typed" : "hands-free");
        QTemporaryDir errors;
        QStringList args;
        for (const char* e : {"sensitivity 3 -1.8\nphase A 0.7\n", "sensitivity 3 1.2\n", "sensitivity 0 40\n",
                              "output 2 2.5\nsensitivity 5 -1\n"}) {
            QFile f(errors.filePath(QStringLiteral("unit%1").arg(args.size() / 2 + 1)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(e);
            args << "--unit-errors" << f.fileName();
        }
        FourPositions bench(mode, args);
        ASSERT_EQ(bench.control->ask("unit 2 fault silent"), "ok");
        ASSERT_NO_FATAL_FAILURE(bench.scan({"F-1", "F-2", "F-3", "F-4"}));
        // Position 4 stopped once its unit is being calibrated, the others going on.
        QPushButton* stop4 = Named<QPushButton>(*bench.window, "表位4停止");
        bool stopped = false;
        bench.during = [&] {
            if (!stopped && bench.shown("表位4步骤").count(QStringLiteral("✓")) >= 3) {
                stopped = true;
                ASSERT_TRUE(stop4->isEnabled());
                stop4->click();
            }
        };
        ASSERT_NO_FATAL_FAILURE(bench.run());
        ASSERT_TRUE(stopped);
        const QList<Record>& r = bench.window->lastRecords();
        ASSERT_EQ(r.size(), 4);
        EXPECT_EQ(r[0].verdict, Verdict::Pass) << r[0].stoppedStep.toStdString() << ": " << r[0].stopReason.toStdString();
        EXPECT_EQ(r[1].verdict, Verdict::Error);
        EXPECT_EQ(r[1].stoppedStep, "connect");
        EXPECT_EQ(r[2].verdict, Verdict::Fail);
        EXPECT_EQ(r[2].stoppedStep, "vipc");
        EXPECT_TRUE(r[2].stopReason.startsWith(QStringLiteral("超出调整范围：A相电压增益"))) << r[2].stopReason.toStdString();
        EXPECT_EQ(r[3].verdict, Verdict::Incomplete);
        EXPECT_EQ(r[3].stopReason, StoppedByOperatorText());
        const char* verdicts[] = {"合格", "出错", "不合格", "未完成"};
        for (int k = 1; k <= 4; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(r[k - 1].unit.position, k);
            EXPECT_TRUE(bench.shown(QStringLiteral("表位%1结论").arg(k)).startsWith(QString::fromUtf8(verdicts[k - 1])))
                << bench.shown(QStringLiteral("表位%1结论").arg(k)).toStdString();
            EXPECT_EQ(bench.recordJson(QStringLiteral("F-%1").arg(k))["position"].toInt(), k);
        }
        // The unit out of range holds the gains its record says were written (cleared), not
        // the one refused.
        QMap<int, int> written;
        for (const StepRecord& st : r[2].steps)
            for (const Written& w : st.written)
                if (w.name == "Gain")
                    written[w.reg] = w.value;
        const QJsonObject three = QJsonDocument::fromJson(QByteArray::fromStdString(bench.control->ask("unit 3 state"))).object();
        QList<int> held;
        for (const QJsonValue& g : three["gains"].toArray())
            held << g.toInt();
        EXPECT_FALSE(written.isEmpty());
        EXPECT_EQ(held, written.values());
    }
}

TEST(StationPositionSettings, RememberedWithTheirPortsAndAddresses)
{
    KeptSettings keep;
    EXPECT_EQ(LoadStationSettings().positionCount, 1);
    StationSettings s = keep.kept;
    s.positionCount = 3;
    s.positions = {{"COM1", std::nullopt}, {"/dev/ttyUSB4", 7}, {"COM12", std::nullopt}};
    SaveStationSettings(s);
    const StationSettings back = LoadStationSettings();
    EXPECT_EQ(back.positionCount, 3);
    EXPECT_EQ(back.positions, s.positions);
    EXPECT_EQ(back.positionsProblem, "");
    // More positions than were remembered: the new ones on COMk, found by the search.
    QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).setValue("positions/count", 5);
    const StationSettings more = LoadStationSettings();
    ASSERT_EQ(more.positions.size(), 5);
    EXPECT_EQ(more.positions[3], (PositionPort{"COM4", std::nullopt}));
    EXPECT_EQ(more.positions[4], (PositionPort{"COM5", std::nullopt}));
}

// A remembered value that is none is refused with what was wrong, and a sound one taken instead.
TEST(StationPositionSettings, AValueThatIsNoneRefusedWithWhy)
{
    KeptSettings keep;
    struct Case {
        const char* count;
        const char* address;
        int positions;
        const char* problem;
    };
    const Case cases[] = {
        {"17", "search", 1, "设置中的表位数“17”无效（须是 1 到 16），按 1 个表位"},
        {"0", "search", 1, "设置中的表位数“0”无效（须是 1 到 16），按 1 个表位"},
        {"four", "search", 1, "设置中的表位数“four”无效（须是 1 到 16），按 1 个表位"},
        {"2", "256", 2, "设置中表位1的站地址“256”无效（须是 1 到 255），按搜索"},
        {"2", "3a", 2, "设置中表位1的站地址“3a”无效（须是 1 到 255），按搜索"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count + std::string(" ") + c.address);
        {
            QSettings s(QStringLiteral("kv3370"), QStringLiteral("station"));
            s.setValue("positions/count", QString::fromLatin1(c.count));
            s.beginWriteArray("positions/ports", 1);
            s.setArrayIndex(0);
            s.setValue("port", "COM2");
            s.setValue("address", QString::fromLatin1(c.address));
            s.endArray();
        }
        const StationSettings loaded = LoadStationSettings();
        EXPECT_EQ(loaded.positionCount, c.positions);
        ASSERT_EQ(loaded.positions.size(), c.positions);
        EXPECT_EQ(loaded.positions[0], (PositionPort{"COM2", std::nullopt}));
        EXPECT_EQ(loaded.positionsProblem.toStdString(), c.problem);
    }
}

TEST(StationPositionSettings, PortsAndAddressesCheckedBeforeAPass)
{
    struct Case {
        QList<PositionPort> positions;
        const char* problem;
    };
    const Case cases[] = {
        {{{"COM1", std::nullopt}, {"/dev/ttyUSB0", 3}}, ""},
        {{{"COM1", std::nullopt}, {"ttyUSB0", 3}}, "表位2：端口 \"ttyUSB0\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）"},
        {{{"COM0", std::nullopt}}, "表位1：端口 \"COM0\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）"},
        {{{"COM1", std::nullopt}, {"COM2", 0}}, "表位2：站地址须在 1 到 255 之间"},
        {{{"COM1", std::nullopt}, {"COM2", 1}, {"COM1", 2}}, "表位3：端口 COM1 已用于表位1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PositionsProblem(c.positions).toStdString(), c.problem);
}

} // namespace kv::station::test
