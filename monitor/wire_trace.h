#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QFile>
#include <QLoggingCategory>
#include <QString>

namespace kv::monitor {

// The wire's rows on standard error: QT_LOGGING_RULES="kv3370.wire.debug=true".
Q_DECLARE_LOGGING_CATEGORY(WireLog)

// --trace FILE: the monitor's lines, each written out at once, so that a crash keeps
// every line up to it.
class WireTrace {
public:
    // Empties the file or creates it; false with the reason when it cannot. Only a regular
    // file is taken: a symbolic link, a FIFO or a device is refused (and a FIFO never
    // blocks the start).
    bool Open(const QString& path, QString& error);
    // Hears, once, that a write failed (a full disk, a reader gone); the trace stops there.
    void OnFailure(std::function<void(const QString& reason)> f) { failed_ = std::move(f); }
    // From any thread.
    void Write(const QString& line);

private:
    std::mutex mutex_;
    QFile file_;
    bool broken_ = false;
    std::function<void(const QString&)> failed_;
};

} // namespace kv::monitor
