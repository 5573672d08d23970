#include "app/station_start.h"

#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QFile>
#include <QObject>

#include "app/command_line.h"
#include "app/production_start.h"
#include "console/main.h"
#include "link/port_names.h"
#include "link/qt_serial_device.h"
#include "link/serial_link.h"
#include "station/command_bench.h"
#include "station/positions.h"
#include "station/station_window.h"

namespace kv {

namespace {

// What the station window runs on; it goes with the window.
struct StationParts {
    SerialLink link;
    std::unique_ptr<station::CommandBench> bench;
};

} // namespace

std::shared_ptr<station::Bench> PositionBench(const instruments::PositionPort& p)
{
    struct Held {
        SerialLink link;
        std::unique_ptr<station::CommandBench> bench;
    };
    auto held = std::make_shared<Held>();
    held->link.SetQuick(QuickLink());
    held->link.SetEcho(EchoLink());
    const std::string device =
        p.port.startsWith(QLatin1String("COM")) ? PortDeviceName(p.port.mid(3).toInt()) : p.port.toStdString();
    held->bench = std::make_unique<station::CommandBench>(
        held->link, 1, station::DeviceAt([] { return std::make_unique<QtSerialDevice>(); }, device));
    if (p.address)
        held->bench->setExpectedStation(uint8_t(*p.address));
    // The bench goes before its link: it closes the link as it goes.
    return std::shared_ptr<station::Bench>(held, held->bench.get());
}

station::StationWindow* OpenStation(TMainForm& main, const QString& planFile, const QString& database,
                                    const QString& benchFile)
{
    auto* parts = new StationParts;
    // The station's link runs in the mode the operator chose for the tool's own.
    parts->link.SetQuick(QuickLink());
    parts->link.SetEcho(EchoLink());
    parts->bench = std::make_unique<station::CommandBench>(parts->link, 1,
                                                          [] { return std::make_unique<QtSerialDevice>(); });
    const station::PlanParse plan =
        planFile.isEmpty() ? station::ParsePlan(station::DefaultPlanJson()) : station::LoadPlanFile(planFile);
    QByteArray planText = station::DefaultPlanJson();
    if (!planFile.isEmpty()) {
        QFile f(planFile);
        planText = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    auto* window = new station::StationWindow(*parts->bench, plan, &main);
    // The main window closed while the station kept a record back: the program ends with
    // the station, its last window.
    QObject::connect(window, &station::StationWindow::closed, &main, [&main] {
        if (!main.isVisible())
            QCoreApplication::quit();
    });
    // The window's destructor ends its run first, so the bench outlives every call into it.
    QObject::connect(window, &QObject::destroyed, [parts] { delete parts; });
    window->setToolVersion(VersionText().trimmed().replace('\n', QStringLiteral(", ")));
    window->setRatedValues(main.RatedVoltage, main.RatedCurrent);
    if (!benchFile.isEmpty())
        window->setBenchFile(benchFile);
    window->setPositionBench(PositionBench);
    ConnectStationToDatabase(*window, database, planText);
    window->setBeforeRun([&main, parts] {
        parts->bench->setPort(main.Portnum->currentIndex() + 1);
        // A port the console holds is handed over: its setting and station for a plan that
        // takes the open port, then closed (closing sends nothing), since a port opens once.
        std::optional<station::CommandBench::OpenPort> open;
        if (main.PortOpen) {
            open = station::CommandBench::OpenPort{
                {main.bps->currentIndex() + 1, main.chkbit->currentIndex() + 1, main.stopbits->currentIndex() + 1},
                main.DeviceAddress};
            main.TogglePort();
        }
        parts->bench->setOpenPort([open] { return open; });
        return QString();
    });
    return window;
}

} // namespace kv
