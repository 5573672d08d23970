#pragma once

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
    // Empties the file or creates it; false with the system's reason when it cannot.
    bool Open(const QString& path, QString& error);
    // From any thread.
    void Write(const QString& line);

private:
    std::mutex mutex_;
    QFile file_;
};

} // namespace kv::monitor
