/*
 * Calibrates a simulated transducer with the tool's own commands and checks what it then reads.
 * The shared steps go through three things a concrete bench supplies, its link, its control line
 * and its wait, so one sequence runs both on a fake clock and against a simulator process in real
 * time. Results stay in the bench for the tests to look into. A separate probe hands frames
 * straight to the model, past any link. calibrate() needs its steps in the order given, and
 * ReadsOff judges the unit afterwards.
 */
#include "tests/model_bench.h"

#include <QThread>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "device/register_map.h"
#include "formlib/conversions.h"
#include "sim/control.h"
#include "tests/sim_bench.h"

namespace kv::test {

namespace {

std::string Describe(const char* step, const Outcome& o)
{
    // Indexed by the integer value of o.stop, so the words must stand in the order of Stop's
    // enumerators, one for each.
    static const char* const stops[] = {"done", "link failed", "short read", "out of range", "bad value", "error"};
    return std::string(step) + ": " + stops[static_cast<int>(o.stop)] + " at step " + std::to_string(o.step)
           + ", link outcome " + std::to_string(static_cast<int>(o.link.outcome))
           + (o.error ? ", " + std::string(o.error->what()) : "");
}

} // namespace

// Sends the frame under the line settings the model itself holds, so a change of those does not
// cut the probe off. An exception reply fails the function check, as its function byte has the top
// bit set (0x83 for 0x03), and a reply with another number of words than asked comes back empty
// too.
std::optional<std::vector<uint16_t>> ModelProbe::block(uint8_t fn, uint16_t first, uint16_t count)
{
    const auto reply = m.handleFrame({m.lineSettings(), true}, BuildFrame(m.station(), fn, first, count).data());
    RegisterBlock words{};
    if (!reply || reply->bytes.size() < 5 || reply->bytes[1] != fn
        || ParseWords(reply->bytes.data(), reply->bytes.size(), words) != count)
        return std::nullopt;
    return std::vector<uint16_t>(words.begin(), words.begin() + count);
}

std::optional<std::vector<uint16_t>> ModelProbe::readRegisters(uint16_t first, uint16_t count)
{
    return block(FnReadRegisters, first, count);
}

std::optional<std::vector<uint16_t>> ModelProbe::readRaw(uint16_t first, uint16_t count)
{
    return block(FnReadRaw, first, count);
}

void ModelProbe::source(double powerFactor, double voltage, double current)
{
    // The model takes the phase shift in degrees: a power factor of 0.5 becomes 60, 1.0 becomes 0.
    // The factor must lie in -1 to 1, outside which acos gives NaN.
    m.setSource(-1, {voltage, current, std::acos(powerFactor) * 180.0 / M_PI});
}

void ModelProbe::wait(double seconds)
{
    m.advance(std::chrono::duration_cast<sim::TransducerModel::Duration>(std::chrono::duration<double>(seconds)));
}

void Bench::source(double powerFactor, double voltage, double current)
{
    char line[128];
    std::snprintf(line, sizeof line, "source all voltage %.6f current %.6f pf %.6f", voltage, current, powerFactor);
    control(line);
}

void Bench::reset()
{
    control("reset");
}

std::string Bench::voltmeterText(int output)
{
    return control("voltmeter " + std::to_string(output));
}

double Bench::voltmeter(int output)
{
    // atof gives 0 for a text that does not start with a number, so an error answer reads as 0
    // here; voltmeterText() has the answer itself.
    return std::atof(voltmeterText(output).c_str());
}

std::optional<std::vector<uint16_t>> Bench::readRegisters(uint16_t first, uint8_t count)
{
    RegisterBlock words{};
    int got = 0;
    if (!link().ReadRegisters(station, first, count, words, got) || got < count)
        return std::nullopt;
    return std::vector<uint16_t>(words.begin(), words.begin() + count);
}

std::optional<std::vector<uint16_t>> Bench::readRaw(uint16_t first, uint8_t count)
{
    RegisterBlock words{};
    int got = 0;
    if (!link().ReadRawRegisters(station, first, count, words, got) || got < count)
        return std::nullopt;
    return std::vector<uint16_t>(words.begin(), words.begin() + count);
}

std::optional<RegisterBlock> Bench::readout()
{
    const ReadoutResult r = ReadMeasurements(link(), station);
    if (!r.outcome.ok())
        return std::nullopt;
    return r.words;
}

Outcome Bench::clearGains()
{
    return ClearGainFactors(link(), station).outcome;
}

Outcome Bench::calibrateVipc()
{
    vipc = CalibrateGains(link(), station, GainKind::Vipc);
    return vipc.outcome;
}

Outcome Bench::calibrateReactive()
{
    reactive = CalibrateGains(link(), station, GainKind::Reactive);
    return reactive.outcome;
}

Outcome Bench::clearCompensation()
{
    return ClearPhaseCompensation(link(), station).outcome;
}

Outcome Bench::compensatePhase()
{
    // The power is read from the member when the command asks for it, in place of the operator's
    // prompt.
    phase = CompensatePhases(link(), station, [this] { return referencePower; }, ratedVoltage, ratedCurrent);
    return phase.outcome;
}

bool Bench::calibrateOutput(int output, int code)
{
    // Outputs count from 1 for the caller and the voltmeter, from 0 in the arrays and the command,
    // so `output` must be 1 or 2.
    AnalogResult& r = outputs[output - 1];
    std::string& text = typed[output - 1];
    // The prompt takes the text as the window's does; a text that is no number ends it.
    try {
        // The voltmeter is read inside the callback, at the moment the command wants the voltage,
        // and the text is kept for calibrate()'s message.
        r = CalibrateAnalogOutput(link(), station, output - 1, code, [&]() -> std::optional<float> {
            text = voltmeterText(output);
            return ToSingle(StrToFloat(QString::fromStdString(text)));
        });
    } catch (const Exception& e) {
        r.outcome.stop = Stop::Error;
        r.outcome.error = e;
    }
    return r.set.written && r.correct && r.correct->written && r.outcome.ok();
}

std::string Bench::calibrate()
{
    source(1.0);
    wait(settleWait);
    if (const Outcome o = clearGains(); !o.ok())
        return Describe("clear gains", o);
    if (const Outcome o = calibrateVipc(); !o.ok())
        return Describe("VIPC calibration", o);
    source(1.0); // "请将功率因数设置为1.0进行无功标定"
    wait(settleWait);
    if (const Outcome o = calibrateReactive(); !o.ok())
        return Describe("reactive calibration", o);
    // From here on the source stays at 0.5, the setting referencePower is worked out for (220 x 10
    // x 0.5 = 1100); changing one means changing the other.
    source(0.5); // "请将功率因数置成0.5后清除补偿"
    wait(settleWait);
    if (const Outcome o = clearCompensation(); !o.ok())
        return Describe("clear compensation", o);
    reset(); // "请复位后进行相位补偿"
    wait(settleWait);
    if (const Outcome o = compensatePhase(); !o.ok())
        return Describe("phase compensation", o);
    for (int output = 1; output <= 2; ++output)
        if (!calibrateOutput(output, 3000))
            return "output " + std::to_string(output) + ": typed '" + typed[output - 1] + "'";
    return {};
}

std::vector<std::string> ReadsOff(Bench& bench, double powerFactor, int tolerance)
{
    bench.source(powerFactor);
    bench.wait(bench.settleWait);
    const auto w = bench.readout();
    if (!w)
        return {"no reply to the readout"};
    const double sine = std::sqrt(1.0 - powerFactor * powerFactor);
    struct Quantity {
        const char* name;
        int reg;
        double want;
        bool isSigned;
    };
    // Each quantity has three words in a row from `reg`, phases A to C, and 10000 counts stand for
    // the rated value. At power factor 0.5 the reactive power wanted is 10000 x 0.866 = 8660.
    const Quantity quantities[] = {
        {"voltage", 8, 10000, false},
        {"current", 14, 10000, false},
        {"active power", 17, 10000 * powerFactor, true},
        {"reactive power", 20, 10000 * sine, true},
        {"power factor", 23, 10000 * powerFactor, true},
        {"apparent power", 26, 10000, false},
    };
    std::vector<std::string> off;
    for (const Quantity& q : quantities)
        for (int k = 0; k < 3; ++k) {
            const uint16_t word = (*w)[q.reg + k];
            // The powers and the power factor are two's complement: the word 64536 reads -1000.
            const double got = q.isSigned ? static_cast<int16_t>(word) : word;
            if (std::abs(got - q.want) > tolerance)
                off.push_back(std::string("phase ") + char('A' + k) + " " + q.name + ": " + std::to_string(int(got))
                              + ", want " + std::to_string(int(std::lround(q.want))));
        }
    return off;
}

// m is bound to the model inside the line, so the class has to declare line_ before m.
ModelBench::ModelBench() : line_(std::make_shared<sim::InProcessLine>()), m(line_->model)
{
    line_->clock = &clock_;
    m.setClock([this] { return std::chrono::milliseconds(clock_.now); });
    link_.SetDeviceFactory([line = line_] { return std::unique_ptr<SerialDevice>(new sim::ModelPort(line)); });
    // Each look at the tick counter costs 1 ms, so a loop that waits on ticks alone still reaches
    // its time-out.
    link_.SetTickCounter([this] { return clock_.now++; });
    link_.SetSleeper([this](uint32_t ms) { clock_.now += ms; });
    // Widened before multiplying: in 32 bits the microseconds would wrap after 4294967 ms, about
    // 72 minutes.
    link_.SetClock([this] { return std::chrono::microseconds(int64_t{clock_.now} * 1000); });
    // The mode the run was started in: CTest runs these suites once with each link.
    link_.SetQuick(QuickLink());
    opened = link_.Open(1, 6, 1, 1); // the transducer's own 9600 bit/s, no parity, one stop bit
}

std::string ModelBench::control(const std::string& line)
{
    return sim::ControlCommand(m, line);
}

void ModelBench::wait(double seconds)
{
    clock_.now += static_cast<uint32_t>(std::lround(seconds * 1000));
}

WireBench::WireBench(const QString& ptyLink, ControlClient& control, bool quick) : control_(control)
{
    com1_.set(ptyLink.toLocal8Bit());
    link_.SetQuick(quick);
    opened = link_.Open(1, 6, 1, 1);
}

std::string WireBench::control(const std::string& line)
{
    return control_.ask(line);
}

void WireBench::wait(double seconds)
{
    QThread::usleep(static_cast<unsigned long>(seconds * 1e6));
}

} // namespace kv::test
