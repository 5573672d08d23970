#include "monitor/monitor.h"

#include "monitor/monitor_window.h"
#include "monitor/wire_row.h"
#include "monitor/wire_trace.h"

namespace kv::monitor {

WireMonitor::WireMonitor() = default;

WireMonitor::~WireMonitor()
{
    // Before the window and the trace go, so no event reaches them half destroyed.
    if (detach_)
        detach_();
}

bool WireMonitor::OpenTrace(const QString& path, QString& error)
{
    auto trace = std::make_unique<WireTrace>();
    if (!trace->Open(path, error))
        return false;
    trace_ = std::move(trace);
    return true;
}

void WireMonitor::CreateWindow(int rowLimit)
{
    window_ = std::make_unique<MonitorWindow>(rowLimit);
}

void WireMonitor::Observe(const WireEvent& event)
{
    if (trace_ || log_) {
        const QString line = FormatWireRow(event).Line();
        if (trace_)
            trace_->Write(line);
        if (log_)
            qCDebug(WireLog).noquote() << line;
    }
    if (window_)
        window_->Observe(event);
}

bool WireLogEnabled()
{
    return WireLog().isDebugEnabled();
}

} // namespace kv::monitor
