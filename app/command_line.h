#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QString>
#include <QStringList>

#include "link/wire_observer.h"

class QTranslator;

namespace kv {

class TMainForm;
namespace monitor {
class WireMonitor;
}

// What the operator chose on the command line. Nothing chosen is the plain start.
struct StartOptions {
    enum class Action { Run, Help, Version, Refuse };
    Action action = Action::Run;
    bool calibration = false;        // --calibration: the calibration window beside the main window
    bool station = false;            // --station: the calibration station beside the main window
    QString stationPlan;             // --station-plan FILE: the station's plan instead of the factory one
    QString bench;                   // --bench FILE: the station's instruments answer its prompts
    bool quick = false;              // --quick or KV3370_QUICK=1
    bool echo = false;               // --echo or KV3370_ECHO=1: the link drops each request's echo
    std::map<int, QString> ports;    // --port COMn=DEVICE, n = 1..4
    bool monitor = false;            // --monitor or KV3370_MONITOR=1: the wire monitor beside the main window
    QString trace;                   // --trace FILE: the monitor's lines written to FILE
    QString database;                // --database URL: the production database instead of the setting
    bool records = false;            // --records: the records window 生产记录 beside the main window
    QString importRecords;           // --import-records DIR: the record files into the database, no window
    QString text;                    // printed for Help and Version (stdout), Refuse (stderr)
    int exitCode() const { return action == Action::Refuse ? 2 : 0; }
};

// Parses the arguments (program name first); needs no application object and no display.
StartOptions ParseCommandLine(const QStringList& arguments);
// The first line of --version, then the build.
QString VersionText();
// Puts the chosen devices where the port names are looked up, and the quick link and echo
// removal; with the quick link the port's notices (a slow USB latency timer) go to standard
// error, and without echo removal a line that echoes the requests is told there once.
void ApplyStartOptions(const StartOptions& options);
// A wire observer that writes each notice of the port, once for each text however often the
// port is opened, followed by a newline.
std::function<void(const WireEvent&)> NoticeWriter(std::function<void(const std::string&)> write);
// A wire observer that says once, followed by a newline, that the line echoes the requests
// (a reply that was the request's own echo), with the option that drops the echo.
std::function<void(const WireEvent&)> EchoWarner(std::function<void(const std::string&)> write);
// Loads Qt's own translations (standard buttons, file dialog) for the interface's language,
// Chinese, and installs them; false when they are not installed (Qt's English then shows).
bool InstallQtTranslations(QTranslator& translator);
// The program's icon (the PNG sizes of packaging/icons) on every window from now on.
void SetProgramIcon();
// Watches the wire as chosen: the monitor window, the trace file, and the kv3370.wire log
// when the logging rules switch it on. Null when nothing is chosen (nothing then observes
// the link), and null with the reason in `error` when the trace file cannot be written.
// With the window chosen, the application object must exist.
std::unique_ptr<monitor::WireMonitor> AttachMonitor(const StartOptions& options, QString& error);
// Sets the application title and the icon and shows the main window (MainForm), with the calibration
// window beside it when it was chosen, and the monitor's window when it has one. The
// application object must exist.
std::unique_ptr<TMainForm> OpenWindows(const StartOptions& options, monitor::WireMonitor* monitor = nullptr);

} // namespace kv
