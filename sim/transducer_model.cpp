/*
 * Simulates a measuring transducer on a serial line. Incoming bytes are cut into eight-byte
 * requests in hear, checked and counted in hearFrame, carried out in serve, and the reply may then
 * be altered by the fault set. A block read makes serve call refresh, and measureAt then turns the
 * settling source, the unit's errors and the gain and compensation parameters into raw counts,
 * register words and energy counts. Both halves share params_, so a written parameter can change
 * the line setting, the station or the next measurement. Nothing here sleeps: time comes from
 * now(), and pauses and delays are handed to the caller inside the Reply.
 */
#include "sim/transducer_model.h"

#include "sim/sim_options.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>

#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv::sim {

namespace {

// The CRC covers every byte already in the vector and goes out low byte first, so this must be the
// last step of building a reply; a byte changed afterwards makes the CRC wrong.
void appendCrc(std::vector<uint8_t>& bytes)
{
    const uint16_t crc = Crc16(bytes.data(), static_cast<int>(bytes.size()));
    bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<uint8_t>(crc >> 8));
}

std::vector<uint8_t> exceptionReply(uint8_t station, uint8_t function, uint8_t code)
{
    std::vector<uint8_t> r{station, static_cast<uint8_t>(function | 0x80), code};
    appendCrc(r);
    return r;
}

} // namespace

// The order matters: setUnit fills in the gains that measure then multiplies by. This first
// measurement adds no energy, because there is no earlier instant to count from.
TransducerModel::TransducerModel()
{
    params_[Param::Comm_Cfg] = 0x0503; // 9600 bit/s, no parity, one stop bit
    params_[Param::Addr] = 1;
    params_[Param::Wire_Cfg] = WireThreePhaseFourWire;
    setUnit({});
    measure();
}

void TransducerModel::setMeasurements(const Measurements& m)
{
    // The clamp keeps acos within its domain, where it would otherwise give NaN. The angle comes
    // out between 0 and 180 degrees, so a factor of 0.5 becomes a lag of 60 degrees.
    const double pf = std::clamp(m.powerFactor, -1.0, 1.0);
    source_.fill({m.voltage, m.current, std::acos(pf) * 180.0 / std::numbers::pi});
    // With start and target equal, applied gives the same value at any elapsed time, which is what
    // skips the settling.
    from_ = source_;
    measure();
}

// Any negative phase selects all three, and a phase above 2 changes nothing. No measurement is
// made here; the next one picks the change up.
void TransducerModel::setSource(int phase, const PhaseSource& s)
{
    const Duration t = now();
    for (int k = 0; k < 3; ++k) {
        if (phase >= 0 && phase != k)
            continue;
        // Take the present, perhaps half-settled value before source_ is overwritten. The new
        // settling then starts where the old one had got to, without a jump.
        from_[k] = applied(k, t);
        changedAt_[k] = t;
        source_[k] = s;
    }
}

// Besides storing the errors this puts the gains, compensation and output codes back to factory
// values, so an earlier calibration is lost. The registers follow at the next measurement.
void TransducerModel::setUnit(const UnitErrors& e)
{
    errors_ = e;
    for (int c = 0; c < 15; ++c)
        params_[Param::Gain + c] = FactoryGain;
    for (int k = 0; k < 3; ++k)
        params_[Param::Phase_Comp + k] = 0;
    params_[Param::Out0_Code] = FactoryCode;
    params_[Param::Out1_Code] = FactoryCode;
}

void TransducerModel::reset()
{
    const Duration t = now();
    for (int k = 0; k < 3; ++k) {
        // The angle starts at its target, so only voltage and current climb from zero. Parameters,
        // energy counters and held words are left as they are.
        from_[k] = {0.0, 0.0, source_[k].angleDeg};
        changedAt_[k] = t;
    }
}

double TransducerModel::outputVoltage(int output) const
{
    // An output number outside 1 to 2 is taken as the nearer of the two. With code 3000 and an
    // error of 0.01 the result is 3000 * 5 / 3000 * 1.01 = 5.05 V.
    const int o = std::clamp(output, 1, 2) - 1;
    const uint16_t code = params_[o == 0 ? Param::Out0_Code : Param::Out1_Code];
    return code * VoltsPerCode * (1.0 + errors_.output[o]);
}

// First-order settling: the distance to the target shrinks by exp(-elapsed / settleSeconds). One
// time constant after a step from 0 to 1 the value is about 0.632.
PhaseSource TransducerModel::applied(int k, Duration t) const
{
    if (settleSeconds <= 0)
        return source_[k];
    const double elapsed = std::chrono::duration<double>(t - changedAt_[k]).count();
    // refresh can ask for an instant before the last source change. The elapsed time is then
    // negative and is taken as 0, which gives the value from before the change.
    const double w = std::exp(-std::max(0.0, elapsed) / settleSeconds);
    const PhaseSource& a = from_[k];
    const PhaseSource& b = source_[k];
    return {b.voltage + (a.voltage - b.voltage) * w, b.current + (a.current - b.current) * w,
            b.angleDeg + (a.angleDeg - b.angleDeg) * w};
}

namespace {

// A gain word g multiplies by g / 65536; 0 stands for 65536, the quotient whose low 16
// bits the register keeps, so a cleared gain passes the raw count through.
double gainFactor(uint16_t g)
{
    return (g == 0 ? 65536.0 : g) / 65536.0;
}

// Saturates instead of wrapping: 70000 becomes 65535 and -3 becomes 0.
uint16_t unsignedWord(double v)
{
    return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
}

// Saturates to the 16-bit signed range, then stores two's complement: -5000 becomes 60536, which
// asSigned turns back into -5000.
uint16_t signedWord(double v)
{
    return static_cast<uint16_t>(std::clamp(std::lround(v), -32768L, 32767L) & 0xFFFF);
}

int16_t asSigned(uint16_t w)
{
    return static_cast<int16_t>(w);
}

} // namespace

// Writing either half of an energy pair rebuilds the whole counter from both words, low word
// first: low 2 and high 1 give 65538. Any other word is just marked as measured, so the next
// measurement replaces it instead of holding it.
void TransducerModel::adoptWritten(int reg)
{
    using namespace Measurement;
    if (reg == ActiveEnergy || reg == ActiveEnergy + 1)
        activeCount_ = measurements_[ActiveEnergy + 1] * 65536.0 + measurements_[ActiveEnergy];
    else if (reg == ReactiveEnergy || reg == ReactiveEnergy + 1)
        reactiveCount_ = measurements_[ReactiveEnergy + 1] * 65536.0 + measurements_[ReactiveEnergy];
    if (reg < Measurement::Count)
        measured_[reg] = measurements_[reg];
}

void TransducerModel::measure()
{
    measureAt(now());
}

// Rounds the present time down to a whole refresh period: with 200 ms, a read at 1450 ms measures
// as of 1400 ms, and further reads before 1600 ms return the same registers. If measure has
// already run at 1450 ms, the instant 1400 ms is older and is skipped.
void TransducerModel::refresh()
{
    if (refreshPeriod.count() <= 0) {
        measure();
        return;
    }
    const Duration t = now();
    const Duration due = t - t % refreshPeriod;
    if (!measuredOnce_ || due > lastMeasured_)
        measureAt(due);
}

// Works in a fixed order: find words changed from outside, sample the raw counts, apply the gains,
// form totals and energies, then store the words that are not held. The time t may lie before
// now() when refresh calls this.
void TransducerModel::measureAt(const Duration t)
{
    // Words set from outside since the last measurement are held from now on.
    if (measuredOnce_) {
        // A change is found by comparing with what the last measurement left, so setting a word to
        // the value it already has goes unnoticed and does not hold it. Energy words are adopted
        // as the new count instead of held, so they keep on counting.
        for (int i = 0; i < Measurement::Count; ++i)
            if (measurements_[i] != measured_[i]) {
                if (std::ranges::find(Measurement::EnergyRegisters, i) != std::end(Measurement::EnergyRegisters))
                    adoptWritten(i);
                else
                    heldWord_[i] = true;
            }
        // A held raw count still runs through the gains below, so the voltage, current, active and
        // apparent power words follow it. Nothing releases a hold once it is set.
        for (int c = 0; c < 15; ++c)
            if (raw_[c] != sampled_[c])
                heldRaw_[c] = true;
    }

    auto noise = [this] {
        if (rawNoise <= 0)
            return 0;
        return std::uniform_int_distribution<int>(-rawNoise, rawNoise)(rng_);
    };
    // For example, half the rated value on a channel with an error of 0.01 gives 20000 * 1.01 *
    // 0.5 = 10100 counts before noise.
    auto count = [&](int c, double perUnit) { return NominalRawCount * (1.0 + errors_.sensitivity[c]) * perUnit + noise(); };

    std::array<double, 3> reactive{}; // the reactive path's product, in raw counts
    std::array<double, 3> angle{};    // the angle the unit measures, radians
    for (int k = 0; k < 3; ++k) {
        const PhaseSource a = applied(k, t);
        // The compensation is the low byte read as signed, so 0x00FF means -1.
        const int comp = static_cast<int8_t>(params_[Param::Phase_Comp + k] & 0xFF);
        // Compensation counts are subtracted at 51.2 to the degree, so a count of 64 cancels an
        // extra lag of 1.25 degrees.
        angle[k] = (a.angleDeg + errors_.phaseDeg[k] - comp / 51.2) * std::numbers::pi / 180.0;
        const double vi = a.voltage * a.current;
        // All five samples are taken even for held channels, so holding one does not shift the
        // noise drawn for the others.
        const double samples[5] = {count(k, a.voltage), count(3 + k, a.current), count(6 + k, vi * std::cos(angle[k])),
                                   count(9 + k, vi * std::cos(angle[k])), count(12 + k, vi)};
        for (int g = 0; g < 5; ++g) {
            // Channels lie in five groups of three phases: the current (g = 1) of phase B (k = 1)
            // is channel 4.
            const int c = 3 * g + k;
            if (heldRaw_[c])
                continue;
            // Voltage, current and apparent power are magnitudes; the power products carry a sign.
            raw_[c] = (g == 2 || g == 3) ? signedWord(samples[g]) : unsignedWord(samples[g]);
        }
        // The reactive word is worked out from this sine product and not from raw_[9 + k], so a
        // raw count held there does not move it.
        reactive[k] = count(9 + k, vi * std::sin(angle[k]));
    }
    // Remember the counts as stored, held ones included, so that the next measurement sees just
    // the changes made after this point.
    sampled_ = raw_;

    auto rawOf = [&](int c) { return (c >= 6 && c < 12) ? double(asSigned(raw_[c])) : double(raw_[c]); };
    auto word = [&](int c, double rawCount) { return rawCount * gainFactor(params_[Param::Gain + c]); };
    // Starting from a copy means that a register no formula below fills keeps its present value.
    std::array<uint16_t, Measurement::Count> w = measurements_;
    std::array<double, 3> v{}, i{}, p{}, q{}, s{};
    for (int k = 0; k < 3; ++k) {
        v[k] = word(k, rawOf(k));
        i[k] = word(3 + k, rawOf(3 + k));
        p[k] = word(6 + k, rawOf(6 + k));
        q[k] = word(9 + k, reactive[k]);
        s[k] = word(12 + k, rawOf(12 + k));
        w[Measurement::PhaseVoltageA + k] = unsignedWord(v[k]);
        w[Measurement::PhaseCurrentA + k] = unsignedWord(i[k]);
        w[Measurement::PhaseActivePowerA + k] = signedWord(p[k]);
        w[Measurement::PhaseReactivePowerA + k] = signedWord(q[k]);
        // The factor is in ten-thousandths: p = 5000 with s = 10000 gives 5000. Each channel has
        // its own error and gain, so p can exceed s and is clamped; zero apparent power gives 0
        // instead of a division by zero.
        w[Measurement::PhasePowerFactorA + k] =
            signedWord(s[k] > 0 ? std::clamp(10000.0 * p[k] / s[k], -10000.0, 10000.0) : 0.0);
        w[Measurement::PhaseApparentPowerA + k] = unsignedWord(s[k]);
    }
    // Phasors of the measured phase voltages and currents, A at 0, B at -120, C at +120 degrees.
    using C = std::complex<double>;
    std::array<C, 3> uPh, iPh;
    for (int k = 0; k < 3; ++k) {
        const double theta[3] = {0.0, -2.0 * std::numbers::pi / 3.0, 2.0 * std::numbers::pi / 3.0};
        uPh[k] = std::polar(v[k], theta[k]);
        // The current is scaled to 1.0 at the rated point, so voltage times current stays in the
        // power words' scale, where 10000 is rated.
        iPh[k] = std::polar(i[k] / 10000.0, std::arg(uPh[k]) - angle[k]);
    }
    // Differences of phasors, so balanced phases of 10000 each give 10000 * sqrt(3), stored as
    // 17321.
    w[Measurement::LineVoltageCA] = unsignedWord(std::abs(uPh[2] - uPh[0]));
    w[Measurement::LineVoltageAB] = unsignedWord(std::abs(uPh[0] - uPh[1]));
    w[Measurement::LineVoltageBC] = unsignedWord(std::abs(uPh[1] - uPh[2]));
    double pt = 0, qt = 0, st = 0;
    if (params_[Param::Wire_Cfg] == WireThreePhaseThreeWire) {
        // Two elements, as the two-wattmeter method: U_AB with I_A and U_CB with I_C.
        const C total = (uPh[0] - uPh[1]) * std::conj(iPh[0]) + (uPh[2] - uPh[1]) * std::conj(iPh[2]);
        // At the balanced rated point the two elements add up to 30000, and a third of that gives
        // the same 10000 as the four-wire branch. The current of phase B and the gains of the
        // power channels play no part here.
        pt = total.real() / 3.0;
        qt = total.imag() / 3.0;
        st = std::abs(total) / 3.0;
    } else {
        // The mean and not the sum, so the totals also read 10000 at the rated point.
        pt = (p[0] + p[1] + p[2]) / 3.0;
        qt = (q[0] + q[1] + q[2]) / 3.0;
        st = (s[0] + s[1] + s[2]) / 3.0;
    }
    w[Measurement::TotalActivePower] = signedWord(pt);
    w[Measurement::TotalReactivePower] = signedWord(qt);
    w[Measurement::TotalPowerFactor] = signedWord(st > 0 ? std::clamp(10000.0 * pt / st, -10000.0, 10000.0) : 0.0);
    w[Measurement::TotalApparentPower] = unsignedWord(st);

    // Energies: one count per 3.6 s of the rated total power, import only.
    const double dt = measuredOnce_ ? std::max(0.0, std::chrono::duration<double>(t - lastMeasured_).count()) : 0.0;
    // 32-bit counters roll over.
    activeCount_ = std::fmod(activeCount_ + std::max(0.0, pt / 10000.0) * dt / 3.6, 4294967296.0);
    // The whole interval since the last measurement is counted at the power just measured: 5000
    // over 36 s adds 0.5 * 36 / 3.6 = 5 counts. The counters are doubles, so fractions of a count
    // carry over between close measurements.
    reactiveCount_ = std::fmod(reactiveCount_ + std::max(0.0, qt / 10000.0) * dt / 3.6, 4294967296.0);
    // The cast drops the fraction for the registers alone; fmod has kept the value below 2^32, so
    // it fits.
    const auto a = static_cast<uint32_t>(activeCount_), r = static_cast<uint32_t>(reactiveCount_);
    w[Measurement::ActiveEnergy] = static_cast<uint16_t>(a & 0xFFFF);
    w[Measurement::ActiveEnergy + 1] = static_cast<uint16_t>(a >> 16);
    w[Measurement::ReactiveEnergy] = static_cast<uint16_t>(r & 0xFFFF);
    w[Measurement::ReactiveEnergy + 1] = static_cast<uint16_t>(r >> 16);

    for (int n = 0; n < Measurement::Count; ++n)
        if (!heldWord_[n])
            measurements_[n] = w[n];
    // This copy must follow the loop above, since the next call takes any difference from it as a
    // change from outside.
    measured_ = measurements_;
    lastMeasured_ = t;
    measuredOnce_ = true;
}

// Errors are kept as fractions and printed in percent, so 0.01 appears as 1. Numbers go through
// FormatReal because JSON needs a decimal point in every locale.
std::string TransducerModel::stateJson() const
{
    std::string j = "{";
    auto num = [](double x) { return FormatReal(x); };
    auto list = [&](auto&& values, size_t n, auto&& f) {
        std::string t = "[";
        for (size_t x = 0; x < n; ++x)
            t += (x ? "," : "") + f(values[x]);
        return t + "]";
    };
    auto dbl = [&](double x) { return num(x); };
    auto pct = [&](double x) { return num(x * 100.0); };
    j += "\"errors\":{\"sensitivity_percent\":" + list(errors_.sensitivity, 15, pct);
    j += ",\"phase_deg\":" + list(errors_.phaseDeg, 3, dbl);
    j += ",\"output_percent\":" + list(errors_.output, 2, pct) + "}";
    // The gains are copied into doubles so that the same list helper can print them.
    std::array<double, 15> gains{};
    for (int c = 0; c < 15; ++c)
        gains[c] = params_[Param::Gain + c];
    j += ",\"gains\":" + list(gains, 15, dbl);
    std::array<double, 3> comp{};
    for (int k = 0; k < 3; ++k)
        comp[k] = static_cast<int8_t>(params_[Param::Phase_Comp + k] & 0xFF);
    j += ",\"compensation\":" + list(comp, 3, dbl);
    j += ",\"codes\":[" + std::to_string(params_[Param::Out0_Code]) + "," + std::to_string(params_[Param::Out1_Code])
         + "]";
    j += ",\"source\":[";
    for (int k = 0; k < 3; ++k)
        j += std::string(k ? "," : "") + "{\"voltage\":" + num(source_[k].voltage) + ",\"current\":"
             + num(source_[k].current) + ",\"angle_deg\":" + num(source_[k].angleDeg) + "}";
    j += "],\"settle_s\":" + num(settleSeconds) + ",\"noise\":" + std::to_string(rawNoise) + "}";
    return j;
}

// Numbering runs from the model's construction, not from this call: after five requests, a start
// of 5 or less takes effect on the next one.
void TransducerModel::setFault(Fault fault, int fromRequest)
{
    fault_ = fault;
    faultFrom_ = fromRequest;
}

// Worked out afresh from the parameter at each call, which is how a written setting takes effect
// without further steps. The high byte is a zero-based rate index while the table counts from 1:
// 0x0503 selects entry 6, and its low byte 3 falls to the default case.
LineSettings TransducerModel::lineSettings() const
{
    const uint16_t cfg = params_[Param::Comm_Cfg];
    LineSettings s;
    s.baudRate = BaudTableEntry((cfg >> 8) + 1).rate;
    switch (cfg & 0xFF) {
    case 0: s.parity = Parity::None; s.stopBits = 2; break;
    case 1: s.parity = Parity::Odd; s.stopBits = 1; break;
    case 2: s.parity = Parity::Even; s.stopBits = 1; break;
    default: s.parity = Parity::None; s.stopBits = 1; break;
    }
    return s;
}

// Used for the late-reply fault, which must outlast this time. A rate not in the table keeps
// multiplier 1, so a register read gives 512 + 100 = 612 ms and a register write 108 ms.
int TransducerModel::readTimeoutMs(uint8_t function, int baudRate)
{
    uint32_t multiplier = 1;
    for (int i = 1; i <= 10; ++i)
        if (BaudTableEntry(i).rate == baudRate)
            multiplier = BaudTableEntry(i).multiplier;
    const int size = function == FnReadRegisters ? 512 : function == FnWriteRegister ? 8 : 256;
    return static_cast<int>(multiplier) * size + 100;
}

// The 64-bit factor keeps the product from overflowing an int, and the lower bound of 1 avoids
// dividing by zero. Ten bits at 9600 bit/s come to 1041666 ns, rounded down.
std::chrono::nanoseconds CharacterTime(const LineSettings& s)
{
    return std::chrono::nanoseconds(CharacterBits(s) * 1'000'000'000LL / std::max(1, s.baudRate));
}

std::chrono::nanoseconds FrameGap(const LineSettings& s)
{
    if (s.baudRate > 19200 || s.baudRate <= 0) // fixed above 19200, and at a rate not known
        return std::chrono::microseconds(1750);
    // Multiplying by 7 before halving gives 3.5 characters in whole nanoseconds.
    return CharacterTime(s) * 7 / 2;
}

// Bytes may arrive in any portions: up to seven stay in pending_ for the next call. Skipped bytes
// are reported ahead of the frame that follows them, so the result keeps the order of arrival.
std::vector<Heard> TransducerModel::hear(const Wire& wire, const uint8_t* data, size_t size)
{
    std::vector<Heard> heard;
    pending_.insert(pending_.end(), data, data + size);
    // Resynchronise byte by byte: a frame starts where eight bytes carry a valid CRC.
    while (pending_.size() >= 8) {
        if (ReplyCrcValid(pending_.data(), 8)) {
            if (!dropped_.empty())
                heard.push_back(thrownAway());
            // The frame is read in place, so it must be handled before the erase. The line setting
            // is looked up for each frame, so a parameter write affects the next frame even within
            // the same portion.
            heard.push_back(hearFrame(wire, pending_.data()));
            pending_.erase(pending_.begin(), pending_.begin() + 8);
        } else {
            dropped_.push_back(pending_.front());
            pending_.erase(pending_.begin());
            if (dropped_.size() >= 256) // endless noise: report it in pieces
                heard.push_back(thrownAway());
        }
    }
    return heard;
}

std::optional<Heard> TransducerModel::lineQuiet()
{
    if (!partialFrame())
        return std::nullopt;
    // The skipped bytes came before the pending ones, so this order restores what was on the line.
    dropped_.insert(dropped_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return thrownAway();
}

// The swap with a new, empty vector also clears dropped_ for the next run. Three stray bytes ahead
// of a good frame are reported as PartialFrame, since fewer than eight were lost.
Heard TransducerModel::thrownAway()
{
    Heard h;
    h.bytes.swap(dropped_);
    h.why = h.bytes.size() >= 8 ? Unanswered::BadCrc : Unanswered::PartialFrame;
    h.own = lineSettings();
    return h;
}

std::vector<Reply> TransducerModel::feed(const Wire& wire, const uint8_t* data, size_t size)
{
    std::vector<Reply> replies;
    for (Heard& h : hear(wire, data, size))
        if (h.reply)
            replies.push_back(std::move(*h.reply));
    return replies;
}

std::optional<Reply> TransducerModel::handleFrame(const Wire& wire, const uint8_t* frame)
{
    return hearFrame(wire, frame).reply;
}

// The frame must hold eight readable bytes. Line setting, CRC and station are checked in that
// order, and a request failing any of them is not counted, so it does not bring a fault nearer.
Heard TransducerModel::hearFrame(const Wire& wire, const uint8_t* frame)
{
    Heard h;
    h.bytes.assign(frame, frame + 8);
    // Taken before the request is served, so a write that changes the line setting is still
    // reported under the one it was heard at.
    h.own = lineSettings();
    const bool lineMatches = wire.settings.baudRate == h.own.baudRate && wire.settings.stopBits == h.own.stopBits
                             && (!wire.parityKnown || wire.settings.parity == h.own.parity);
    if (!lineMatches) {
        h.why = Unanswered::WrongLineSetting; // garbage at a foreign line setting
        return h;
    }
    // hear has already checked the CRC; this test matters for frames passed in directly, as
    // handleFrame does.
    if (!ReplyCrcValid(frame, 8)) {
        h.why = Unanswered::BadCrc;
        return h;
    }
    // Station 0 is accepted whatever the unit's own address, and such a request is answered like
    // any other.
    if (frame[0] != 0 && frame[0] != station()) {
        h.why = Unanswered::OtherStation;
        return h;
    }

    const int index = requests_++;
    const Fault fault = index >= faultFrom_ ? fault_ : Fault::None;
    const uint8_t function = frame[1];
    if (fault == Fault::Silent) {
        h.why = Unanswered::Fault;
        return h;
    }
    // Like the silent fault this returns before serve, so a write request changes nothing, though
    // it has been counted.
    if (fault == Fault::Exception) {
        h.reply = Reply{exceptionReply(station(), function, 4)};
        return h;
    }

    const int timeout = readTimeoutMs(function, wire.settings.baudRate);
    h.reply = serve(frame);
    Reply& reply = *h.reply;
    auto& b = reply.bytes;
    switch (fault) {
    case Fault::BadCrc: b.back() ^= 0xFF; break;
    case Fault::ShortReply:
        if (function == FnReadRegisters || function == FnReadRaw) {
            if (b[2] >= 2) {
                b.resize(b.size() - 4); // drop the CRC and the last word
                b[2] = static_cast<uint8_t>(b[2] - 2);
                appendCrc(b);
            }
        } else {
            b.pop_back();
        }
        break;
    case Fault::TrailingByte: b.push_back(trailingByte); break;
    case Fault::SplitPause:
        // The bytes stay unchanged; a reply of 9 bytes is marked to go out as 4 and then 5.
        reply.splitAt = b.size() / 2;
        reply.pauseMs = pauseMs;
        break;
    case Fault::LateReply: reply.delayMs = timeout + 300; break;
    case Fault::OtherStation:
        // The old CRC is removed and a new one made after the address changes, so the station is
        // the one thing wrong with the reply.
        b.resize(b.size() - 2);
        b[0] = static_cast<uint8_t>(station() + 1);
        appendCrc(b);
        break;
    default: break;
    }
    return h;
}

// Words in the frame come high byte first. The second one is a word count for block reads and the
// value for writes; a parameter read ignores it.
Reply TransducerModel::serve(const uint8_t* f)
{
    const uint8_t function = f[1];
    const uint16_t reg = static_cast<uint16_t>(f[2] << 8 | f[3]);
    const uint16_t data = static_cast<uint16_t>(f[4] << 8 | f[5]);
    // Read before the request is carried out, so the reply to a write of the station address still
    // carries the old one.
    const uint8_t me = station();
    Reply r;

    auto block = [&](const uint16_t* words, size_t available) {
        const size_t count = data;
        // 125 words make 3 + 250 + 2 = 255 bytes, and the byte count of 250 still fits its single
        // byte.
        if (count == 0 || count > 125) { // more than a 256-byte frame holds
            r.bytes = exceptionReply(me, function, 3);
            return r;
        }
        // The block must end within the registers: of the 15 raw words, 5 from register 10 are
        // served and 6 are refused.
        if (reg + count > available) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        r.bytes = {me, function, static_cast<uint8_t>(2 * count)};
        for (size_t i = 0; i < count; ++i) {
            uint16_t w = words[reg + i];
            r.bytes.push_back(static_cast<uint8_t>(w >> 8));
            r.bytes.push_back(static_cast<uint8_t>(w & 0xFF));
        }
        appendCrc(r.bytes);
        return r;
    };

    switch (function) {
    case FnReadRegisters:
        // Refreshing first means all words of one reply come from the same measurement.
        refresh();
        return block(measurements_.data(), measurements_.size());
    case FnReadRaw:
        refresh();
        return block(raw_.data(), raw_.size());
    case FnWriteRegister:
        if (reg > 3) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        measurements_[reg] = data;
        // Must follow the store, because it reads the register back. Without it the next
        // measurement would take the difference for a word set from outside.
        adoptWritten(reg);
        r.bytes.assign(f, f + 8); // the request echoed
        return r;
    case FnWriteParameter:
        // params_ has 256 entries, so this bound also keeps the index inside the array.
        if (reg > 255) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        params_[reg] = data; // 7 and 45 take effect from the next request on
        r.bytes = {me, function, f[2], f[3], f[4], f[5]};
        appendCrc(r.bytes);
        return r;
    case FnReadParameter:
        if (reg > 255) {
            r.bytes = exceptionReply(me, function, 2);
            return r;
        }
        r.bytes = {me, function, f[2], f[3], static_cast<uint8_t>(params_[reg] >> 8),
                   static_cast<uint8_t>(params_[reg] & 0xFF)};
        appendCrc(r.bytes);
        return r;
    default:
        r.bytes = exceptionReply(me, function, 1);
        return r;
    }
}

} // namespace kv::sim
