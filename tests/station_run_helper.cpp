// The tool's windows with the station, driven as the operator drives them, for the tests of
// what ends the program from outside: kv3370-station-run MODE PLAN [FOLDER]
//   run         "开始" for serial SIG-1; the test then signals or kills the process
//   lastwindow  the run's record refused by its folder, the main window closed, the record
//               written to FOLDER through "另选文件夹…", the station closed: the program ends
//   handsfree   as run, on the instruments of the bench file given after the plan (the
//               simulator's, kept as the station's reference equipment)
//   reopen      the windows with the bench file given after the plan, and nothing started
// COM1 is the simulator's link (KV3370_COM1), the records folder the station's setting.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "app/command_line.h"
#include "app/end_signals.h"
#include "console/main.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "tests/sim_equipment.h"

namespace {

template <typename T>
T* Named(QWidget& root, const QString& name)
{
    for (T* w : root.findChildren<T*>())
        if (w->accessibleName() == name)
            return w;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    kv::EndOnSignals();
    kv::StartOptions options;
    options.station = true;
    options.stationPlan = args[2];
    const bool reopen = args[1] == QLatin1String("reopen");
    if (reopen)
        options.bench = args.value(3);
    if (args[1] == QLatin1String("handsfree")) {
        options.bench = args.value(3);
        // The bench's instruments are the station's reference equipment, completed.
        kv::station::StationSettings settings = kv::station::LoadStationSettings();
        settings.equipment = kv::test::SimEquipment();
        kv::station::SaveStationSettings(settings);
    }
    kv::ApplyStartOptions(options);
    const std::unique_ptr<kv::TMainForm> form = kv::OpenWindows(options);
    auto* station = form->findChild<kv::station::StationWindow*>();
    if (!station)
        return 3;
    Named<QLineEdit>(*station, "序列号")->setText("SIG-1");
    if (args[1] == QLatin1String("lastwindow")) {
        Named<QLineEdit>(*station, "记录文件夹")->setText("/dev/null/records");
        station->setFolderChooser([folder = args.value(3)] { return folder; });
        QObject::connect(station, &kv::station::StationWindow::finished, station, [&form, station] {
            form->close();
            QTimer::singleShot(100, station, [station] {
                Named<QPushButton>(*station, "另选文件夹")->click();
                station->close();
            });
        });
    }
    if (!reopen)
        QTimer::singleShot(0, station, [station] { Named<QPushButton>(*station, "开始")->click(); });
    const int status = app.exec();
    kv::MainForm = nullptr;
    return status;
}
