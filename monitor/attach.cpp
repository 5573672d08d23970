#include "monitor/monitor.h"

namespace kv::monitor {

// Apart from the monitor itself, which runs without the link in its tests.
std::unique_ptr<WireMonitor> Attach(const MonitorOptions& options, QString& error)
{
    if (!options.window && options.traceFile.isEmpty() && !options.log)
        return nullptr;
    auto monitor = std::make_unique<WireMonitor>();
    if (!options.traceFile.isEmpty() && !monitor->OpenTrace(options.traceFile, error))
        return nullptr;
    if (options.window)
        monitor->CreateWindow(options.rowLimit);
    monitor->SetLog(options.log);
    WireMonitor* m = monitor.get();
    const int handle = AddWireObserver([m](const WireEvent& e) { m->Observe(e); });
    monitor->detach_ = [handle] { RemoveWireObserver(handle); };
    return monitor;
}

} // namespace kv::monitor
