#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kv::test {

// Reads the simulator's output until it says READY; false when it ends or `ms` pass first.
bool WaitForReady(QProcess& process, int ms);
// Ends it by its own process id: terminated, killed when it lingers.
void StopProcess(QProcess& process);

// kv3370-sim on a pseudo-terminal for one test, with COM1 pointed at it. Started and
// waited for here, ended by its own process id when the object goes.
class SimProcess {
public:
    explicit SimProcess(const QStringList& args = {});
    ~SimProcess();
    bool ready() const { return ready_; }
    QString linkPath() const { return dir_.filePath("com1"); }
    QString wireLog() const;
    // Waits until the wire log holds `text`; false when it does not within `ms`.
    bool waitForLog(const QString& text, int ms = 3000) const;
    void stop();
    // Starts it again at the same link, as a device that comes back.
    void restart();
    // Sends `signal` and returns the milliseconds until the simulator had ended, or -1 when
    // it was still running after 5 s (it is then killed).
    qint64 endBy(int signal);

private:
    void start();
    QStringList args_;
    QTemporaryDir dir_;
    QProcess process_;
    bool ready_ = false;
};

} // namespace kv::test
