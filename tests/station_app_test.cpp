// --station: the calibration station beside the main window, on the main window's port.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include "app/command_line.h"
#include "console/main.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "tests/fixtures.h"
#include "tests/station_support.h"

namespace kv::station::test {
namespace {

// Checks that command-line options decide whether a station window opens next to the main one,
// which plan and bench files it gets, and how its run takes over the serial port. Parse() turns
// arguments into StartOptions and OpenWindows() builds the windows from them; the station is then
// found as a child of the returned form and driven through widgets looked up by name. The tests
// touch process-wide state, so MainForm is cleared before its form is destroyed, and changed
// settings and environment variables are put back.
StartOptions Parse(const QStringList& args)
{
    return ParseCommandLine(QStringList{"kv3370"} + args);
}

TEST(StationCommandLine, StationOnlyWhenChosenAndThePlanImpliesIt)
{
    EXPECT_FALSE(Parse({}).station);
    EXPECT_TRUE(Parse({"--station"}).station);
    const StartOptions plan = Parse({"--station-plan", "/srv/plans/kv.json"});
    EXPECT_TRUE(plan.station);
    EXPECT_EQ(plan.stationPlan, "/srv/plans/kv.json");
    // Here the option has no value at all; the empty string below is a value but names no file.
    // Both are refused.
    EXPECT_EQ(Parse({"--station-plan"}).action, StartOptions::Action::Refuse);
    const StartOptions empty = Parse({"--station-plan", ""});
    EXPECT_EQ(empty.action, StartOptions::Action::Refuse);
    EXPECT_TRUE(empty.text.startsWith("kv3370: --station-plan wants a file name.")) << empty.text.toStdString();
    const QString help = Parse({"--help"}).text;
    // The trailing space matters: without it the --station-plan entry alone would satisfy the
    // check.
    EXPECT_TRUE(help.contains("--station ")) << help.toStdString();
    EXPECT_TRUE(help.contains("--station-plan <FILE>"));
}

TEST(StationCommandLine, OpensBesideTheMainWindowWithItsRatedValues)
{
    // The plain start is the control: it must leave no StationWindow under the form, so the
    // pointer is null and the checks on it are skipped.
    for (const bool chosen : {false, true}) {
        const std::unique_ptr<TMainForm> form = OpenWindows(Parse(chosen ? QStringList{"--station"} : QStringList{}));
        auto* station = form->findChild<StationWindow*>();
        EXPECT_EQ(station != nullptr, chosen);
        if (station) {
            EXPECT_TRUE(station->isVisible());
            EXPECT_EQ(station->windowTitle(), "标定工作站");
            EXPECT_EQ(Named<QLineEdit>(*station, "额定电压")->text(), "220");
            EXPECT_EQ(Named<QLineEdit>(*station, "额定电流")->text(), "10");
            EXPECT_TRUE(Named<QPushButton>(*station, "开始")->isEnabled());
        }
        MainForm = nullptr;
    }
}

// The plan is well-formed JSON, but its step name is not accepted. The window still opens, with
// the start button disabled and the file named in the plan label, whereas a bad file given to
// --bench is refused while parsing.
TEST(StationCommandLine, BadPlanFileKeepsTheStationFromStarting)
{
    QTemporaryDir dir;
    QFile f(dir.filePath("plan.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\n  \"steps\": [\n    { \"step\": \"vipx\" }\n  ]\n}\n");
    f.close();
    const std::unique_ptr<TMainForm> form = OpenWindows(Parse({"--station-plan", f.fileName()}));
    auto* station = form->findChild<StationWindow*>();
    ASSERT_TRUE(station);
    EXPECT_FALSE(Named<QPushButton>(*station, "开始")->isEnabled());
    EXPECT_TRUE(Named<QLabel>(*station, "标定计划")->text().contains(f.fileName())) << "the file is named";
    MainForm = nullptr;
}

// Returns the path of the written file. QFile's destructor closes and flushes it on return;
// EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return f.fileName();
}

const char* const kBenchWithAMistake = "{\n  \"source\": { \"connection\": \"tcp://127.0.0.1\" },\n"
                                       "  \"voltmeter\": { \"connection\": \"tcp://127.0.0.1:5026\",\n"
                                       "                 \"wirng\": \"switched\" }\n}\n";

// --bench implies the station and is refused, with the line of its mistake, before any window.
TEST(StationCommandLine, BenchFileImpliesTheStationAndAMistakeIsRefusedWithItsLine)
{
    QTemporaryDir dir;
    EXPECT_TRUE(Parse({}).bench.isEmpty());
    const StartOptions good = Parse({"--bench", QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json")});
    EXPECT_EQ(good.action, StartOptions::Action::Run) << good.text.toStdString();
    EXPECT_TRUE(good.station);
    EXPECT_EQ(good.bench, QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));

    const QString bad = WriteFile(dir, "bench.json", kBenchWithAMistake);
    const StartOptions refused = Parse({"--bench", bad});
    EXPECT_EQ(refused.action, StartOptions::Action::Refuse);
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_EQ(refused.text, QStringLiteral("kv3370: 测试台文件 %1 第 4 行：未知的字段 \"wirng\"\n").arg(bad));
    const StartOptions missing = Parse({"--bench", dir.filePath("none.json")});
    EXPECT_EQ(missing.action, StartOptions::Action::Refuse);
    EXPECT_TRUE(missing.text.contains(dir.filePath("none.json"))) << missing.text.toStdString();
    EXPECT_TRUE(Parse({"--bench", ""}).text.startsWith("kv3370: --bench wants a file name."));
    EXPECT_TRUE(Parse({"--help"}).text.contains("--bench <FILE>"));
}

// The command line's bench holds for the session and leaves the remembered one alone; the
// settings' bench file is read at "开始", and a mistake there keeps the run from starting.
TEST(StationCommandLine, BenchFileFromTheCommandLineOrTheSettings)
{
    QTemporaryDir dir;
    // Points the first port at a path that does not exist, so a run started here finds no device
    // on it.
    const kv::test::EnvVar com1("KV3370_COM1", "/nonexistent/kv3370-station-test");
    StationSettings remembered = LoadStationSettings();
    // The settings as found, written back at the end so the bench paths saved here do not outlive
    // the test.
    const StationSettings fresh = remembered;
    remembered.benchFile = "/srv/benches/line2.json";
    SaveStationSettings(remembered);
    {
        const QString sim = QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json");
        const std::unique_ptr<TMainForm> form = OpenWindows(Parse({"--bench", sim}));
        auto* station = form->findChild<StationWindow*>();
        ASSERT_TRUE(station);
        QLineEdit* field = Named<QLineEdit>(*station, "测试台文件");
        EXPECT_EQ(field->text(), sim);
        EXPECT_TRUE(field->isReadOnly());
        Named<QLineEdit>(*station, "序列号")->setText("KV-B1");
        Named<QLineEdit>(*station, "记录文件夹")->setText(dir.filePath("records"));
        Named<QPushButton>(*station, "开始")->click();
        // The shipped bench's instruments are asked who they are at "开始": unreachable here
        // (or, with a simulator on its ports, new to the station's equipment list).
        EXPECT_FALSE(station->running());
        const QString said = Named<QLabel>(*station, "标定计划")->text();
        EXPECT_TRUE(said.contains("标准源（127.0.0.1:5025）") || said.contains("KV3370-SIM SOURCE")) << said.toStdString();
        // The bench from the command line was used by the click above, yet the stored path must be
        // unchanged.
        EXPECT_EQ(LoadStationSettings().benchFile, "/srv/benches/line2.json");
        MainForm = nullptr;
    }
    {
        // Now the broken bench is the remembered one. Plain --station does not refuse it, so the
        // window opens and the error appears after the click.
        remembered.benchFile = WriteFile(dir, "bench.json", kBenchWithAMistake);
        SaveStationSettings(remembered);
        const std::unique_ptr<TMainForm> form = OpenWindows(Parse({"--station"}));
        auto* station = form->findChild<StationWindow*>();
        ASSERT_TRUE(station);
        EXPECT_EQ(Named<QLineEdit>(*station, "测试台文件")->text(), remembered.benchFile);
        Named<QLineEdit>(*station, "序列号")->setText("KV-B2");
        Named<QPushButton>(*station, "开始")->click();
        EXPECT_FALSE(station->running());
        EXPECT_TRUE(Named<QLabel>(*station, "标定计划")->text().contains("第 4 行：未知的字段"))
            << Named<QLabel>(*station, "标定计划")->text().toStdString();
        MainForm = nullptr;
    }
    SaveStationSettings(fresh);
}

// A port the main window holds is handed over to the station's run: closed there first.
TEST(StationCommandLine, RunTakesTheMainWindowsPortAndSaysWhenNothingAnswers)
{
    // Kept to restore at the end: a null value means the variable was unset, which differs from
    // set but empty.
    const QByteArray was = qgetenv("KV3370_COM2");
    qputenv("KV3370_COM2", "/nonexistent/kv3370-station-test");
    QTemporaryDir dir;
    {
        const std::unique_ptr<TMainForm> form = OpenWindows(Parse({"--station"}));
        auto* station = form->findChild<StationWindow*>();
        ASSERT_TRUE(station);
        // Index 1 is the second port, the one KV3370_COM2 redirects. Setting PortOpen by hand
        // makes the form claim the port without opening a device.
        form->Portnum->setCurrentIndex(1);
        form->PortOpen = true;
        Named<QLineEdit>(*station, "记录文件夹")->setText(dir.filePath("records"));
        Named<QLineEdit>(*station, "序列号")->setText("APP-1");
        Named<QPushButton>(*station, "开始")->click();
        EXPECT_FALSE(form->PortOpen) << "the console let the port go";
        // The run goes on after click() returns, so its record is waited for, up to a minute; the
        // assertion guards the dereferences below.
        ASSERT_TRUE(WaitFor([&] { return station->lastRecord().has_value(); }, 60000));
        EXPECT_EQ(station->lastRecord()->stoppedStep, "connect");
        EXPECT_EQ(station->lastRecord()->stopReason, "寻找通讯失败");
        MainForm = nullptr;
    }
    // Record names start with the serial number; one run, even one that stops at connecting, must
    // leave exactly one JSON file.
    const QStringList json = QDir(dir.filePath("records")).entryList({"APP-1_*.json"});
    EXPECT_EQ(json.size(), 1);
    if (was.isNull())
        qunsetenv("KV3370_COM2");
    else
        qputenv("KV3370_COM2", was);
}

} // namespace
} // namespace kv::station::test
