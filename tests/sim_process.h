#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace kv::test {

// kv3370-sim on a pseudo-terminal for one test, with COM1 pointed at it. Started and
// waited for here, ended by its own process id when the object goes.
class SimProcess {
public:
    explicit SimProcess(const QStringList& args = {});
    ~SimProcess();
    bool ready() const { return ready_; }
    QString linkPath() const { return dir_.filePath("com1"); }
    QString wireLog() const;
    void stop();
    // Starts it again at the same link, as a device that comes back.
    void restart();

private:
    void start();
    QStringList args_;
    QTemporaryDir dir_;
    QProcess process_;
    bool ready_ = false;
};

} // namespace kv::test
