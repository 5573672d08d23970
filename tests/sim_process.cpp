#include "tests/sim_process.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <signal.h>

namespace kv::test {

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
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral(KV3370_SIM), all);
    QDeadlineTimer deadline(10000);
    QByteArray out;
    while (!deadline.hasExpired() && process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
        out += process_.readAllStandardOutput();
        if (out.contains("READY")) {
            ready_ = true;
            break;
        }
    }
    qputenv("KV3370_COM1", linkPath().toLocal8Bit());
}

SimProcess::~SimProcess()
{
    stop();
    qunsetenv("KV3370_COM1");
}

void SimProcess::stop()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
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
