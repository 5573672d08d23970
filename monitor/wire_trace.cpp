#include "monitor/wire_trace.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::monitor {

// Off unless the rules switch it on: a plain start prints nothing.
Q_LOGGING_CATEGORY(WireLog, "kv3370.wire", QtInfoMsg)

bool WireTrace::Open(const QString& path, QString& error)
{
    // Without blocking, so that a FIFO nobody reads cannot hang the start.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int why = fd < 0 ? errno : 0;
        error = why == ELOOP               ? QStringLiteral("it is a symbolic link; not followed")
                : why == ENXIO || why == 0 ? QStringLiteral("it is not a regular file")
                                           : QString::fromLocal8Bit(std::strerror(why));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    // Unbuffered: each line reaches the system as one write.
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        error = file_.errorString();
        ::close(fd);
        return false;
    }
    return true;
}

void WireTrace::Write(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::function<void(const QString&)> tell;
    QString reason;
    {
        const std::lock_guard lock(mutex_);
        if (broken_)
            return;
        if (file_.write(bytes) == bytes.size())
            return;
        broken_ = true;
        reason = file_.errorString();
        tell = failed_;
    }
    if (tell)
        tell(reason);
}

} // namespace kv::monitor
