#pragma once

// The monitor as the tool attaches it with --monitor --trace: its window and a trace file in
// `dir`, on the process-wide link.

#include <gtest/gtest.h>

#include <memory>

#include <QTemporaryDir>

#include "monitor/monitor.h"

namespace kv::monitor {

inline void AttachWithTrace(const QTemporaryDir& dir, std::unique_ptr<WireMonitor>& monitor)
{
    MonitorOptions options;
    options.window = true;
    options.traceFile = dir.filePath(QStringLiteral("trace.txt"));
    QString error;
    monitor = Attach(options, error);
    ASSERT_TRUE(monitor) << error.toStdString();
}

} // namespace kv::monitor
