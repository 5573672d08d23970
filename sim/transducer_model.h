#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "device/register_map.h"
#include "link/serial_device.h"

namespace kv::sim {

// What the transducer sees of the line. A pseudo-terminal does not carry the parity,
// so the program serving one says it does not know it.
struct Wire {
    LineSettings settings;
    bool parityKnown = true;
};

enum class Fault {
    None,
    Silent,       // no reply; the request is not carried out
    BadCrc,       // reply with its last CRC byte flipped
    Exception,    // function | 0x80, code 4; the request is not carried out
    ShortReply,   // one word fewer than asked (8-byte replies lose their last byte)
    TrailingByte, // one extra byte (trailingByte) after a correct reply
    SplitPause,   // the reply in two parts with a pause between
    LateReply,    // the reply only after the tool's read time-out
    OtherStation, // the reply carries another station address (CRC correct)
};

struct Reply {
    std::vector<uint8_t> bytes;
    size_t splitAt = 0;  // with pauseMs: bytes [0, splitAt) first
    int pauseMs = 0;
    int delayMs = 0;     // before the first byte
};

// Why a request got no answer.
enum class Unanswered {
    No,               // it was answered
    WrongLineSetting, // heard at another line setting than the transducer's own
    OtherStation,     // addressed to another station
    BadCrc,           // eight bytes or more that hold no frame with a valid CRC
    PartialFrame,     // fewer than eight bytes before the line went quiet
    Fault,            // the silent fault
};

// One request heard (or bytes thrown away) and what came of it.
struct Heard {
    std::vector<uint8_t> bytes;
    std::optional<Reply> reply;
    Unanswered why = Unanswered::No;
    LineSettings own; // the transducer's line setting when it heard them
};

// The time of one character (CharacterBits) at the line's rate.
std::chrono::nanoseconds CharacterTime(const LineSettings& s);
// The silence that ends a frame: 3.5 characters, and 1.75 ms above 19200 bit/s.
std::chrono::nanoseconds FrameGap(const LineSettings& s);

// The reference source on one phase: voltage and current as fractions of the rated
// values, and the angle by which the current lags the voltage, in degrees.
struct PhaseSource {
    double voltage = 1.0;
    double current = 1.0;
    double angleDeg = 0.0;
    bool operator==(const PhaseSource&) const = default;
};
using Source = std::array<PhaseSource, 3>;

// Per-unit measurement set for all three phases (the command line's --voltage, --current, --pf).
struct Measurements {
    double voltage = 1.0;     // of Un
    double current = 1.0;     // of In
    double powerFactor = 1.0; // lagging
};

// What makes one unit read wrong before it is calibrated.
struct UnitErrors {
    std::array<double, 15> sensitivity{}; // raw count at the rated point = nominal x (1 + error)
    std::array<double, 3> phaseDeg{};     // the current path's extra lag, degrees
    std::array<double, 2> output{};       // analog output voltage = nominal x (1 + error)
    bool operator==(const UnitErrors&) const = default;
};

// Raw count of every channel at the rated point; a gain g multiplies by g / 65536, and the
// factory gain halves the count into the 10000 of a rated word.
constexpr double NominalRawCount = 20000.0;
constexpr uint16_t FactoryGain = 32768;
// Analog output: volts per code; the factory code puts out 5 V.
constexpr uint16_t FactoryCode = 3000;
constexpr double VoltsPerCode = 5.0 / FactoryCode;

// The KV3370-5 on the other end of the line, as far as the tool can tell.
class TransducerModel {
public:
    TransducerModel();

    // Bytes as they come off the wire, and what came of the requests they complete
    // (and of bytes that form none).
    std::vector<Heard> hear(const Wire& wire, const uint8_t* data, size_t size);
    // The line has been quiet for a frame gap: a frame not yet complete is dropped.
    std::optional<Heard> lineQuiet();
    bool partialFrame() const { return !pending_.empty() || !dropped_.empty(); }
    // One 8-byte request frame.
    Heard hearFrame(const Wire& wire, const uint8_t* frame);

    // The replies alone.
    std::vector<Reply> feed(const Wire& wire, const uint8_t* data, size_t size);
    std::optional<Reply> handleFrame(const Wire& wire, const uint8_t* frame);

    // Line setting and station address follow parameters 7 and 45.
    LineSettings lineSettings() const;
    uint8_t station() const { return static_cast<uint8_t>(params_[45] & 0xFF); }

    std::array<uint16_t, 256> params_{};
    // The registers as last measured. A word set from outside (a test, --measure) is held:
    // the measurement no longer writes it. Energy words set from outside become the counter.
    std::array<uint16_t, Measurement::Count> measurements_{};
    std::array<uint16_t, 15> raw_{};
    int rawNoise = 0; // +- counts added to each raw sample at each measurement

    // All three phases at one set of per-unit values, settled at once.
    void setMeasurements(const Measurements& m);
    // Fault applied to every request from the request numbered `fromRequest` (0-based) on.
    void setFault(Fault fault, int fromRequest = 0);
    Fault fault() const { return fault_; }
    int requestsSeen() const { return requests_; }
    int pauseMs = 150;
    uint8_t trailingByte = 0xFF; // line noise after the reply

    // The bench around the transducer.
    // The source on phase 0, 1, 2 (A, B, C) or, with -1, on all three; the readings follow
    // with the settling time constant.
    void setSource(int phase, const PhaseSource& s);
    const Source& source() const { return source_; }
    // An uncalibrated unit: its errors, gains at the factory value, no compensation.
    void setUnit(const UnitErrors& e);
    const UnitErrors& unitErrors() const { return errors_; }
    // The transducer restarts: its readings rise again from zero and settle.
    void reset();
    // What a voltmeter on analog output 1 or 2 reads, in volts.
    double outputVoltage(int output) const;
    // Errors, gains, compensation counts, codes and the source as one line of JSON.
    std::string stateJson() const;

    // Time: the model's clock moves only when told (advance), unless a clock is given.
    using Duration = std::chrono::nanoseconds;
    void setClock(std::function<Duration()> clock) { clock_ = std::move(clock); }
    void advance(Duration d) { manualNow_ += d; }
    Duration now() const { return clock_ ? clock_() : manualNow_; }
    double settleSeconds = 1.0; // time constant; 0 settles at once
    void seedNoise(uint32_t seed) { rng_.seed(seed); }
    // Measures once more at the present time.
    void measure();
    // A read of the blocks: measures again at the latest refresh instant, unless the registers
    // hold that one already. A period of 0 measures at every read.
    void refresh();
    // How often the unit refreshes its measurement registers and raw samples.
    std::chrono::milliseconds refreshPeriod{0};

private:
    Reply serve(const uint8_t* frame);
    void measureAt(Duration t);
    Heard thrownAway();
    static int readTimeoutMs(uint8_t function, int baudRate);

    // One phase as the unit's inputs see it: settling from `from` toward the source.
    PhaseSource applied(int phase, Duration t) const;
    void adoptWritten(int reg); // a register word that now counts as measured

    Source source_{};
    Source from_{};
    std::array<Duration, 3> changedAt_{};
    UnitErrors errors_{};
    std::function<Duration()> clock_;
    Duration manualNow_{};
    Duration lastMeasured_{};
    bool measuredOnce_ = false;
    double activeCount_ = 1200; // energy counters already running
    double reactiveCount_ = 600;
    std::array<uint16_t, Measurement::Count> measured_{}; // what the last measurement wrote
    std::array<uint16_t, 15> sampled_{};
    std::array<bool, Measurement::Count> heldWord_{};
    std::array<bool, 15> heldRaw_{};

    Fault fault_ = Fault::None;
    int faultFrom_ = 0;
    int requests_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> dropped_; // skipped while looking for a frame
    std::mt19937 rng_{3370};
};

} // namespace kv::sim
