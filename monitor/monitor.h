#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "link/wire_observer.h"
#include "monitor/wire_row_model.h"

namespace kv::monitor {

class MonitorWindow;
class WireTrace;

// What the operator chose to watch the wire with.
struct MonitorOptions {
    bool window = false; // --monitor or KV3370_MONITOR=1
    QString traceFile;   // --trace FILE
    bool log = false;    // the kv3370.wire category is on for debug
    int rowLimit = WireRowModel::DefaultLimit;
};

// One observer of the link that hands each event to what was chosen: the trace file and
// the log get the row's line at once, the window queues it.
class WireMonitor {
public:
    WireMonitor();
    ~WireMonitor();
    WireMonitor(const WireMonitor&) = delete;
    WireMonitor& operator=(const WireMonitor&) = delete;

    // Each of these is optional; Observe skips what is not there.
    bool OpenTrace(const QString& path, QString& error);
    void CreateWindow(int rowLimit);
    void SetLog(bool on) { log_ = on; }

    void Observe(const WireEvent& event);
    MonitorWindow* window() const { return window_.get(); }

private:
    std::unique_ptr<MonitorWindow> window_;
    std::unique_ptr<WireTrace> trace_;
    bool log_ = false;
    std::function<void()> detach_; // takes this monitor off the link, set by Attach
    friend std::unique_ptr<WireMonitor> Attach(const MonitorOptions&, QString&);
};

// Whether the kv3370.wire category prints debug lines under the current logging rules.
bool WireLogEnabled();

// Builds what the options choose and puts it on the process-wide link's wire observer.
// Nothing chosen: returns null and observes nothing, so a plain start is untouched. A trace
// file that cannot be written: returns null with the reason in `error`. The window, when
// chosen, is created but not shown (see MonitorWindow::ShowBeside). Needs the application
// object when the window is chosen.
std::unique_ptr<WireMonitor> Attach(const MonitorOptions& options, QString& error);

} // namespace kv::monitor
