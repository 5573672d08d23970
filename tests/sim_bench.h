#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

namespace kv::test {

// kv3370-sim started with exactly the given arguments in a private folder (its path in
// the arguments as %D), for the tests of its options, files and control channel. Waits
// until it is ready or has ended; ended by its own process id when the object goes.
class SimRun {
public:
    explicit SimRun(const QStringList& args, int readyMs = 5000);
    ~SimRun();
    bool ready() const { return ready_; }
    bool running() const { return process_.state() == QProcess::Running; }
    int exitCode() const { return process_.exitCode(); }
    QString errorText() const { return errors_; }
    QString dir() const { return dir_.path(); }
    QString path(const QString& name) const { return dir_.filePath(name); }
    void stop();

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString errors_;
    bool ready_ = false;
};

// One client of the simulator's control channel: a line out, a line back.
class ControlClient {
public:
    explicit ControlClient(const QString& socketPath);
    ~ControlClient();
    bool connected() const { return fd_ >= 0; }
    // Sends `line` (a newline is added) and returns the answer line without its newline;
    // empty after 3 s without one.
    std::string ask(const std::string& line);
    bool sendRaw(const std::string& bytes);

private:
    int fd_ = -1;
    std::string pending_;
};

// The tool's end of the simulator's pseudo-terminal, raw, at 9600 bit/s 8N1.
class PtyWire {
public:
    explicit PtyWire(const QString& linkPath);
    ~PtyWire();
    bool open() const { return fd_ >= 0; }
    bool send(const QByteArray& bytes);
    // What arrives until `count` bytes have come or `ms` have passed.
    QByteArray receive(int count, int ms);

private:
    int fd_ = -1;
};

} // namespace kv::test
