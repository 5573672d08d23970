// The hands-free run's figures: the factory plan on the simulated unit (kv3370-sim --pace at
// 9600 bit/s, quick link), scan to verdict, once with every prompt answered at once through
// the simulator's control channel (the tool's own time and the model's settling) and once
// answered by the simulated instruments; and how much of the hands-free run the instruments'
// traffic took. Run by scripts/bench.

#include <cstdio>
#include <type_traits>
#include <random>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include "instruments/bench_file.h"
#include "link/qt_serial_device.h"
#include "station/command_bench.h"
#include "station/instrument_operator.h"
#include "station/sequence.h"
#include "tests/fixtures.h"
#include "tests/sim_bench.h"

using namespace kv;
using namespace kv::station;

namespace {

// The technician with no reaction time: the bench set through the simulator's control channel.
class InstantOperator : public Operator {
public:
    explicit InstantOperator(kv::test::ControlClient& c) : control_(c) {}
    Answer setSource(const SourceSetting& s, const QString&) override
    {
        control_.ask(QStringLiteral("source all voltage %1 current %2 pf %3")
                         .arg(s.voltage)
                         .arg(s.current)
                         .arg(s.powerFactor)
                         .toStdString());
        return Answer::Continue;
    }
    Answer resetUnit(const QString&) override
    {
        control_.ask("reset");
        return Answer::Continue;
    }
    std::optional<double> readVoltmeter(int channel, const QString&) override
    {
        return QString::fromStdString(control_.ask("voltmeter " + std::to_string(channel))).toDouble();
    }
    Answer notStable(const QString&) override { return Answer::Stop; }

private:
    kv::test::ControlClient& control_;
};

// Times every call into the operator it passes on to.
class TimedOperator : public Operator {
public:
    explicit TimedOperator(Operator& inner) : inner_(inner) {}
    Answer setSource(const SourceSetting& s, const QString& p) override { return timed([&] { return inner_.setSource(s, p); }); }
    Answer resetUnit(const QString& p) override { return timed([&] { return inner_.resetUnit(p); }); }
    std::optional<double> readVoltmeter(int ch, const QString& p) override
    {
        return timed([&] { return inner_.readVoltmeter(ch, p); });
    }
    Answer notStable(const QString& m) override { return inner_.notStable(m); }
    QString failure() const override { return inner_.failure(); }
    bool hasReferenceMeter() const override { return inner_.hasReferenceMeter(); }
    Answer readReferenceMeter(MeterReading& into) override { return timed([&] { return inner_.readReferenceMeter(into); }); }
    double ms = 0;
    int calls = 0;

private:
    template <typename F>
    std::invoke_result_t<F> timed(F f)
    {
        QElapsedTimer t;
        t.start();
        auto r = f();
        ms += t.nsecsElapsed() / 1e6;
        ++calls;
        return r;
    }
    Operator& inner_;
};

struct Run {
    double wallMs = 0;
    Record record;
};

Run RunUnit(const QString& com1, Operator& op)
{
    const kv::test::EnvVar port("KV3370_COM1", com1.toLocal8Bit());
    SerialLink link;
    link.SetQuick(true);
    CommandBench bench(link, 1, [] { return std::make_unique<QtSerialDevice>(); });
    SteadyClock clock;
    StopToken stop;
    UnitInfo unit;
    unit.serial = "BENCH-17";
    RunContext ctx{bench, op, clock, stop, nullptr, "bench"};
    QElapsedTimer t;
    t.start();
    Run r;
    r.record = RunSequence(DefaultPlan(), unit, ctx);
    r.wallMs = t.nsecsElapsed() / 1e6;
    return r;
}

bool Passed(const Run& r, const char* which)
{
    if (r.record.verdict == Verdict::Pass)
        return true;
    std::printf("%s run did not pass: %s %s\n", which, r.record.stoppedStep.toUtf8().constData(),
                r.record.stopReason.toUtf8().constData());
    for (const StepRecord& s : r.record.steps)
        std::printf("  %s %s %s\n", StepKey(s.kind).toUtf8().constData(), s.failure.toUtf8().constData(),
                    s.lines.join(" / ").left(300).toUtf8().constData());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::mt19937 rng(std::random_device{}());
    std::optional<kv::test::SimRun> sim;
    int base = 0;
    for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
        base = 20000 + int(rng() % 40000);
        sim.emplace(QStringList{"--link", "%D/com1", "--control", "%D/control", "--pace", "--unit", "17",
                                "--instruments", QString::number(base)});
    }
    if (!sim || !sim->ready()) {
        std::printf("kv3370-sim did not start\n");
        return 1;
    }
    kv::test::ControlClient control(sim->path("control"));
    InstantOperator instant(control);
    const Run manual = RunUnit(sim->path("com1"), instant);

    // The same unit drawn afresh: the simulator again, the instruments on its ports.
    sim.reset();
    for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
        base = 20000 + int(rng() % 40000);
        sim.emplace(QStringList{"--link", "%D/com1", "--control", "%D/control", "--pace", "--unit", "17",
                                "--instruments", QString::number(base)});
    }
    QFile f(QStringLiteral(KV3370_SOURCE_DIR "/docs/bench-sim.json"));
    if (!sim || !sim->ready() || !f.open(QIODevice::ReadOnly)) {
        std::printf("kv3370-sim did not start again\n");
        return 1;
    }
    QByteArray text = f.readAll();
    for (int k = 0; k < 4; ++k)
        text.replace(QByteArray::number(5025 + k), QByteArray::number(base + k));
    const instruments::BenchParse bench = instruments::ParseBench(text);
    if (!bench.bench) {
        std::printf("%s\n", bench.error.toUtf8().constData());
        return 1;
    }
    kv::test::ControlClient control2(sim->path("control"));
    InstantOperator nobody(control2);
    StopToken never;
    InstrumentOperator instruments(*bench.bench, nobody, never, 220, 10);
    // The relay's off time and the unit's start after it are the bench's, as the model's
    // settling is: kept apart.
    double offMs = 0;
    instruments.setSleeper([&](int ms) {
        QElapsedTimer t;
        t.start();
        QThread::msleep(ms);
        offMs += t.nsecsElapsed() / 1e6;
    });
    TimedOperator timed(instruments);
    const Run handsFree = RunUnit(sim->path("com1"), timed);
    instruments.switchOff();

    const double traffic = timed.ms - offMs;
    std::printf("Factory plan, simulated unit 17, 9600 bit/s, quick link, paced simulator\n");
    std::printf("%-44s %10.0f ms\n", "prompts answered at once (tool + settling)", manual.wallMs);
    std::printf("%-44s %10.0f ms  (%.3f x; goal at most 1.2 x)\n", "hands-free, scan to verdict", handsFree.wallMs,
                handsFree.wallMs / manual.wallMs);
    std::printf("%-44s %10.0f ms  (%.2f %% of the run; goal under 5 %%) in %d calls\n", "instrument traffic", traffic,
                100.0 * traffic / handsFree.wallMs, timed.calls);
    std::printf("%-44s %10.0f ms\n", "reset relay off and start times (bench file)", offMs);
    // Both runs said, so that a run that did not pass is never taken for a figure.
    const bool manualPassed = Passed(manual, "The manual");
    const bool handsFreePassed = Passed(handsFree, "The hands-free");
    const bool ok = manualPassed && handsFreePassed && handsFree.wallMs <= 1.2 * manual.wallMs
                    && traffic < 0.05 * handsFree.wallMs;
    return ok ? 0 : 1;
}
