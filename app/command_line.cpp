/*
 * Turns the program's arguments into a StartOptions and then carries it out. ParseCommandLine runs
 * before any application object exists and gives help, version or a refusal as text for main to
 * print. For a normal start, ApplyStartOptions sets ports and link modes, AttachMonitor starts the
 * wire watching, and OpenWindows builds the main window and the chosen windows around it. That
 * order matters: the link settings must stand before a window can open a port, and OpenWindows is
 * handed the monitor.
 */
#include "app/command_line.h"

#include <cstdio>
#include <set>

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTranslator>
#include <QtGlobal>

#include "calibration/calibration_form.h"
#include "app/build_id.h"
#include "app/production_start.h"
#include "app/station_start.h"
#include "formlib/placement.h"
#include "instruments/bench_file.h"
#include "station/station_window.h"
#include "console/main.h"
#include "link/serial_link.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "production/target.h"

// Outside any namespace, as Q_INIT_RESOURCE wants: the icons live in this static library.
static void initIconResources()
{
    // Resources in a static library are not registered by themselves, as the linker can leave out
    // the object that does it. The :/icons paths could then find nothing.
    Q_INIT_RESOURCE(kv3370);
}

namespace kv {

void SetProgramIcon()
{
    initIconResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/kv3370-%1.png").arg(size), QSize(size, size));
    // Every window and message box without an icon of its own takes the application's.
    QApplication::setWindowIcon(icon);
    // Lets a desktop match the windows to the installed entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("kv3370"));
}

bool InstallQtTranslations(QTranslator& translator)
{
    // The locale is fixed to Chinese, whatever the system's is. Qt looks for qt_zh_CN first and
    // then for shorter names such as qt_zh in its own translations folder.
    if (!translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qt"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // Qt keeps a pointer to the translator and does not take ownership, so the caller's object
    // must live as long as the translations are wanted.
    return QCoreApplication::installTranslator(&translator);
}

QString VersionText()
{
    return QStringLiteral("KV3370-5标定软件 V1.0\nversion %1, build %2, Qt %3\n")
        .arg(QStringLiteral(KV3370_VERSION), QString::fromLatin1(KV3370_BUILD_ID), QString::fromLatin1(qVersion()));
}

// Checks run in a fixed order: syntax, stray words, option values, then help, version and the
// bench file. So --help with --port COM9=x is refused, while --help with a faulty bench file still
// prints the help.
StartOptions ParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KV3370-5标定软件: calibration and configuration of the "
                                                    "KV3370-5 transducer. The procedure, the station and its "
                                                    "plan and record formats: %1/README.md and %1/docs/.")
                                         .arg(QStringLiteral(KV3370_DOC_DIR)));
    const QCommandLineOption help({"h", "help"}, QStringLiteral("Shows this help."));
    const QCommandLineOption version({"v", "version"}, QStringLiteral("Shows the version and the build."));
    const QCommandLineOption calibration(
        "calibration", QStringLiteral("Shows the calibration controls in a second window, 标定; once closed, "
                                      "F12 in the main window shows it again."));
    const QCommandLineOption quick(
        "quick", QStringLiteral("Ends each read as soon as its reply is complete (also KV3370_QUICK=1)."));
    const QCommandLineOption echo(
        "echo", QStringLiteral("Drops the echo of each request ahead of its reply, for a two-wire RS-485 adapter "
                               "that hears itself (also KV3370_ECHO=1)."));
    const QCommandLineOption port("port",
                                  QStringLiteral("Points COMn (n = 1 to 4) at DEVICE, like KV3370_COMn; "
                                                 "may be given once for each port."),
                                  QStringLiteral("COMn=DEVICE"));
    const QCommandLineOption monitor(
        "monitor", QStringLiteral("Shows the wire monitor, 通讯监视, beside the main window (also KV3370_MONITOR=1); "
                               "once closed, F11 in the main window shows it again."));
    const QCommandLineOption trace("trace",
                                   QStringLiteral("Writes every frame and port event to FILE, one line each as the "
                                                  "monitor shows it, each line written out at once."),
                                   QStringLiteral("FILE"));
    const QCommandLineOption station(
        "station", QStringLiteral("Also shows the calibration station 标定工作站: the factory sequence step by "
                                  "step, verified against the accuracy class, with a record for every unit."));
    const QCommandLineOption stationPlan(
        "station-plan", QStringLiteral("Runs the station on the plan in FILE (JSON, %1/docs/station.md) instead "
                                       "of the factory sequence; implies --station.")
                            .arg(QStringLiteral(KV3370_DOC_DIR)),
        QStringLiteral("FILE"));
    const QCommandLineOption bench(
        "bench", QStringLiteral("Runs the station hands-free on the instruments named in FILE (JSON, %1/docs/bench-file.md): "
                                "they set the source, reset the unit and read the voltmeter; implies --station.")
                     .arg(QStringLiteral(KV3370_DOC_DIR)),
        QStringLiteral("FILE"));
    const QCommandLineOption database(
        "database", QStringLiteral("Stores the station's runs in the production database at URL "
                                   "(postgresql://host/db?sslmode=..., a libpq service name, or sqlite:FILE) "
                                   "instead of the one the settings name; no password: libpq reads ~/.pgpass."),
        QStringLiteral("URL"));
    const QCommandLineOption records(
        "records", QStringLiteral("Shows the production records 生产记录: runs, a unit's history, yields."));
    const QCommandLineOption importRecords(
        "import-records", QStringLiteral("Stores every JSON record under DIR in the production database "
                                         "(once: a second import adds nothing) and ends; needs no display."),
        QStringLiteral("DIR"));
    parser.addOptions({help, version, calibration, quick, echo, port, monitor, trace, station, stationPlan, bench,
                       database, records, importRecords});
    // Qt's own options are left to the application object, which reads them after us.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // These take a value, so they are declared with a value name. Without it, -platform offscreen
    // would leave offscreen as a stray word, and the check for positional arguments would refuse
    // it.
    for (const char* name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display", "geometry",
                             "style", "stylesheet", "session", "qwindowgeometry", "qwindowicon", "qwindowtitle"}) {
        QCommandLineOption qt(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }
    // These stand alone. Given a value name, they would swallow the next argument as their value.
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption qt{QString::fromLatin1(name)};
        qt.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(qt);
    }

    const QString program = QFileInfo(arguments.value(0, QStringLiteral("kv3370"))).fileName();
    // The parser takes the program's name from the application object, which does not exist yet.
    auto usage = [&] {
        // Everything ahead of the first " [options]" is replaced by the real program name. If the
        // marker is not found, indexOf gives -1 and Qt's text stays as it is.
        QString text = parser.helpText();
        const int end = text.indexOf(QLatin1String(" [options]"));
        if (end > 0)
            text.replace(0, end, QStringLiteral("Usage: ") + program);
        return text;
    };
    StartOptions options;
    // Gives back the options gathered so far with the action changed, so a refusal may carry ports
    // already read; look at the action first.
    auto refuse = [&](const QString& why) {
        options.action = StartOptions::Action::Refuse;
        options.text = program + QStringLiteral(": ") + why + QLatin1Char('\n') + usage();
        return options;
    };

    // parse() hands errors back, where process() would print them and end the program itself. An
    // unknown option or a missing value ends here.
    if (!parser.parse(arguments))
        return refuse(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return refuse(QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    // Case does not matter, and the device is all that follows the first equals sign:
    // com2=/dev/ttyUSB0 gives 2 and /dev/ttyUSB0. COM5=x and COM1= do not match.
    static const QRegularExpression portForm(QStringLiteral("^COM([1-4])=(.+)$"),
                                             QRegularExpression::CaseInsensitiveOption);
    for (const QString& value : parser.values(port)) {
        const QRegularExpressionMatch m = portForm.match(value);
        if (!m.hasMatch())
            return refuse(QStringLiteral("--port wants COMn=DEVICE with n from 1 to 4, not '%1'.").arg(value));
        // The pattern allows one digit from 1 to 4, so toInt cannot fail. When the same port is
        // given twice, the later device replaces the earlier one.
        options.ports[m.captured(1).toInt()] = m.captured(2);
    }
    // An empty value, as in --trace=, passes the parser. It has to be refused here, because an
    // empty string later means no trace, and the request would be dropped without a word.
    if (parser.isSet(trace) && parser.value(trace).isEmpty())
        return refuse(QStringLiteral("--trace wants a file name."));
    // Left through, an empty name would make OpenStation run the factory plan instead.
    if (parser.isSet(stationPlan) && parser.value(stationPlan).isEmpty())
        return refuse(QStringLiteral("--station-plan wants a file name."));
    if (parser.isSet(bench) && parser.value(bench).isEmpty())
        return refuse(QStringLiteral("--bench wants a file name."));
    // Left through, an empty folder would make main open the windows instead of importing.
    if (parser.isSet(importRecords) && parser.value(importRecords).isEmpty())
        return refuse(QStringLiteral("--import-records wants a folder."));
    // The parsed target is thrown away; it is the text that goes on to the windows or the import,
    // which work out the target again with ChosenTarget.
    if (parser.isSet(database)) {
        QString why;
        if (!production::ParseDatabaseTarget(parser.value(database), why))
            return refuse(QStringLiteral("--database: %1.").arg(why));
    }
    if (parser.isSet(help)) {
        options.action = StartOptions::Action::Help;
        options.text = usage();
        return options;
    }
    if (parser.isSet(version)) {
        options.action = StartOptions::Action::Version;
        options.text = VersionText();
        return options;
    }
    options.calibration = parser.isSet(calibration);
    options.stationPlan = parser.value(stationPlan);
    options.bench = parser.value(bench);
    options.station = parser.isSet(station) || parser.isSet(stationPlan) || parser.isSet(bench);
    if (!options.bench.isEmpty()) {
        // A bench file with a mistake is refused before any window opens, with its line.
        const instruments::BenchParse b = instruments::LoadBenchFile(options.bench);
        // The file is loaded here for its verdict alone: OpenStation later gets the path, not this
        // result. The message leaves out the usage text that refuse() adds.
        if (!b.bench) {
            options.action = StartOptions::Action::Refuse;
            options.text = program + QStringLiteral(": ") + b.error + QLatin1Char('\n');
            return options;
        }
    }
    // The variable counts when it is exactly 1; 0, true or yes leave the mode off. The command
    // line cannot turn off what the environment turns on.
    options.quick = parser.isSet(quick) || qEnvironmentVariable("KV3370_QUICK") == QLatin1String("1");
    options.echo = parser.isSet(echo) || qEnvironmentVariable("KV3370_ECHO") == QLatin1String("1");
    options.monitor = parser.isSet(monitor) || qEnvironmentVariable("KV3370_MONITOR") == QLatin1String("1");
    options.trace = parser.value(trace);
    options.database = parser.value(database);
    options.records = parser.isSet(records);
    options.importRecords = parser.value(importRecords);
    return options;
}

std::function<void(const WireEvent&)> NoticeWriter(std::function<void(const std::string&)> write)
{
    // A search opens the port up to 40 times: the operator needs to read it once.
    return [write = std::move(write), told = std::set<std::string>()](const WireEvent& e) mutable {
        // insert().second is true the first time a text is seen, so a repeated notice is dropped
        // and a different one still gets through.
        if (e.kind == WireEvent::Kind::Notice && told.insert(e.text).second)
            write(e.text + "\n");
    };
}

std::function<void(const WireEvent&)> EchoWarner(std::function<void(const std::string&)> write)
{
    // A search meets the echo at each of its 40 attempts: said once a run.
    return [write = std::move(write), told = false](const WireEvent& e) mutable {
        if (!told && e.kind == WireEvent::Kind::Reply && e.result.outcome == LinkOutcome::Echo) {
            told = true;
            write("kv3370: the serial line echoes every request (a two-wire RS-485 adapter?); the echo is no "
                  "answer: start with --echo (or KV3370_ECHO=1) to drop it\n");
        }
    };
}

void ApplyStartOptions(const StartOptions& options)
{
    // --port COM2=/dev/ttyUSB0 becomes KV3370_COM2=/dev/ttyUSB0 in this process's environment,
    // replacing a value set outside. Ports not named on the command line keep theirs.
    for (const auto& [n, device] : options.ports)
        qputenv(("KV3370_COM" + std::to_string(n)).c_str(), device.toLocal8Bit());
    if (options.quick)
        SetQuickLink(true);
    if (options.echo)
        SetEchoLink(true);
    // Zero means not added yet. Being static, the number outlives the call, so calling
    // ApplyStartOptions again does not register a second writer and print each notice twice.
    static int notices = 0;
    auto toStderr = [](const std::string& text) { std::fputs(text.c_str(), stderr); };
    if (options.quick && !notices)
        notices = AddWireObserver(NoticeWriter(toStderr));
    static int echoes = 0;
    if (!options.echo && !echoes)
        echoes = AddWireObserver(EchoWarner(toStderr));
}

// A null result is no failure by itself, as nothing may have been chosen. main therefore tests the
// error text and not the pointer.
std::unique_ptr<monitor::WireMonitor> AttachMonitor(const StartOptions& options, QString& error)
{
    monitor::MonitorOptions chosen;
    chosen.window = options.monitor;
    chosen.traceFile = options.trace;
    chosen.log = monitor::WireLogEnabled();
    return monitor::Attach(chosen, error);
}

std::unique_ptr<TMainForm> OpenWindows(const StartOptions& options, monitor::WireMonitor* monitor)
{
    SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
    auto form = std::make_unique<TMainForm>();
    // Eight sizes to decode and hand to the X server: once the window has been seen.
    AfterFirstPaint(form.get(), SetProgramIcon);
    form->show();
    // Stays null without --calibration. The lists passed to the placement calls below hold such
    // nulls for windows that were not opened.
    QWidget* calibrationWindow = nullptr;
    if (options.calibration) {
        auto* w = new TCalibrationForm(form->CalibrationPieces()); // owned by the main window
        w->ShowBesideMain();
        calibrationWindow = w;
    }
    QWidget* stationWindow = nullptr;
    if (options.station) {
        stationWindow = OpenStation(*form, options.stationPlan, options.database, options.bench);
        // The station is tall: beside the others, moving them aside where that makes room.
        ShowBeside(stationWindow, {form.get(), calibrationWindow}, true);
    }
    QWidget* recordsWindow = nullptr;
    if (options.records) {
        recordsWindow = OpenRecords(options.database, form.get());
        ShowBeside(recordsWindow, {form.get(), calibrationWindow, stationWindow});
    }
    // There is no window to place when nothing watches the wire, or when the monitor runs just for
    // the trace file or the log.
    QWidget* monitorWindow = monitor ? monitor->window() : nullptr;
    if (monitorWindow)
        monitor->window()->ShowBeside({form.get(), calibrationWindow, stationWindow});
    // All of them together: each wholly on the screen, none over another where they fit.
    ArrangeOnScreen({form.get(), calibrationWindow, stationWindow, recordsWindow, monitorWindow});
    return form;
}

} // namespace kv
