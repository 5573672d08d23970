#include "app/end_signals.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "link/serial_link.h"

namespace kv {

namespace {

int wakeFd = -1;

// Only what is safe in a handler: one byte down the pipe to the event loop.
void Handler(int signal)
{
    const int saved = errno;
    SetLinkEnding(true); // a command running on the interface thread stops at its next transaction
    const char c = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(wakeFd, &c, 1);
    errno = saved;
}

} // namespace

void InstallEndSignals(std::function<void(int signal)> onSignal)
{
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return;
    wakeFd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd = fds[0], onSignal] {
        char c = 0;
        while (::read(fd, &c, 1) == 1)
            onSignal(int(static_cast<unsigned char>(c)));
    });
    struct sigaction sa {};
    sa.sa_handler = &Handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(s, &sa, nullptr);
}

void EndOnSignals()
{
    InstallEndSignals([](int signal) {
        ClosePort();
        QCoreApplication::exit(128 + signal);
    });
}

} // namespace kv
