// The pass of several positions, hands-free, against the paced simulator at 9600 bit/s on the
// quick link: eight units beside one unit alone, in one run, in the real station window, and
// how long the window's event loop was ever kept from running meanwhile.
//   kv3370-positions-bench [UNITS] [--thread]   (default 8; --thread also times the pass on a
//                                                plain thread, its progress shown in labels)

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "app/station_start.h"
#include "instruments/bench_file.h"
#include "link/qt_serial_device.h"
#include "link/serial_link.h"
#include "station/command_bench.h"
#include "station/instrument_operator.h"
#include "station/positions.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "tests/sim_bench.h"
#include "tests/sim_equipment.h"

using namespace kv;
using namespace kv::station;

namespace {

// Nobody at the bench: whatever the instruments cannot do ends the run.
class Nobody : public Operator {
public:
    Answer setSource(const SourceSetting&, const QString&) override { return Answer::Stop; }
    Answer resetUnit(const QString&) override { return Answer::Stop; }
    std::optional<double> readVoltmeter(int, const QString&) override { return std::nullopt; }
    Answer notStable(const QString&) override { return Answer::Stop; }
};

// Each position's live readings go to the window's thread, as the station window's do.
class Shown : public Progress {
public:
    explicit Shown(QLabel& label) : label_(label) {}
    void live(const Reading& r, const StabilityStatus& s) override
    {
        const QString text = StabilityText(s) + QStringLiteral(" Ua %1 V").arg(r.voltage[0], 0, 'f', 3);
        QMetaObject::invokeMethod(&label_, [l = &label_, text] { l->setText(text); }, Qt::QueuedConnection);
    }

private:
    QLabel& label_;
};

struct PassOutcome {
    double seconds = 0;
    double longestStallMs = 0;
    int passed = 0;
    QString problem;
};

// The paced simulator with `units` units and its instruments on ports of their own, and the
// shipped bench file at those ports.
struct Simulated {
    std::optional<kv::test::SimRun> sim;
    QByteArray benchText;
    QString problem;
    explicit Simulated(int units)
    {
        std::mt19937 rng(std::random_device{}());
        int base = 0;
        for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
            base = 20000 + int(rng() % 40000);
            sim.emplace(QStringList{"--units", QString::number(units), "--link", "%D/com", "--pace", "--baud", "9600",
                                    "--unit", "51", "--log", "%D/wire.log", "--instruments", QString::number(base)});
        }
        if (!sim->ready()) {
            problem = sim->errorText();
            return;
        }
        QFile f(QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));
        if (!f.open(QIODevice::ReadOnly)) {
            problem = "no docs/bench-sim.json";
            return;
        }
        benchText = f.readAll();
        for (int k = 0; k < 4; ++k)
            benchText.replace(QByteArray::number(5025 + k), QByteArray::number(base + k));
    }
};

// Counts how long the event loop of this thread was kept from a 5 ms timer.
struct StallWatch {
    double longestMs = 0;
    QElapsedTimer tick;
    QTimer timer;
    StallWatch()
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longestMs = std::max(longestMs, tick.nsecsElapsed() / 1e6 - 5);
            tick.start();
        });
        tick.start();
        timer.start();
    }
};

void Tally(PassOutcome& out, const QList<Record>& records)
{
    for (const Record& r : records) {
        if (r.verdict == Verdict::Pass)
            ++out.passed;
        else if (out.problem.isEmpty())
            out.problem = QStringLiteral("position %1: %2 %3").arg(r.unit.position).arg(r.stoppedStep, r.stopReason);
    }
}

// The pass in the station window as the technician starts it: the serials in the fields, "开始",
// the positions from the bench file (a unit alone on COM1).
PassOutcome RunWindow(int units)
{
    PassOutcome out;
    Simulated s(units);
    if (!s.problem.isEmpty()) {
        out.problem = s.problem;
        return out;
    }
    QJsonObject bench = QJsonDocument::fromJson(s.benchText).object();
    if (units > 1) {
        QJsonArray positions;
        for (int k = 1; k <= units; ++k)
            positions << QJsonObject{{"port", s.sim->path(QStringLiteral("com%1").arg(k))}};
        bench["positions"] = positions;
    }
    QTemporaryDir dir;
    QFile file(dir.filePath("bench.json"));
    if (!file.open(QIODevice::WriteOnly)) {
        out.problem = "no bench file";
        return out;
    }
    file.write(QJsonDocument(bench).toJson());
    file.close();
    qputenv("KV3370_COM1", s.sim->path("com1").toLocal8Bit());
    // The simulated instruments as completed reference equipment, as the technician keeps them.
    StationSettings settings = LoadStationSettings();
    settings.equipment = kv::test::SimEquipment();
    SaveStationSettings(settings);
    SerialLink link;
    link.SetQuick(true);
    CommandBench alone(link, 1, [] { return std::make_unique<QtSerialDevice>(); });
    StationWindow window(alone, ParsePlan(DefaultPlanJson()));
    window.setPositionBench(kv::PositionBench);
    window.setBenchFile(file.fileName());
    for (QLineEdit* e : window.findChildren<QLineEdit*>()) {
        if (e->accessibleName() == "记录文件夹")
            e->setText(dir.filePath("records"));
        if (e->accessibleName() == "序列号" && units == 1)
            e->setText("BENCH-1");
        for (int k = 1; k <= units && units > 1; ++k)
            if (e->accessibleName() == QStringLiteral("表位%1序列号").arg(k))
                e->setText(QStringLiteral("BENCH-%1").arg(k));
    }
    window.show();
    // Nobody at the bench: a prompt the instruments cannot answer ends the pass.
    QObject::connect(&window, &StationWindow::promptShown, &window, [&](PromptKind, const QString& text, const SourceSetting&, int) {
        out.problem = "asked: " + text;
        for (QPushButton* b : window.findChildren<QPushButton*>())
            if (b->accessibleName() == "停止")
                QTimer::singleShot(0, b, &QPushButton::click);
    });
    QPushButton* start = nullptr;
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->accessibleName() == "开始")
            start = b;
    QElapsedTimer wall;
    wall.start();
    start->click();
    if (!window.running()) {
        out.problem = "the pass did not start";
        return out;
    }
    StallWatch watch;
    while (window.running())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    out.seconds = wall.elapsed() / 1000.0;
    out.longestStallMs = watch.longestMs;
    Tally(out, units > 1 ? window.lastRecords() : QList<Record>{*window.lastRecord()});
    return out;
}

PassOutcome RunPass(int units)
{
    PassOutcome out;
    Simulated s(units);
    if (!s.problem.isEmpty()) {
        out.problem = s.problem;
        return out;
    }
    const std::optional<kv::test::SimRun>& sim = s.sim;
    const instruments::BenchParse bench = instruments::ParseBench(s.benchText);
    if (!bench.bench) {
        out.problem = bench.error;
        return out;
    }

    std::vector<std::unique_ptr<SerialLink>> links;
    std::vector<std::unique_ptr<CommandBench>> benches;
    std::vector<std::unique_ptr<QLabel>> labels;
    std::vector<std::unique_ptr<Shown>> shown;
    SteadyClock clock;
    QList<Position> positions;
    for (int k = 1; k <= units; ++k) {
        links.push_back(std::make_unique<SerialLink>());
        links.back()->SetQuick(true);
        benches.push_back(std::make_unique<CommandBench>(
            *links.back(), 1,
            DeviceAt([] { return std::make_unique<QtSerialDevice>(); },
                     sim->path(QStringLiteral("com%1").arg(k)).toStdString())));
        labels.push_back(std::make_unique<QLabel>());
        labels.back()->show();
        shown.push_back(std::make_unique<Shown>(*labels.back()));
        UnitInfo unit;
        unit.serial = QStringLiteral("BENCH-%1").arg(k);
        unit.position = k;
        positions << Position{benches.back().get(), &clock, unit, shown.back().get()};
    }

    // The pass on a worker of its own, its instruments made there; this thread only shows it.
    QList<Record> records;
    Nobody nobody;
    StopToken stopAll;
    QThread* worker = QThread::create([&] {
        InstrumentOperator op(*bench.bench, nobody, stopAll, 220, 10);
        PositionsPass pass(DefaultPlan(), op, positions, "bench");
        pass.setVoltmeterReader([&op](int position, int output, const QString& prompt) {
            return op.readVoltmeter(2 * (position - 1) + output, prompt);
        });
        records = pass.run();
        op.switchOff();
    });
    QElapsedTimer wall;
    QEventLoop loop;
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    wall.start();
    StallWatch watch;
    worker->start();
    loop.exec();
    out.seconds = wall.elapsed() / 1000.0;
    out.longestStallMs = watch.longestMs;
    worker->wait();
    delete worker;
    Tally(out, records);
    return out;
}


// Prints one unit alone and `units` at once, and whether the goals were met.
bool Report(const char* where, const PassOutcome& one, const PassOutcome& many, int units)
{
    std::printf("%s\n", where);
    std::printf("  one unit alone:   %7.1f s, %d of 1 passed, longest event-loop stall %.1f ms %s\n", one.seconds,
                one.passed, one.longestStallMs, qPrintable(one.problem));
    std::printf("  %2d units at once: %7.1f s, %d of %d passed, longest event-loop stall %.1f ms %s\n", units,
                many.seconds, many.passed, units, many.longestStallMs, qPrintable(many.problem));
    const double ratio = one.seconds > 0 ? many.seconds / one.seconds : 0;
    std::printf("  ratio %.2f (goal at most 1.30); longest stall goal at most 50 ms\n", ratio);
    const bool met = one.passed == 1 && many.passed == units && ratio <= 1.3
                     && std::max(one.longestStallMs, many.longestStallMs) <= 50;
    std::printf("%s\n", met ? "met" : "NOT met");
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    // The station's settings and records go to a scratch home, never the user's.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath("data").toLocal8Bit());
    QApplication app(argc, argv);
    int units = 8;
    bool thread = false;
    for (int i = 1; i < argc; ++i) {
        if (QString(argv[i]) == "--thread")
            thread = true;
        else
            units = std::clamp(QString(argv[i]).toInt(), 2, 16);
    }
    SetQuickLink(true);
    std::printf("Hands-free pass of the factory plan, paced simulator, 9600 bit/s, quick link\n");
    const PassOutcome one = RunWindow(1);
    const PassOutcome many = RunWindow(units);
    bool met = Report("In the station window:", one, many, units);
    if (thread)
        met = Report("On a thread, its progress shown in labels:", RunPass(1), RunPass(units), units) && met;
    return met ? 0 : 1;
}
