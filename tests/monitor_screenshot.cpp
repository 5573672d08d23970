// Renders the wire monitor after a search, a readout and a readout with a bad CRC against
// kv3370-sim, as docs/wire-monitor.png. Run it on a display (xvfb-run will do).

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QThread>

#include "app/command_line.h"
#include "console/main.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "tests/sim_process.h"

int main(int argc, char** argv)
{
    // The simulator paces its replies like a real line; its fourth request on gets a bad
    // CRC: the search's two probes, the readout, then the faulted readout.
    kv::test::SimProcess sim({"--pace", "--fault", "bad-crc", "--fault-from", "3"});
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);
    if (!sim.ready())
        return 1;
    const kv::StartOptions options = kv::ParseCommandLine({QStringLiteral("kv3370"), QStringLiteral("--monitor")});
    QString error;
    const auto monitor = kv::AttachMonitor(options, error);
    if (!monitor)
        return 1;
    monitor->window()->resize(1280, 640);
    const std::unique_ptr<kv::TMainForm> form = kv::OpenWindows(options, monitor.get());
    app.processEvents();
    form->BitBtn_InitClick();
    app.processEvents();
    form->BitBtn_CheckClick();
    app.processEvents();
    form->BitBtn_CheckClick();
    app.processEvents();
    QThread::msleep(200);
    app.processEvents();
    const bool ok = monitor->window()->grab().save(out + "/wire-monitor.png");
    kv::MainForm = nullptr;
    return ok ? 0 : 1;
}
