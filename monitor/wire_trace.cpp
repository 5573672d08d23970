#include "monitor/wire_trace.h"

namespace kv::monitor {

// Off unless the rules switch it on: a plain start prints nothing.
Q_LOGGING_CATEGORY(WireLog, "kv3370.wire", QtInfoMsg)

bool WireTrace::Open(const QString& path, QString& error)
{
    file_.setFileName(path);
    // Unbuffered: each line reaches the system as one write.
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        error = file_.errorString();
        return false;
    }
    return true;
}

void WireTrace::Write(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    const std::lock_guard lock(mutex_);
    file_.write(bytes);
}

} // namespace kv::monitor
