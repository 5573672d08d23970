/*
 * Gives the tests their handles on the simulator: a process in a temporary folder, a Unix socket
 * speaking newline-ended text, and a raw serial line. The constructors do the opening and report
 * failure through state, not exceptions, so a test checks ready(), connected() or open() before
 * going on.
 */
#include "tests/sim_bench.h"

#include "tests/sim_process.h"

#include <QDeadlineTimer>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace kv::test {

SimRun::SimRun(const QStringList& args, int readyMs)
{
    QStringList all;
    for (const QString& a : args)
        all << QString(a).replace("%D", dir_.path());
    process_.start(QStringLiteral(KV3370_SIM), all);
    // Started before the wait for readiness, so that wait and the wait for the exit below share
    // one budget of readyMs.
    QDeadlineTimer deadline(readyMs);
    ready_ = WaitForReady(process_, readyMs);
    if (!ready_)
        process_.waitForFinished(static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
    errors_ = QString::fromUtf8(process_.readAllStandardError());
}

SimRun::~SimRun()
{
    // Runs before the members are destroyed, so the process is stopped while its folder still
    // exists.
    stop();
}

void SimRun::stop()
{
    StopProcess(process_);
}

ControlClient::ControlClient(const QString& socketPath)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray p = socketPath.toLocal8Bit();
    // Equality is refused too, because the terminating zero copied below needs a byte of its own.
    if (static_cast<size_t>(p.size()) >= sizeof addr.sun_path)
        return;
    std::memcpy(addr.sun_path, p.constData(), static_cast<size_t>(p.size()) + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ControlClient::~ControlClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool ControlClient::sendRaw(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that
    // would end the test program.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string ControlClient::ask(const std::string& line)
{
    if (!sendRaw(line + "\n"))
        return {};
    QDeadlineTimer deadline(3000);
    size_t end;
    // Bytes left from an earlier call are searched first: if "a\nb\n" came in one piece, this call
    // returns "a" and the next takes "b" without reading the socket.
    while ((end = pending_.find('\n')) == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (deadline.hasExpired() || ::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return {};
        pending_.append(buf, static_cast<size_t>(n));
    }
    std::string answer = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return answer;
}

PtyWire::PtyWire(const QString& linkPath)
{
    fd_ = ::open(linkPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    t.c_cflag &= ~CSTOPB;
    tcsetattr(fd_, TCSANOW, &t);
}

PtyWire::~PtyWire()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool PtyWire::send(const QByteArray& bytes)
{
    return ::write(fd_, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
}

// `count` is a threshold, not a cap: asked for 5 with 8 bytes waiting, it returns all 8. On a
// timeout it returns the shorter part that came.
QByteArray PtyWire::receive(int count, int ms)
{
    QByteArray got;
    QDeadlineTimer deadline(ms);
    while (got.size() < count && !deadline.hasExpired()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.remainingTime())) <= 0)
            break;
        char buf[512];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0)
            got.append(buf, static_cast<int>(n));
    }
    return got;
}

} // namespace kv::test
