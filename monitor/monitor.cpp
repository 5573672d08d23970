/*
 * Passes each wire event to up to three sinks: a trace file, the debug log and the window. Attach
 * first opens the trace and creates the window, then registers Observe, which from then on runs on
 * the thread of the link. detach_ undoes the registration and has to run before the sinks are
 * destroyed.
 */
#include "monitor/monitor.h"

#include <cstdio>

#include <QCoreApplication>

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
    // Said once, on standard error and in the window; the tool goes on without the trace.
    trace->OnFailure([this, path](const QString& reason) {
        std::fprintf(stderr, "%s: the trace file %s cannot be written (%s); it stops here, the tool goes on\n",
                     QCoreApplication::applicationName().toLocal8Bit().constData(), path.toLocal8Bit().constData(),
                     reason.toLocal8Bit().constData());
        // window_ is read when the write fails, not when the callback is made: Attach opens the
        // trace before it creates the window.
        if (window_) {
            WireEvent notice;
            notice.kind = WireEvent::Kind::Notice;
            notice.when = std::chrono::system_clock::now();
            notice.text = QStringLiteral("跟踪文件 %1 写入失败：%2，不再写入").arg(path, reason).toStdString();
            window_->Observe(notice);
        }
    });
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
        // The line is formatted once for both sinks, and not at all when just the window listens.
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
