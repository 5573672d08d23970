/*
 * Checks how arguments and environment variables become StartOptions, and what the program then
 * does with them. Many tests are plain calls through parse(), whose result goes on to
 * ApplyStartOptions, which sets the link switches and port names, or to OpenWindows, which builds
 * and shows the forms. Others feed hand-made events to the notice writers, or start the real
 * program as a child process and judge it by its output and exit code. The link switches,
 * MainForm, the application title and the installed translator are shared by the whole test
 * process, so a test that depends on one sets it first or puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <algorithm>
#include <csignal>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QTranslator>

#include "app/command_line.h"
#include "app/platform_start.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "console/main.h"
#include "formlib/placement.h"
#include "link/port_names.h"
#include "link/serial_link.h"
#include "tests/fixtures.h"

using namespace kv;
using Action = StartOptions::Action;

namespace {

StartOptions parse(QStringList args)
{
    // ParseCommandLine takes the list as argv gives it, program path first. Without this entry the
    // first option under test would stand in the program's place.
    args.prepend(QStringLiteral("/usr/bin/kv3370"));
    return ParseCommandLine(args);
}

} // namespace

TEST(CommandLine, PlainStartChoosesNothing)
{
    // A test run may itself have KV3370_QUICK set, which would make o.quick true without any
    // option.
    const test::EnvVar quick("KV3370_QUICK");
    const StartOptions o = parse({});
    EXPECT_EQ(o.action, Action::Run);
    EXPECT_FALSE(o.calibration);
    EXPECT_FALSE(o.quick);
    EXPECT_TRUE(o.ports.empty());
}

TEST(CommandLine, OptionsAndRepeatedPorts)
{
    const test::EnvVar quick("KV3370_QUICK");
    // Both spellings are covered: the value as the next argument, and joined by '='. In
    // "--port=com4=/dev/pts/7" the first '=' ends the option name and the second divides port from
    // device. Lower-case "com4" counts as COM4.
    const StartOptions o = parse({"--calibration", "--quick", "--port", "COM1=/dev/ttyUSB0", "--port=com4=/dev/pts/7",
                                  "--port", "COM1=/dev/ttyUSB1"});
    EXPECT_EQ(o.action, Action::Run);
    EXPECT_TRUE(o.calibration);
    EXPECT_TRUE(o.quick);
    // The last word for a port holds, as a later assignment of the variable would.
    EXPECT_EQ(o.ports, (std::map<int, QString>{{1, "/dev/ttyUSB1"}, {4, "/dev/pts/7"}}));
}

TEST(CommandLine, QtsOwnOptionsAreLeftToQt)
{
    // "-style" takes a value and "-reverse" takes none. "Fusion" must go with its option: left
    // over as a plain word it would be refused, as "COM1" is in the table of refusals.
    for (const QStringList& args : {QStringList{"-platform", "offscreen"}, QStringList{"-style", "Fusion", "-reverse"},
                                    QStringList{"--platform=xcb", "--calibration"}}) {
        const StartOptions o = parse(args);
        EXPECT_EQ(o.action, Action::Run) << args.join(' ').toStdString() << "\n" << o.text.toStdString();
    }
    // The options are accepted but not listed in the program's own help.
    EXPECT_FALSE(parse({"--help"}).text.contains("platform"));
}

TEST(CommandLine, QuickFromTheEnvironment)
{
    test::EnvVar quick("KV3370_QUICK", "1");
    EXPECT_TRUE(parse({}).quick);
    // The value decides, not the mere presence of the variable: "0" is set and still means off.
    quick.set("0");
    EXPECT_FALSE(parse({}).quick);
}

TEST(CommandLine, HelpAndVersion)
{
    for (const char* arg : {"--help", "-h"}) {
        const StartOptions o = parse({arg});
        EXPECT_EQ(o.action, Action::Help) << arg;
        EXPECT_EQ(o.exitCode(), 0);
        EXPECT_TRUE(o.text.startsWith("Usage: kv3370 [options]")) << o.text.toStdString();
        for (const char* option : {"--calibration", "--quick", "--port <COMn=DEVICE>", "--version"})
            EXPECT_TRUE(o.text.contains(option)) << option;
    }
    const StartOptions v = parse({"--version"});
    EXPECT_EQ(v.action, Action::Version);
    EXPECT_EQ(v.exitCode(), 0);
    // Compared by its beginning only, so that the test holds for whatever version and build text
    // follows.
    EXPECT_TRUE(v.text.startsWith("KV3370-5标定软件 V1.0\nversion ")) << v.text.toStdString();
    EXPECT_TRUE(v.text.contains(", build ")) << v.text.toStdString();
}

TEST(CommandLine, RefusedWithOneLineAndTheUsage)
{
    struct Row {
        QStringList args;
        QString firstLine;
    };
    // The three port rows after the plain "COM1" fail for different reasons: COM5 is outside 1 to
    // 4, "COM1" has no '=', and "COM2=" has an empty device. The last row shows that a bad port is
    // refused even when --help stands before it.
    const Row rows[] = {
        {{"--calibrate"}, "kv3370: Unknown option 'calibrate'."},
        {{"--port"}, "kv3370: Missing value after '--port'."},
        {{"COM1"}, "kv3370: unexpected argument 'COM1'."},
        {{"--port", "COM5=/dev/ttyS0"}, "kv3370: --port wants COMn=DEVICE with n from 1 to 4, not 'COM5=/dev/ttyS0'."},
        {{"--port", "COM1"}, "kv3370: --port wants COMn=DEVICE with n from 1 to 4, not 'COM1'."},
        {{"--port", "COM2="}, "kv3370: --port wants COMn=DEVICE with n from 1 to 4, not 'COM2='."},
        {{"--help", "--port", "/dev/ttyUSB0"},
         "kv3370: --port wants COMn=DEVICE with n from 1 to 4, not '/dev/ttyUSB0'."},
    };
    for (const Row& r : rows) {
        const StartOptions o = parse(r.args);
        EXPECT_EQ(o.action, Action::Refuse) << r.args.join(' ').toStdString();
        EXPECT_EQ(o.exitCode(), 2);
        // section() splits at line ends: part 0 is the message, and everything from part 1 on must
        // begin with the usage, with no blank line between.
        EXPECT_EQ(o.text.section('\n', 0, 0), r.firstLine);
        EXPECT_TRUE(o.text.section('\n', 1).startsWith("Usage: kv3370 [options]")) << o.text.toStdString();
    }
}

TEST(CommandLine, PortOptionNamesTheDeviceAndQuickSwitchesTheLink)
{
    const test::LinkMode plain(false); // the run over the quick link starts quick
    const test::EnvVar com3("KV3370_COM3"); // ApplyStartOptions sets it
    ApplyStartOptions(parse({"--port", "COM3=/dev/ttyACM9"}));
    EXPECT_EQ(PortDeviceName(3), "/dev/ttyACM9");
    EXPECT_FALSE(QuickLink());
    // Applied on top of the first call: the link mode was plain until here, so the change comes
    // from --quick alone.
    ApplyStartOptions(parse({"--quick"}));
    EXPECT_TRUE(QuickLink());
}

TEST(CommandLine, StationGoesBesideTheMainWindowNotOnIt)
{
    const std::unique_ptr<TMainForm> form = OpenWindows(parse({"--station"}));
    QWidget* station = nullptr;
    // OpenWindows returns just the main form, so the station has to be found among the
    // application's top-level widgets by its title.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("标定工作站"))
            station = w;
    ASSERT_NE(station, nullptr);
    // Both wholly on the screen (800 × 800 offscreen, too small for both side by side), the
    // station beside or below the main window rather than on it; the screens a bench has are
    // WindowArrangement's.
    const QRect screen = form->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(form->frameGeometry()));
    EXPECT_TRUE(screen.contains(station->frameGeometry()));
    // The intersection of two separate rectangles is empty and has area 0. A small overlap is
    // allowed, below a quarter of the main window's area: for a window of 660 × 430 that is under
    // 70950 square pixels.
    const QRect covered = station->frameGeometry() & form->frameGeometry();
    EXPECT_LT(covered.width() * covered.height(), form->width() * form->height() / 4);
    // OpenWindows pointed the global MainForm at this form, which is destroyed at the end of the
    // scope. Cleared here, the global does not dangle into the next test.
    MainForm = nullptr;
}

TEST(CommandLine, SideBySideMovesTheOthersAsideWhereTheScreenIsWideEnough)
{
    const QRect screen(0, 0, 1600, 1000);
    const QSize station(820, 640);
    // First row: 10 + 660 + 8 puts the station at x 678, and it ends at 1498, inside 1600, so
    // nothing moves. Second row: from 470 the station would end at 1958, but the row is 660 + 8 +
    // 820 = 1488 wide and fits; centred it starts at (1600 - 1488) / 2 = 56.
    const struct {
        const char* what;
        QRect taken;
        QPoint at;
        // How far the windows already there move to the left, in pixels; raise is the same
        // upwards.
        int shift;
        int raise;
    } cases[] = {
        {"room on the right", QRect(10, 20, 660, 430), QPoint(678, 20), 0, 0},
        {"centred main window: both move so that the row is centred", QRect(470, 285, 660, 430),
         QPoint(56 + 660 + 8, 285), 470 - 56, 0},
        {"too wide for a row: below, the others raised", QRect(100, 285, 1000, 430), QPoint(100, 360), 0, 285},
    };
    // Third row: 1000 + 8 + 820 = 1828 is wider than the screen. Below, 430 + 8 + 640 = 1078 is
    // higher than 1000 even with the main window raised by 285 to the top, so the station is held
    // at the bottom edge, y 1000 - 640 = 360, and overlaps by 70 pixels.
    for (const auto& c : cases) {
        const BesidePlacement p = PlaceBeside(screen, c.taken, station, 8, true);
        EXPECT_EQ(p.at, c.at) << c.what;
        EXPECT_EQ(p.shift, c.shift) << c.what;
        EXPECT_EQ(p.raise, c.raise) << c.what;
    }
}

TEST(CommandLine, CalibrationWindowOnlyWhenChosen)
{
    for (const bool chosen : {false, true}) {
        // Emptied in both rounds, so that the title found below was set by this OpenWindows and
        // not left by an earlier one.
        SetApplicationTitle(QString());
        const std::unique_ptr<TMainForm> form = OpenWindows(parse(chosen ? QStringList{"--calibration"} : QStringList{}));
        EXPECT_EQ(MainForm, form.get());
        // Message boxes take their caption from the application title.
        EXPECT_EQ(ApplicationTitle(), "KV3370-5标定软件 V1.0");
        EXPECT_TRUE(form->isVisible());
        // The button exists in both cases. When calibration is not chosen it still belongs to the
        // main form, hidden; when chosen, window() gives the separate calibration window.
        const QWidget* window = form->BitBtn_CalibrateVipc->window();
        // An empty text stands for "still in the main form", so one comparison covers both cases.
        EXPECT_EQ(window == form.get() ? QString() : window->windowTitle(), chosen ? "标定" : "") << chosen;
        EXPECT_EQ(form->BitBtn_CalibrateVipc->isVisible(), chosen);
        EXPECT_EQ(form->BitBtn_CalibrateOutput1->isEnabled(), chosen);
        MainForm = nullptr;
    }
}

TEST(CommandLine, NoDisplayLineSaysWhyAndHowToRun)
{
    struct Row {
        QString platform, display, wayland, why;
    };
    // The reason follows from which variables are set, except in the last row: there a platform
    // that uses neither display is named, so the platform is blamed although DISPLAY is set.
    const Row rows[] = {
        {"", "", "", "DISPLAY and WAYLAND_DISPLAY are not set"},
        {"xcb", "", "", "DISPLAY and WAYLAND_DISPLAY are not set"},
        {"", ":7", "", "no X server answers at DISPLAY=:7"},
        {"xcb", "localhost:10.0", "", "no X server answers at DISPLAY=localhost:10.0"},
        {"", "", "wayland-1", "no Wayland compositor answers at WAYLAND_DISPLAY=wayland-1"},
        {"wayland;xcb", ":0", "wayland-0", "nothing answers at DISPLAY=:0 or WAYLAND_DISPLAY=wayland-0"},
        {"vnc", ":0", "", "the window platform QT_QPA_PLATFORM=vnc does not start"},
    };
    for (const Row& r : rows) {
        const QString line = NoDisplayLine("kv3370", r.platform, r.display, r.wayland);
        EXPECT_TRUE(line.startsWith("kv3370: no display found (" + r.why + "); ")) << line.toStdString();
        EXPECT_TRUE(line.endsWith(".\n"));
        EXPECT_EQ(line.count('\n'), 1);
    }
}

// The program itself, with no display at all: what it prints and how it ends.
TEST(CommandLine, ProgramAnswersWithoutADisplay)
{
    struct Row {
        QStringList args;
        QString display; // DISPLAY, unset when empty
        int exitCode;
        QString out, err;
    };
    const QString noDisplay = "kv3370: no display found (";
    const Row rows[] = {
        {{"--version"}, "", 0, "KV3370-5标定软件 V1.0\n", ""},
        {{"--help"}, "", 0, "Usage: kv3370 [options]", ""},
        {{"--bogus"}, "", 2, "", "kv3370: Unknown option 'bogus'.\nUsage: kv3370 [options]"},
        {{"--port", "COM9=x"}, "", 2, "", "kv3370: --port wants COMn=DEVICE"},
        // A window cannot open: one line that says why and how to run it, not Qt's abort.
        {{}, "", 1, "", noDisplay + "DISPLAY and WAYLAND_DISPLAY are not set)"},
        {{"--calibration", "--quick"}, "", 1, "", noDisplay},
        {{}, ":4093", 1, "", noDisplay + "no X server answers at DISPLAY=:4093)"},
    };
    // The session running the tests may have a display or a forced platform, with which a window
    // would open. These are removed first, and a row puts back just the DISPLAY it names.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(name);
    for (const Row& r : rows) {
        const std::string row = r.args.join(' ').toStdString() + " DISPLAY=" + r.display.toStdString();
        QProcessEnvironment rowEnv = env;
        if (!r.display.isEmpty())
            rowEnv.insert("DISPLAY", r.display);
        QProcess p;
        p.setProcessEnvironment(rowEnv);
        p.start(KV3370_PROGRAM, r.args);
        // An assertion, because output and exit code are complete only once the process has ended.
        ASSERT_TRUE(p.waitForFinished(20000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // An abort would end the process by a signal, which QProcess reports as CrashExit rather
        // than as an exit code.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << row;
        EXPECT_EQ(p.exitCode(), r.exitCode) << row << "\n" << err.toStdString();
        // An empty expectation means that the stream must stay empty, not that it goes unchecked.
        if (r.out.isEmpty())
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        else
            EXPECT_TRUE(out.startsWith(r.out)) << out.toStdString();
        if (r.err.isEmpty())
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        else
            EXPECT_TRUE(err.startsWith(r.err)) << row << "\n" << err.toStdString();
        if (r.exitCode == 1) {
            EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
            for (const char* how : {"xvfb-run -a", "QT_QPA_PLATFORM=offscreen", "QT_QPA_PLATFORM=xcb"})
                EXPECT_TRUE(err.contains(how)) << how;
        }
    }
}

// The program's own texts are Chinese; Qt's standard buttons and dialogs are too.
TEST(CommandLine, QtsOwnDialogsSpeakChinese)
{
    QTranslator translation;
    ASSERT_TRUE(InstallQtTranslations(translation));
    // The button's text is looked up when the button is made, so the box has to come after the
    // translator is installed.
    QMessageBox box(QMessageBox::NoIcon, "KV3370-5标定软件 V1.0", "端口未初始化", QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
    QFileDialog dialog;
    // A native dialog would not contain Qt's own label, and the search for "fileNameLabel" would
    // find nothing.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const QLabel* fileName = dialog.findChild<QLabel*>("fileNameLabel");
    ASSERT_NE(fileName, nullptr);
    EXPECT_NE(fileName->text(), "File &name:");
    EXPECT_TRUE(fileName->text().contains(QChar(0x6587))) << fileName->text().toStdString(); // 文
    QCoreApplication::removeTranslator(&translation);
    // The tests after this one see Qt's English again.
    QMessageBox after(QMessageBox::NoIcon, "KV3370-5标定软件 V1.0", "端口未初始化", QMessageBox::Ok);
    EXPECT_EQ(after.button(QMessageBox::Ok)->text(), "OK");
}

TEST(CommandLine, EchoRemovalFromTheOptionOrTheEnvironment)
{
    test::EnvVar echo("KV3370_ECHO");
    EXPECT_FALSE(parse({}).echo);
    EXPECT_TRUE(parse({"--echo"}).echo);
    echo.set("1");
    EXPECT_TRUE(parse({}).echo);
    echo.set("0");
    EXPECT_FALSE(parse({}).echo);
    EXPECT_TRUE(parse({"--help"}).text.contains("--echo"));

    // The switch belongs to the whole process: its earlier value is kept and put back at the end.
    // KV3370_ECHO is still "0" here, so the second ApplyStartOptions can turn it on only through
    // the option.
    const bool was = EchoLink();
    SetEchoLink(false);
    ApplyStartOptions(parse({}));
    EXPECT_FALSE(EchoLink());
    ApplyStartOptions(parse({"--echo"}));
    EXPECT_TRUE(EchoLink());
    SetEchoLink(was);
}

TEST(CommandLine, PortNoticesAreWrittenOnceEach)
{
    std::string written;
    const auto observer = NoticeWriter([&](const std::string& text) { written += text; });
    WireEvent notice;
    notice.kind = WireEvent::Kind::Notice;
    notice.text = "/dev/ttyUSB0: USB latency timer 16 ms";
    WireEvent open;
    open.kind = WireEvent::Kind::Open;
    open.text = "not a notice";
    // Three rounds with the same notice give one line. The Open event carries a text too, and it
    // must be left out because of its kind.
    for (int i = 0; i < 3; ++i) { // a search opens the port again and again
        observer(open);
        observer(notice);
    }
    EXPECT_EQ(written, "/dev/ttyUSB0: USB latency timer 16 ms\n");
    // What counts is the text, not the run: a notice with another text is still written.
    notice.text = "/dev/ttyUSB1: USB latency timer 8 ms";
    observer(notice);
    EXPECT_EQ(written, "/dev/ttyUSB0: USB latency timer 16 ms\n/dev/ttyUSB1: USB latency timer 8 ms\n");
}

TEST(CommandLine, AnEchoingLineIsToldOnceARun)
{
    std::string written;
    const auto observer = EchoWarner([&](const std::string& text) { written += text; });
    WireEvent reply;
    reply.kind = WireEvent::Kind::Reply;
    // Plain silence is normal during a search and gives no warning.
    reply.result.outcome = LinkOutcome::NoReply;
    observer(reply);
    EXPECT_EQ(written, "");
    reply.result.outcome = LinkOutcome::Echo;
    for (int i = 0; i < 40; ++i) // each attempt of a search
        observer(reply);
    EXPECT_EQ(written, "kv3370: the serial line echoes every request (a two-wire RS-485 adapter?); the echo is no "
                       "answer: start with --echo (or KV3370_ECHO=1) to drop it\n");
}

TEST(CommandLine, EveryWindowCarriesTheProgramsIcon)
{
    const std::unique_ptr<TMainForm> form = OpenWindows(parse({"--calibration"}));
    // Given once the main window has been painted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->repaint();
    QCoreApplication::processEvents();
    TPSetForm dialog(form->PSetHost());
    TCPForm prompt(form->CPHost());
    QMessageBox box(QMessageBox::Critical, "KV3370-5标定软件 V1.0", "端口未初始化");
    // In ascending order, to match the list sorted by width below; the order in which
    // availableSizes() gives them does not matter.
    const QList<QSize> sizes = {{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    for (QWidget* w : {static_cast<QWidget*>(form.get()), form->BitBtn_CalibrateVipc->window(), static_cast<QWidget*>(&dialog),
                       static_cast<QWidget*>(&prompt), static_cast<QWidget*>(&box)}) {
        const std::string name = w->windowTitle().toStdString();
        EXPECT_FALSE(w->windowIcon().isNull()) << name;
        QList<QSize> have = w->windowIcon().availableSizes();
        std::sort(have.begin(), have.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
        EXPECT_EQ(have, sizes) << name;
    }
    // If the button were still in the main form, the loop would have checked that form twice and
    // the calibration window not at all.
    EXPECT_NE(form->BitBtn_CalibrateVipc->window(), form.get());
    MainForm = nullptr;
}

// Shutdown, a closed terminal and Ctrl+C end the program as closing it does, with 128 + the
// signal; a broken pipe never ends it.
TEST(CommandLine, ProgramEndsOnTerminationSignalsAndOutlivesABrokenPipe)
{
    // A process of its own for each signal, since the signal ends it.
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        QTemporaryDir dir;
        const QString trace = dir.filePath("trace.txt");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(KV3370_PROGRAM, {"--trace", trace});
        ASSERT_TRUE(p.waitForStarted());
        // The trace file is made after the handlers are in place.
        QElapsedTimer t;
        t.start();
        while (!QFileInfo::exists(trace) && t.elapsed() < 20000 && p.state() == QProcess::Running)
            QThread::msleep(10);
        ASSERT_TRUE(QFileInfo::exists(trace)) << p.readAllStandardError().toStdString();
        const pid_t pid = pid_t(p.processId());
        // kill() with pid 0 would signal the whole process group, the test program included.
        ASSERT_GT(pid, 0);
        ::kill(pid, SIGPIPE);
        // False means that the 300 ms ran out with the process still there, which is what is
        // wanted after SIGPIPE.
        ASSERT_FALSE(p.waitForFinished(300)) << "SIGPIPE ended it";
        ::kill(pid, signal);
        ASSERT_TRUE(p.waitForFinished(20000)) << signal;
        // NormalExit shows that the program caught the signal and left by itself; the default
        // action would count as CrashExit. The codes are 143 for SIGTERM, 129 for SIGHUP and 130
        // for SIGINT.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << signal;
        EXPECT_EQ(p.exitCode(), 128 + signal) << signal;
    }
}
