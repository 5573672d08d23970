// The pass of several positions, hands-free, against the paced simulator at 9600 bit/s on the
// quick link: eight units beside one unit alone, in one run, and how long the thread that
// shows the pass was ever kept from its event loop meanwhile.
//   kv3370-positions-bench [UNITS]   (default 8)

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include "instruments/bench_file.h"
#include "link/qt_serial_device.h"
#include "link/serial_link.h"
#include "station/command_bench.h"
#include "station/instrument_operator.h"
#include "station/positions.h"
#include "tests/sim_bench.h"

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

PassOutcome RunPass(int units)
{
    PassOutcome out;
    std::mt19937 rng(std::random_device{}());
    std::optional<kv::test::SimRun> sim;
    int base = 0;
    for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
        base = 20000 + int(rng() % 40000);
        sim.emplace(QStringList{"--units", QString::number(units), "--link", "%D/com", "--pace", "--baud", "9600",
                                "--unit", "51", "--log", "%D/wire.log", "--instruments", QString::number(base)});
    }
    if (!sim->ready()) {
        out.problem = sim->errorText();
        return out;
    }
    QFile f(QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));
    if (!f.open(QIODevice::ReadOnly)) {
        out.problem = "no docs/bench-sim.json";
        return out;
    }
    QByteArray text = f.readAll();
    for (int k = 0; k < 4; ++k)
        text.replace(QByteArray::number(5025 + k), QByteArray::number(base + k));
    const instruments::BenchParse bench = instruments::ParseBench(text);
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
    QElapsedTimer wall, tick;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        out.longestStallMs = std::max(out.longestStallMs, tick.nsecsElapsed() / 1e6 - 5);
        tick.start();
    });
    QEventLoop loop;
    QObject::connect(worker, &QThread::finished, &loop, &QEventLoop::quit);
    wall.start();
    tick.start();
    timer.start();
    worker->start();
    loop.exec();
    out.seconds = wall.elapsed() / 1000.0;
    worker->wait();
    delete worker;
    for (const Record& r : records) {
        if (r.verdict == Verdict::Pass)
            ++out.passed;
        else if (out.problem.isEmpty())
            out.problem = QStringLiteral("position %1: %2 %3").arg(r.unit.position).arg(r.stoppedStep, r.stopReason);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int units = argc > 1 ? std::clamp(QString(argv[1]).toInt(), 2, 16) : 8;
    std::printf("Hands-free pass of the factory plan, paced simulator, 9600 bit/s, quick link\n");
    const PassOutcome one = RunPass(1);
    std::printf("  one unit alone:   %7.1f s, %d of 1 passed, longest event-loop stall %.1f ms %s\n", one.seconds,
                one.passed, one.longestStallMs, qPrintable(one.problem));
    const PassOutcome many = RunPass(units);
    std::printf("  %2d units at once: %7.1f s, %d of %d passed, longest event-loop stall %.1f ms %s\n", units,
                many.seconds, many.passed, units, many.longestStallMs, qPrintable(many.problem));
    const double ratio = one.seconds > 0 ? many.seconds / one.seconds : 0;
    std::printf("  ratio %.2f (goal at most 1.30); longest stall goal at most 50 ms\n", ratio);
    const bool met = one.passed == 1 && many.passed == units && ratio <= 1.3
                     && std::max(one.longestStallMs, many.longestStallMs) <= 50;
    std::printf("%s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
