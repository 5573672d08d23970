/*
 * Cuts the bytes received into lines at each '\n', logs each line, hands it to the test's handler
 * and sends back what the handler returns. The TCP peer does this in the event loop of a QThread,
 * the terminal peer in a polling std::thread. Handlers therefore run outside the test's thread,
 * and whatever they capture must outlive the peer. A line is logged before it is answered, so a
 * client that has its answer will find the line in the log.
 */
#pragma once

// A small SCPI instrument for the tests: on loopback TCP or on a pseudo-terminal, in a
// thread of its own so that the client's blocking waits see it answer.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kv::test {

struct PeerReply {
    QByteArray bytes; // sent as they are (give the line end); empty: no answer
    // Acted on after the bytes are sent, so an answer can go out before the close.
    bool hangUp = false;
};
using PeerHandler = std::function<PeerReply(const QByteArray& line)>;

// The lines received, for the tests that check what was (not) sent.
class PeerLog {
public:
    void add(const QByteArray& line)
    {
        std::lock_guard lock(m_);
        lines_ << line;
    }
    // Returns a copy made under the lock, because the peer's thread may be adding lines meanwhile.
    QList<QByteArray> lines() const
    {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    QList<QByteArray> lines_;
};

class TcpScpiPeer {
public:
    explicit TcpScpiPeer(PeerHandler handler) : handler_(std::move(handler))
    {
        // Calls invoked on ctx_ run in the thread it lives in, which is how start() and the
        // cleanup get there.
        ctx_.moveToThread(&thread_);
        thread_.start();
        // Blocks until the server listens, so port() is valid once the constructor returns. The
        // thread must already be running, or this would wait forever.
        QMetaObject::invokeMethod(&ctx_, [this] { start(); }, Qt::BlockingQueuedConnection);
    }
    ~TcpScpiPeer()
    {
        // The server and its sockets, which are its children, belong to the peer's thread and must
        // be deleted there, before its event loop ends.
        QMetaObject::invokeMethod(&ctx_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    quint16 port() const { return port_; }
    PeerLog log;

private:
    void start()
    {
        server_ = new QTcpServer;
        // Port 0 lets the system pick a free one, so peers do not collide.
        server_->listen(QHostAddress::LocalHost, 0);
        port_ = server_->serverPort();
        QObject::connect(server_, &QTcpServer::newConnection, server_, [this] {
            QTcpSocket* s = server_->nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                buffer_ += s->readAll();
                // One read may bring several lines or part of one; an unfinished rest waits in
                // buffer_ for the next.
                for (qsizetype end; (end = buffer_.indexOf('\n')) >= 0;) {
                    const QByteArray line = buffer_.left(end);
                    buffer_.remove(0, end + 1);
                    log.add(line);
                    const PeerReply r = handler_(line);
                    s->write(r.bytes);
                    if (r.hangUp) {
                        s->flush();
                        s->disconnectFromHost();
                        return;
                    }
                }
            });
        });
    }

    PeerHandler handler_;
    QThread thread_;
    QObject ctx_;
    QTcpServer* server_ = nullptr;
    std::atomic<quint16> port_{0};
    QByteArray buffer_;
};

// On a pseudo-terminal: the client opens name(); hanging up closes the peer's end.
class PtyScpiPeer {
public:
    explicit PtyScpiPeer(PeerHandler handler) : handler_(std::move(handler))
    {
        char buf[256] = {};
        int slave = -1;
        if (openpty(&master_, &slave, buf, nullptr, nullptr) == 0) {
            name_ = QString::fromLocal8Bit(buf);
            termios t {};
            tcgetattr(master_, &t);
            // Raw mode turns off echo and line-end translation, which would otherwise send the
            // client its own commands back as answers.
            cfmakeraw(&t);
            tcsetattr(master_, TCSANOW, &t);
            ::close(slave);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~PtyScpiPeer()
    {
        // The loop sees the flag within one 20 ms poll. Joining comes first because run() may
        // itself close master_ and set it to -1.
        stop_ = true;
        thread_.join();
        if (master_ >= 0)
            ::close(master_);
    }
    QString name() const { return name_; }
    PeerLog log;

private:
    void run()
    {
        QByteArray buffer;
        while (!stop_ && master_ >= 0) {
            pollfd p{master_, POLLIN, 0};
            // A hang-up without data does not end the loop, as the client may not have opened the
            // terminal yet.
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            char chunk[512];
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            buffer.append(chunk, n);
            for (qsizetype end; (end = buffer.indexOf('\n')) >= 0;) {
                const QByteArray line = buffer.left(end);
                buffer.remove(0, end + 1);
                log.add(line);
                const PeerReply r = handler_(line);
                if (!r.bytes.isEmpty() && ::write(master_, r.bytes.constData(), r.bytes.size()) < 0)
                    return;
                if (r.hangUp) {
                    ::close(master_);
                    // Tells the destructor that the descriptor is already closed.
                    master_ = -1;
                    return;
                }
            }
        }
    }

    PeerHandler handler_;
    int master_ = -1;
    QString name_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace kv::test
