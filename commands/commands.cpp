/*
 * Runs the transducer's commands as sequences of register reads and writes over a SerialLink the
 * caller owns, and hands back result structs instead of showing anything. A sequence ends at its
 * first failure, with the step and the cause put in an Outcome by the small helpers at the top;
 * nothing already written is rolled back, so the counts in a result tell how far the device was
 * changed. Computed values are checked against their register's range before they are narrowed and
 * sent. The search and the full configuration also close and reopen the port, and the full
 * configuration changes the station it talks to midway.
 */
#include "commands/commands.h"

#include "commands/calibration_math.h"
#include "device/register_map.h"
#include "link/port_names.h"

namespace kv {

namespace {

// Copies the link's last result, so it has to be called before another transaction or Close() on
// the same link replaces the cause of the failure.
Outcome linkFailed(const SerialLink& link, int step)
{
    Outcome o;
    o.stop = Stop::LinkFailed;
    o.step = step;
    o.link = link.LastResult();
    return o;
}

// For stops the link did not cause: `link` and `error` keep their defaults, and the reader has to
// go by `stop`.
Outcome stopped(Stop stop, int step)
{
    Outcome o;
    o.stop = stop;
    o.step = step;
    return o;
}

Outcome raised(const Exception& e, int step)
{
    Outcome o;
    o.stop = Stop::Error;
    o.step = step;
    o.error = e;
    return o;
}

// Hooks are optional, and calling an empty std::function throws std::bad_function_call, hence the
// test.
void tell(const std::function<void()>& hook)
{
    if (hook)
        hook();
}

// n is the phase counted from 1, so phase 1 gives Phase_Comp itself and phase 3 gives Phase_Comp +
// 2.
uint16_t phaseRegister(int n)
{
    return static_cast<uint16_t>(Param::Phase_Comp - 1 + n);
}

// Channels count from 0 here, unlike ApplyChannel, which counts them from 1. Anything but 0
// selects output 1.
uint16_t codeRegister(int channel)
{
    return channel == 0 ? Param::Out0_Code : Param::Out1_Code;
}

// The three phase powers; false on a failed or short read.
bool readPhasePowers(SerialLink& link, uint8_t station, RegisterBlock& words)
{
    int count = 0;
    return link.ReadRegisters(station, Measurement::PhaseActivePowerA, Measurement::PhaseCount, words, count)
           && count >= Measurement::PhaseCount;
}

} // namespace

// The table is built on the first call and shared afterwards, so the reference stays valid for
// callers to keep.
const std::array<LineAttempt, 40>& SearchOrder()
{
    static const std::array<LineAttempt, 40> order = [] {
        std::array<LineAttempt, 40> a{};
        // Each pair is parity code, then stop bit code. The baud rate varies fastest: entry 0 is
        // {1, 1, 1}, entry 10 is {1, 2, 1} and entry 25 is {6, 1, 2}. Four pairs times ten rates
        // fill the array exactly; another pair needs a larger array.
        static const int passes[4][2] = {{1, 1}, {2, 1}, {1, 2}, {3, 1}};
        int i = 0;
        for (const auto& pass : passes)
            for (int baud = 1; baud <= 10; ++baud)
                a[i++] = {baud, pass[0], pass[1]};
        return a;
    }();
    return order;
}

// The outcome starts as Done and is only replaced on a failure, so reaching the end is what makes
// found() true. An attempt that fails at the address still carries the commCfg it read.
AttemptResult TryLineSetting(SerialLink& link, int port, const LineAttempt& line, const SearchHooks& hooks)
{
    AttemptResult r;
    if (hooks.attempt)
        hooks.attempt(line);
    // The port may still be open at the previous attempt's setting, since a failed probe returns
    // without closing it.
    link.Close();
    if (!link.Open(port, line.baudIndex, line.parityCode, line.stopBitCode)) {
        r.outcome = linkFailed(link, 1);
        return r;
    }
    r.opened = true;
    tell(hooks.opened);

    // Station 0: the transducer answers it whatever address it has been given.
    uint16_t commCfg = 0;
    if (!link.ReadParameter(0, Param::Comm_Cfg, commCfg)) {
        r.outcome = linkFailed(link, 2);
        return r;
    }
    r.commCfg = commCfg;
    if (hooks.commCfg)
        hooks.commCfg(commCfg);
    uint16_t address = 0;
    if (!link.ReadParameter(0, Param::Addr, address)) {
        r.outcome = linkFailed(link, 3);
        return r;
    }
    r.address = address;
    return r;
}

// Keeps every attempt, including the failed ones, so a caller can show why each setting was
// rejected. Leaving the loop on success keeps the port open at the setting that answered; with no
// answer, `found` and `address` stay empty after 40 attempts.
SearchResult Search(SerialLink& link, int port, const SearchHooks& hooks)
{
    // Once for the whole search, which opens the port for every attempt: an adapter
    // plugged in or back since the last look is found, and no attempt scans again. The
    // link opens any other port number as COM1.
    Ports().RefreshFor(port >= 1 && port <= 4 ? port : 1);
    SearchResult r;
    for (const LineAttempt& line : SearchOrder()) {
        r.attempts.push_back(TryLineSetting(link, port, line, hooks));
        if (r.attempts.back().found()) {
            r.found = line;
            r.address = r.attempts.back().address;
            break;
        }
    }
    return r;
}

// A short reply leaves its words and wordCount in the result, but the outcome is not ok, so only
// the first wordCount words mean anything.
ReadoutResult ReadMeasurements(SerialLink& link, uint8_t station)
{
    ReadoutResult r;
    if (!link.ReadRegisters(station, Measurement::First, Measurement::Count, r.words, r.wordCount))
        r.outcome = linkFailed(link, 1);
    else if (r.wordCount < Measurement::Count) // those values never came
        r.outcome = stopped(Stop::ShortRead, 1);
    return r;
}

EnergyResetResult ResetEnergy(SerialLink& link, uint8_t station)
{
    EnergyResetResult r;
    for (uint16_t reg : Measurement::EnergyRegisters) {
        if (!link.WriteRegister(station, reg, 0)) {
            // `cleared` counts the writes that succeeded, so the failing one is the next: if the
            // third register fails, cleared is 2 and the step is 3.
            r.outcome = linkFailed(link, r.cleared + 1);
            return r;
        }
        ++r.cleared;
    }
    return r;
}

ClearGainsResult ClearGainFactors(SerialLink& link, uint8_t station)
{
    ClearGainsResult r;
    for (int n = 1; n <= 15; ++n) {
        // n counts from 1, so the registers run from Param::Gain to Param::Gain + 14. Gains
        // cleared before a failure stay at 0.
        if (!link.WriteParameter(station, static_cast<uint16_t>(Param::Gain - 1 + n), 0)) {
            r.outcome = linkFailed(link, n);
            return r;
        }
        ++r.cleared;
    }
    return r;
}

// Works in strict phases: eight block reads, averages, gains, the caller's check, the range check,
// then the writes. Up to the writes the device is only read, so a stop before them leaves its
// gains as they were; a failed write leaves the first `written` gains new and the rest old.
GainResult CalibrateGains(SerialLink& link, uint8_t station, GainKind kind, const GainHooks& hooks)
{
    const bool reactive = kind == GainKind::Reactive;
    const uint16_t first = reactive ? Raw::FirstReactive : Raw::First;
    const uint8_t count = reactive ? Raw::ReactiveCount : Raw::Count;
    GainResult r;
    // The Vipc block also spans the reactive channels, which are read with it but left out here.
    // The list holds channel numbers, not positions, and samples, averages and gains all follow
    // its order.
    for (int c = first; c < first + count; ++c)
        if (reactive || c < Raw::FirstReactive || c >= Raw::FirstReactive + Raw::ReactiveCount)
            r.channels.push_back(c);

    // Eight samples of at most 65535 add up to 524280, far inside 32 bits.
    std::vector<int32_t> sums(r.channels.size(), 0);
    for (int n = 1; n <= 8; ++n) {
        RegisterBlock raw{};
        int words = 0;
        if (!link.ReadRawRegisters(station, first, count, raw, words)) {
            r.outcome = linkFailed(link, n);
            return r;
        }
        // A short reply is a failed read: nothing may be computed from missing samples.
        if (words < count) {
            r.outcome = stopped(Stop::ShortRead, n);
            return r;
        }
        std::vector<uint16_t> values;
        for (size_t k = 0; k < r.channels.size(); ++k) {
            // The block starts at `first`, so the channel number has to be made relative to it
            // before indexing.
            values.push_back(raw[r.channels[k] - first]);
            sums[k] += values.back();
        }
        r.samples.push_back(values);
        if (hooks.sample)
            hooks.sample(n, values);
    }
    // Integer division drops the remainder: a sum of 807 gives 100. The largest sum gives 65535,
    // so the cast loses nothing.
    for (int32_t sum : sums)
        r.averages.push_back(static_cast<uint16_t>(sum / 8));

    // A gain that does not fit is only noted here, so that all gains are computed and the accept
    // hook sees the full list, including the ones that are too large.
    bool allFit = true;
    try {
        for (uint16_t average : r.averages) {
            r.gains.push_back(GainQuotient(average));
            allFit = allFit && GainFits(r.gains.back());
        }
    } catch (const Exception& e) {
        // The gain that threw was not appended, so size + 1 is the position in `channels`, from 1,
        // of the average that caused it.
        r.outcome = raised(e, static_cast<int>(r.gains.size()) + 1);
        return r;
    }
    if (hooks.accept && !hooks.accept(r.channels, r.gains)) {
        r.outcome = stopped(Stop::Refused, 0);
        return r;
    }
    // A gain of 65536 or more would go out cut to 16 bits: a wrong gain in the transducer.
    if (!allFit) {
        r.outcome = stopped(Stop::OutOfRange, 0);
        return r;
    }
    for (size_t k = 0; k < r.gains.size(); ++k) {
        // The register follows the channel number, not k: the first reactive gain goes to
        // Param::Gain + Raw::FirstReactive. The step reported on failure is the position in the
        // list instead.
        if (!link.WriteParameter(station, static_cast<uint16_t>(Param::Gain + r.channels[k]),
                                 static_cast<uint16_t>(r.gains[k]))) {
            r.outcome = linkFailed(link, static_cast<int>(k) + 1);
            return r;
        }
        ++r.written;
    }
    return r;
}

PhaseWriteResult ClearPhaseCompensation(SerialLink& link, uint8_t station)
{
    PhaseWriteResult r;
    for (int n = 1; n <= 3; ++n) {
        if (!link.WriteParameter(station, phaseRegister(n), 0)) {
            r.outcome = linkFailed(link, n);
            return r;
        }
        ++r.written;
    }
    return r;
}

// Computes, checks and writes one phase at a time, all from the powers read at the start. A stop
// at phase 2 therefore leaves phase 1 already changed in the device; writtenCount tells how many
// were.
PhaseCompensationResult CompensatePhases(SerialLink& link, uint8_t station,
                                         const std::function<double()>& referencePower, float ratedVoltage,
                                         float ratedCurrent, const PhaseHooks& hooks)
{
    PhaseCompensationResult r;
    RegisterBlock power{};
    if (!readPhasePowers(link, station, power)) {
        r.outcome = linkFailed(link, 0);
        return r;
    }
    r.powersRead = true;
    for (int n = 0; n < 3; ++n)
        r.powers[n] = power[n];
    if (hooks.powers)
        hooks.powers(r.powers);

    // Declared outside the try so that the handler can report the phase. It is still 0 while
    // referencePower() runs, which tells an error in the reference from one in a phase's count.
    int n = 0;
    try {
        const double reference = referencePower();
        for (n = 1; n <= 3; ++n) {
            const long long v = PhaseCompensationCount(power[n - 1], reference, ratedVoltage, ratedCurrent);
            // Stored before both checks, so a refused or out-of-range count can still be shown.
            r.counts[n - 1] = v;
            if (hooks.accept && !hooks.accept(n, v)) {
                r.outcome = stopped(Stop::Refused, n);
                return r;
            }
            // Cut to 8 bits a count outside the register's range would be a wrong compensation.
            if (!PhaseCountFits(v)) {
                r.outcome = stopped(Stop::OutOfRange, n);
                return r;
            }
            const uint8_t b = static_cast<uint8_t>(v & 0xFF);
            if (!link.WriteParameter(station, phaseRegister(n), b)) {
                r.outcome = linkFailed(link, n);
                return r;
            }
            r.written[n - 1] = b;
            ++r.writtenCount;
            if (hooks.written)
                hooks.written(n, b);
        }
    } catch (const Exception& e) {
        r.outcome = raised(e, n);
    }
    return r;
}

// Only the first readCount entries hold values that came; a 0 beyond them is not a reading.
PhaseReadResult ReadPhaseCompensation(SerialLink& link, uint8_t station)
{
    PhaseReadResult r;
    for (int n = 1; n <= 3; ++n) {
        if (!link.ReadParameter(station, phaseRegister(n), r.values[n - 1])) {
            r.outcome = linkFailed(link, n);
            return r;
        }
        ++r.readCount;
    }
    return r;
}

PhaseTypedWriteResult WritePhaseCompensation(SerialLink& link, uint8_t station, const std::array<int, 3>& typed,
                                             const PhaseTypedHooks& hooks)
{
    PhaseTypedWriteResult r;
    // All three are checked before the first write, so a bad third value cannot leave phases 1 and
    // 2 changed.
    for (int v : typed) {
        if (!TypedPhaseCountFits(v)) {
            r.outcome = stopped(Stop::OutOfRange, 0);
            return r;
        }
    }
    for (int n = 1; n <= 3; ++n) {
        // The low byte carries negative counts in two's complement: -1 goes out as 255 and -128 as
        // 128. A typed 255 therefore sends the same byte as -1.
        if (!link.WriteParameter(station, phaseRegister(n), static_cast<uint16_t>(typed[n - 1] & 0xFF))) {
            r.outcome = linkFailed(link, n);
            return r;
        }
        ++r.written;
    }
    tell(hooks.written);
    link.BusyWait(500); // the transducer measures with the new values meanwhile
    RegisterBlock power{};
    if (!readPhasePowers(link, station, power)) {
        r.outcome = linkFailed(link, 4);
        return r;
    }
    r.powersRead = true;
    for (int n = 0; n < 3; ++n)
        r.powers[n] = power[n];
    return r;
}

// `link` is filled after a successful write too, and stays at its default when the code is out of
// range, so look at inRange first.
AnalogSetResult SetAnalogCode(SerialLink& link, uint8_t station, int channel, int code)
{
    AnalogSetResult r;
    // Cut to 16 bits, a negative or too large code would set a wrong output level.
    if (!AnalogCodeFits(code))
        return r;
    r.inRange = true;
    r.written = link.WriteParameter(station, codeRegister(channel), static_cast<uint16_t>(code));
    r.link = link.LastResult();
    return r;
}

AnalogCorrectResult CorrectAnalogCode(SerialLink& link, uint8_t station, int channel, double code,
                                      float outputVoltage)
{
    AnalogCorrectResult r;
    r.corrected = CorrectedAnalogCode(code, outputVoltage);
    // The check has to come before the cast, because converting a double that does not fit
    // uint16_t is undefined. With the formula given in commands.h, code 30000 at 4.9 V becomes
    // 30612 and is written, while at 2 V it becomes 75000 and is not sent.
    if (!CorrectedAnalogCodeFits(r.corrected))
        return r;
    r.inRange = true;
    r.written = link.WriteParameter(station, codeRegister(channel), static_cast<uint16_t>(r.corrected));
    r.link = link.LastResult();
    return r;
}

// Once the first write has succeeded, the typed code stays in the register on every later stop,
// whether the voltage was not confirmed, the arithmetic failed or the corrected code did not fit.
// `measure` has to be set: it is called without a test.
AnalogResult CalibrateAnalogOutput(SerialLink& link, uint8_t station, int channel, int code,
                                   const std::function<std::optional<float>()>& measure)
{
    AnalogResult r;
    r.set = SetAnalogCode(link, station, channel, code);
    if (!r.set.inRange) {
        r.outcome.stop = Stop::OutOfRange;
        r.outcome.step = 1;
        return r;
    }
    // No measurement of an output that was never set.
    if (!r.set.written) {
        r.outcome = linkFailed(link, 1);
        return r;
    }
    r.outputVoltage = measure();
    if (!r.outputVoltage) {
        r.outcome.stop = Stop::NotConfirmed;
        return r;
    }
    // If the correction throws, the assignment never happens and `correct` stays empty. Past this
    // block it holds a value, which the dereferences below rely on.
    try {
        r.correct = CorrectAnalogCode(link, station, channel, code, *r.outputVoltage);
    } catch (const Exception& e) {
        r.outcome.stop = Stop::Error;
        r.outcome.error = e;
        return r;
    }
    if (!r.correct->inRange) {
        r.outcome.stop = Stop::OutOfRange;
        r.outcome.step = 2;
    } else if (!r.correct->written) {
        r.outcome = linkFailed(link, 2);
    }
    return r;
}

// A failed write returns with the port still open at the old setting. A failed reopen does not
// show in `write`, so callers have to look at `reopened` and `open` as well.
CommSettingsResult ApplyCommSettings(SerialLink& link, uint8_t station, uint16_t commCfg, int port,
                                     const LineAttempt& reopenAt, const CommSettingsHooks& hooks)
{
    CommSettingsResult r;
    if (!link.WriteParameter(station, Param::Comm_Cfg, commCfg)) {
        r.write = linkFailed(link, 1);
        return r;
    }
    link.Close();
    tell(hooks.closed);
    r.reopened = link.Open(port, reopenAt.baudIndex, reopenAt.parityCode, reopenAt.stopBitCode);
    r.open = link.LastResult();
    return r;
}

WriteResult ApplyWiring(SerialLink& link, uint8_t station, uint16_t wiring)
{
    WriteResult r;
    if (!link.WriteParameter(station, Param::Wire_Cfg, wiring))
        r.outcome = linkFailed(link, 1);
    return r;
}

WriteResult ApplyAddress(SerialLink& link, uint8_t station, uint16_t address)
{
    WriteResult r;
    if (!link.WriteParameter(station, Param::Addr, address))
        r.outcome = linkFailed(link, 1);
    return r;
}

// ReadConfiguration, ApplyChannel and ConfigureAll all index this order: the two registers of
// output 0, then the two of output 1, range before quantity. Reordering it would misplace values
// in all three.
const std::array<uint16_t, 4>& OutputRegisters()
{
    static const std::array<uint16_t, 4> regs = {Param::Out0_Cfg_I, Param::Out0_Cfg_Para, Param::Out1_Cfg_I,
                                                 Param::Out1_Cfg_Para};
    return regs;
}

WriteResult ApplyChannel(SerialLink& link, uint8_t station, int channel, uint16_t range, uint16_t quantity)
{
    WriteResult r;
    // Channel 1 starts at index 0 and channel 2 at index 2. The channel must be 1 or 2, since any
    // other value points outside the pairs.
    const uint16_t* regs = OutputRegisters().data() + 2 * (channel - 1);
    if (!link.WriteParameter(station, regs[0], range))
        r.outcome = linkFailed(link, 1);
    else if (!link.WriteParameter(station, regs[1], quantity))
        r.outcome = linkFailed(link, 2);
    return r;
}

ConfigReadback ReadConfiguration(SerialLink& link, uint8_t station, const ReadbackHooks& hooks)
{
    ConfigReadback r;
    int step = 0;
    // Counts the step before reading, so a failure names the read that failed. `into` is set only
    // on success, so an empty optional marks a value that did not come.
    auto read = [&](uint16_t reg, std::optional<uint16_t>& into) {
        ++step;
        uint16_t v = 0;
        if (!link.ReadParameter(station, reg, v)) {
            r.outcome = linkFailed(link, step);
            return false;
        }
        into = v;
        if (hooks.read)
            hooks.read(step, v);
        return true;
    };
    if (!read(Param::Comm_Cfg, r.commCfg) || !read(Param::Addr, r.address))
        return r;
    for (size_t i = 0; i < 4; ++i)
        if (!read(OutputRegisters()[i], r.outputs[i]))
            return r;
    if (!read(Param::Wire_Cfg, r.wiring))
        return r;
    // The value stays in `wiring` although the outcome is BadValue. The step is 7 here: two reads,
    // four outputs and this one.
    if (*r.wiring != WireThreePhaseFourWire && *r.wiring != WireThreePhaseThreeWire)
        r.outcome = stopped(Stop::BadValue, step);
    return r;
}

// The order matters: the new line setting cuts the connection, so it is followed by a reconnect,
// and the new address moves the device to another station before the outputs are written. A
// complete run makes seven writes but calls hooks.step eight times, because the reconnect counts
// as a step.
ConfigureAllResult ConfigureAll(SerialLink& link, uint8_t station, const Configuration& config,
                                const ConfigureAllHooks& hooks)
{
    ConfigureAllResult r;
    // Captures `station` by reference, so the assignments further down redirect the later writes.
    // Capturing it by value would keep sending to the old station.
    auto write = [&](int step, uint16_t reg, uint16_t value) {
        if (link.WriteParameter(station, reg, value)) {
            ++r.written;
            return true;
        }
        r.outcome = linkFailed(link, step);
        return false;
    };
    if (!write(1, Param::Comm_Cfg, config.commCfg))
        return r;
    tell(hooks.step);
    link.Close();
    tell(hooks.closed);
    // Reconnect at whatever setting the transducer now answers; the outcome shows in the
    // next write.
    if (hooks.reconnect) {
        station = hooks.reconnect();
        r.searchStation = station;
    }
    tell(hooks.step);
    if (!write(2, Param::Wire_Cfg, config.wiring))
        return r;
    tell(hooks.step);
    uint16_t address = config.address;
    // The hook may convert typed text and throw. By then the line setting and the wiring are
    // already written, and `written` is 2.
    try {
        if (hooks.address)
            address = hooks.address();
    } catch (const Exception& e) {
        r.outcome = raised(e, 3);
        return r;
    }
    if (!write(3, Param::Addr, address))
        return r;
    r.address = address;
    // The device now answers at its new address, so the outputs must go there: after address 17 is
    // written, steps 4 to 7 go to station 17.
    station = static_cast<uint8_t>(address & 0xFF);
    tell(hooks.step);
    for (int i = 0; i < 4; ++i) {
        if (!write(4 + i, OutputRegisters()[i], config.outputs[i]))
            return r;
        tell(hooks.step);
    }
    return r;
}

} // namespace kv
