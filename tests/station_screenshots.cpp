// Renders the station window's three pages offscreen to PNG files: the unit, the sequence at
// a prompt, and the verdict of a unit that was off as found and is within class 0.2 as left.
// The unit is the simulated one, on the tool's own operations over the in-process line.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QCheckBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cmath>

#include "sim/model_port.h"
#include "sim/unit.h"
#include "station/command_bench.h"
#include "station/settings.h"
#include "station/station_window.h"

using namespace kv::station;

namespace {

template <typename T>
T* Named(QWidget& root, const QString& name)
{
    for (T* w : root.findChildren<T*>())
        if (w->accessibleName() == name)
            return w;
    return nullptr;
}

// The station's clock and the model's move together, a quarter of a second a look.
class BenchTime : public Clock {
public:
    std::atomic<qint64> ms{0};
    qint64 nowMs() override { return ms += 250; }
};

bool WaitFor(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home; // the settings and records of this run only
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(out);

    auto line = std::make_shared<kv::sim::InProcessLine>();
    BenchTime clock;
    line->model.setClock([&clock] { return std::chrono::milliseconds(clock.ms.load()); });
    line->model.setUnit(kv::sim::DrawUnit(17));
    kv::SerialLink link;
    uint32_t ticks = 0;
    link.SetTickCounter([&ticks] { return ticks++; });
    link.SetSleeper([&ticks](uint32_t ms) { ticks += ms; });
    CommandBench bench(link, 1, [line] { return std::make_unique<kv::sim::ModelPort>(line); });
    StationSettings kept = LoadStationSettings();
    kept.equipment = {{"标准源", "XS-3", "1207", "C-2026-0311", QDate::currentDate().addYears(1), EquipmentRole::Source, 0.02},
                      {"数字电压表", "DM-6", "88412", "C-2026-0907", QDate::currentDate().addMonths(8),
                       EquipmentRole::Voltmeter, 0.01}};
    SaveStationSettings(kept);
    StationWindow w(bench, ParsePlan(DefaultPlanJson()));
    w.setClock(&clock);
    w.setToolVersion(QStringLiteral("KV3370-5标定软件 V1.0"));
    Named<QLineEdit>(w, "序列号")->setText("KV3370-5-240117");
    Named<QLineEdit>(w, "操作员")->setText("王工");
    for (int i = 0; i < 2; ++i)
        Named<QWidget>(w, "标准设备")->findChildren<QCheckBox*>().value(i)->setChecked(true);
    Named<QLineEdit>(w, "环境温度")->setText("23.5");
    Named<QLineEdit>(w, "记录文件夹")->setText(home.filePath("records"));
    auto* tabs = w.findChild<QTabWidget*>();
    w.show();
    app.processEvents();
    bool ok = w.grab().save(out + "/station-unit.png");

    // Stop at the prompt before the reactive calibration for the sequence page.
    int sources = 0;
    bool hold = true;
    QObject::connect(&w, &StationWindow::promptShown, &w,
                     [&](PromptKind kind, const QString&, const SourceSetting& s, int channel) {
                         if (kind == PromptKind::Source) {
                             line->model.setSource(-1, {s.voltage, s.current, std::acos(s.powerFactor) * 180 / M_PI});
                             if (++sources == 4 && hold)
                                 return;
                         }
                         if (kind == PromptKind::Reset)
                             line->model.reset();
                         if (kind == PromptKind::Voltmeter)
                             Named<QLineEdit>(w, "输出电压")
                                 ->setText(QString::number(line->model.outputVoltage(channel), 'f', 3));
                         QTimer::singleShot(0, &w, [&] { Named<QPushButton>(w, "继续")->click(); });
                     });
    Named<QPushButton>(w, "开始")->click();
    ok = WaitFor([&] { return sources == 4 && w.prompt() == PromptKind::Source; }) && ok;
    app.processEvents();
    ok = w.grab().save(out + "/station-sequence.png") && ok;
    hold = false;
    Named<QPushButton>(w, "继续")->click();
    ok = WaitFor([&] { return w.lastRecord().has_value(); }) && ok;
    tabs->setCurrentIndex(2);
    app.processEvents();
    ok = w.grab().save(out + "/station-result.png") && ok;
    return ok ? 0 : 1;
}
