/*
 * Runs the simulator as a child process for one test. Starting it hands over a link and a log path
 * inside the temporary directory, waits up to 10 s for the ready word and points KV3370_COM1 at
 * the link. Stopping, restarting and ending by signal work on the same QProcess, and both paths
 * stay the same across a restart. Tests look inside by reading the log file, which is opened
 * afresh at each poll.
 */
#include "tests/sim_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <signal.h>

namespace kv::test {

bool WaitForReady(QProcess& process, int ms)
{
    QDeadlineTimer deadline(ms);
    QByteArray out;
    while (!deadline.hasExpired() && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        // Output is collected over the reads, since the word may arrive split between two of them.
        out += process.readAllStandardOutput();
        if (out.contains("READY"))
            return true;
    }
    return false;
}

void StopProcess(QProcess& process)
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

SimProcess::SimProcess(const QStringList& args) : args_(args)
{
    start();
}

void SimProcess::restart()
{
    stop();
    start();
}

void SimProcess::start()
{
    ready_ = false;
    QStringList all{"--link", linkPath(), "--log", dir_.filePath("wire.log")};
    all << args_;
    // Errors go to the test's own stderr; only standard output is searched for the ready word.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(KV3370_SIM), all);
    ready_ = WaitForReady(process_, 10000);
    qputenv("KV3370_COM1", linkPath().toLocal8Bit());
}

SimProcess::~SimProcess()
{
    stop();
    qunsetenv("KV3370_COM1");
}

void SimProcess::stop()
{
    StopProcess(process_);
}

QString SimProcess::wireLog() const
{
    QFile f(dir_.filePath("wire.log"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.readAll());
}


bool SimProcess::waitForLog(const QString& text, int ms) const
{
    QDeadlineTimer deadline(ms);
    while (!wireLog().contains(text)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

qint64 SimProcess::endBy(int signal)
{
    if (process_.state() != QProcess::Running)
        return -1;
    QElapsedTimer t;
    t.start();
    ::kill(static_cast<pid_t>(process_.processId()), signal);
    if (process_.waitForFinished(5000))
        return t.elapsed();
    stop();
    return -1;
}

} // namespace kv::test
