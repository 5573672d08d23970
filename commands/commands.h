#pragma once

// The device commands as operations: each takes the link, the station and the values it
// needs, runs the transactions the window's command runs, in the same order and with the
// same waits, and returns what it read, computed and wrote, and where it stopped and why.
// None touches a widget; the windows turn the results into their lines and boxes. Hooks
// are told as the operation goes, for a window that shows each step when it happens.
//
// An arithmetic or conversion error (a zero average, a phase outside acos's domain, a zero
// output voltage, a typed text that is no number) ends the operation with Stop::Error and
// the error, which a window rethrows to its handler boundary; acos's domain reports stay
// pending for that boundary (TakeDomainReports). What was written by then stays written.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "formlib/conversions.h"
#include "link/serial_link.h"

namespace kv {

// Where a command stopped. `step` counts from 1 in the command's own order (the n of its
// failure text); 0 with Done.
enum class Stop {
    Done,
    LinkFailed,  // a transaction failed: `link` says how
    ShortRead,   // a block reply with fewer words than asked
    OutOfRange,  // a computed or typed value does not fit its register: nothing more written
    BadValue,    // the transducer reported a value the command cannot take
    Error,       // an arithmetic or conversion error: `error`
    NotConfirmed, // the operator closed a prompt without confirming it: nothing more written
    Refused,      // the caller's check refused a computed value before its write: nothing more written
};

struct Outcome {
    Stop stop = Stop::Done;
    int step = 0;
    LinkResult link;                // of the failing transaction
    std::optional<Exception> error; // with Error; the window's boundary shows it
    bool ok() const { return stop == Stop::Done; }
};

// --- Connection ---------------------------------------------------------------------

// One line setting of the search, as the link's codes: baud 1..10, parity 1..3, stop 1..2.
struct LineAttempt {
    int baudIndex;
    int parityCode;
    int stopBitCode;
};
// The 40 settings in the order they are tried: no parity/1, odd/1, no parity/2, even/1,
// every baud rate within each.
const std::array<LineAttempt, 40>& SearchOrder();

struct SearchHooks {
    std::function<void(const LineAttempt&)> attempt; // before each attempt's open
    std::function<void()> opened;                    // the attempt's port opened
    std::function<void(uint16_t commCfg)> commCfg;   // the transducer's Comm_Cfg came
};

struct AttemptResult {
    bool opened = false;
    std::optional<uint16_t> commCfg;
    std::optional<uint16_t> address;
    Outcome outcome; // step 1 open, 2 Comm_Cfg probe, 3 address probe
    bool found() const { return outcome.ok(); }
};

// One attempt: closes the port, opens it at the setting and asks station 0 (which the
// transducer answers whatever its address) for Comm_Cfg and the address.
AttemptResult TryLineSetting(SerialLink& link, int port, const LineAttempt& line, const SearchHooks& hooks = {});

struct SearchResult {
    std::vector<AttemptResult> attempts; // in order; the last one found it when found
    std::optional<LineAttempt> found;
    std::optional<uint16_t> address;     // with found
    bool ok() const { return found.has_value(); }
};
// Tries every setting until the transducer answers; the port is left as the last attempt
// left it (open at that setting when it opened). The ports present are listed once at its
// start (not when KV3370_COMn names the port), never per attempt.
SearchResult Search(SerialLink& link, int port, const SearchHooks& hooks = {});

// --- Readout and energy reset -------------------------------------------------------

struct ReadoutResult {
    RegisterBlock words{};
    int wordCount = 0;
    Outcome outcome; // ShortRead when fewer than the 29 words came
};
ReadoutResult ReadMeasurements(SerialLink& link, uint8_t station);

struct EnergyResetResult {
    int cleared = 0; // registers written, in order
    Outcome outcome; // step: the register's position 1..4
};
EnergyResetResult ResetEnergy(SerialLink& link, uint8_t station);

// --- Gain calibration ---------------------------------------------------------------

struct ClearGainsResult {
    int cleared = 0;
    Outcome outcome; // step n: the n-th gain 1..15
};
ClearGainsResult ClearGainFactors(SerialLink& link, uint8_t station);

enum class GainKind { Vipc, Reactive };

struct GainResult {
    std::vector<int> channels;                  // raw channels taking part, in order
    std::vector<std::vector<uint16_t>> samples; // per read, per channel
    std::vector<uint16_t> averages;
    std::vector<uint32_t> gains;
    int written = 0;
    // step: the failed read 1..8 (LinkFailed, ShortRead), the failed write 1..n (LinkFailed
    // after the samples), OutOfRange when a gain does not fit.
    Outcome outcome;
    bool sampled() const { return samples.size() == 8; }
};
struct GainHooks {
    std::function<void(int read, const std::vector<uint16_t>& values)> sample;
    // All gains computed (of `channels`, in order), before the first write: false writes
    // none (Stop::Refused).
    std::function<bool(const std::vector<int>& channels, const std::vector<uint32_t>& gains)> accept;
};
GainResult CalibrateGains(SerialLink& link, uint8_t station, GainKind kind, const GainHooks& hooks = {});

// --- Phase compensation -------------------------------------------------------------

struct PhaseWriteResult {
    int written = 0;
    Outcome outcome; // step n: phase n 1..3
};
PhaseWriteResult ClearPhaseCompensation(SerialLink& link, uint8_t station);

struct PhaseCompensationResult {
    bool powersRead = false;
    std::array<uint16_t, 3> powers{};
    std::array<long long, 3> counts{}; // computed, up to the stop
    std::array<uint8_t, 3> written{};
    int writtenCount = 0;
    // step 0 with LinkFailed: the power read; step n: phase n out of range or not written.
    Outcome outcome;
};
struct PhaseHooks {
    std::function<void(const std::array<uint16_t, 3>& powers)> powers;
    std::function<void(int phase, uint8_t value)> written;
    // Phase n's count computed, before its write: false writes it and the later ones not
    // (Stop::Refused, step n).
    std::function<bool(int phase, long long count)> accept;
};
// `referencePower` is asked once the powers have been read (the typed source power).
PhaseCompensationResult CompensatePhases(SerialLink& link, uint8_t station,
                                         const std::function<double()>& referencePower, float ratedVoltage,
                                         float ratedCurrent, const PhaseHooks& hooks = {});

struct PhaseReadResult {
    std::array<uint16_t, 3> values{};
    int readCount = 0;
    Outcome outcome; // step n: phase n
};
PhaseReadResult ReadPhaseCompensation(SerialLink& link, uint8_t station);

struct PhaseTypedWriteResult {
    int written = 0;
    bool powersRead = false;
    std::array<uint16_t, 3> powers{}; // read 500 ms after the writes
    // OutOfRange (step 0): a typed count outside -128..255, nothing sent; LinkFailed step n:
    // the write of phase n; step 4: the power read after the writes.
    Outcome outcome;
};
struct PhaseTypedHooks {
    std::function<void()> written; // all three written, before the 500 ms wait
};
PhaseTypedWriteResult WritePhaseCompensation(SerialLink& link, uint8_t station, const std::array<int, 3>& typed,
                                             const PhaseTypedHooks& hooks = {});

// --- Analog output calibration ------------------------------------------------------

struct AnalogSetResult {
    bool inRange = false; // false: nothing sent, the calibration ends
    bool written = false; // a failed write does not end it
    LinkResult link;
};
// Step one: the typed code goes to the channel's code register (channel 0 or 1).
AnalogSetResult SetAnalogCode(SerialLink& link, uint8_t station, int channel, int code);

struct AnalogCorrectResult {
    double corrected = 0;  // code x 5 / voltage + 0.5, truncated
    bool inRange = false;
    bool written = false;
    LinkResult link;
};
// Step two: the code corrected by the measured output voltage, written when it fits (1 to
// 65535). A zero voltage throws the arithmetic's kv::Exception.
AnalogCorrectResult CorrectAnalogCode(SerialLink& link, uint8_t station, int channel, double code,
                                      float outputVoltage);

struct AnalogResult {
    AnalogSetResult set;
    std::optional<float> outputVoltage;         // as confirmed
    std::optional<AnalogCorrectResult> correct; // from a confirmed voltage
    // OutOfRange step 1: the typed code, nothing sent; LinkFailed step 1: the first write,
    // nothing measured; NotConfirmed: no voltage confirmed, nothing corrected; OutOfRange or
    // LinkFailed step 2: the corrected code; Error: the correction's arithmetic.
    Outcome outcome;
};
// Both steps. `measure` is asked for the output voltage once the first code is written; it
// returns nothing when the operator closed the prompt without confirming one.
AnalogResult CalibrateAnalogOutput(SerialLink& link, uint8_t station, int channel, int code,
                                   const std::function<std::optional<float>()>& measure);

// --- Configuration ------------------------------------------------------------------

struct WriteResult {
    Outcome outcome; // step n: the command's n-th write
};
// Comm_Cfg: once written the transducer speaks the new setting: the port is closed, and
// opened again at `reopenAt` on `port`.
struct CommSettingsResult {
    Outcome write;
    bool reopened = false;
    LinkResult open;
};
struct CommSettingsHooks {
    std::function<void()> closed; // the port was closed after the write
};
CommSettingsResult ApplyCommSettings(SerialLink& link, uint8_t station, uint16_t commCfg, int port,
                                     const LineAttempt& reopenAt, const CommSettingsHooks& hooks = {});
WriteResult ApplyWiring(SerialLink& link, uint8_t station, uint16_t wiring);
WriteResult ApplyAddress(SerialLink& link, uint8_t station, uint16_t address);
// Range, then quantity of channel 1 or 2 (item indices as the transducer takes them).
WriteResult ApplyChannel(SerialLink& link, uint8_t station, int channel, uint16_t range, uint16_t quantity);

// The configuration as the readback reads it, in its order.
struct ConfigReadback {
    std::optional<uint16_t> commCfg;
    std::optional<uint16_t> address;
    std::array<std::optional<uint16_t>, 4> outputs; // Out0_Cfg_I, Out0_Cfg_Para, Out1_Cfg_I, Out1_Cfg_Para
    std::optional<uint16_t> wiring;
    // LinkFailed step 1..7 (Comm_Cfg, address, the four outputs, wiring); BadValue step 7:
    // a wiring value that is neither 2 nor 3.
    Outcome outcome;
};
// The four output registers in read and write order.
const std::array<uint16_t, 4>& OutputRegisters();
struct ReadbackHooks {
    std::function<void(int step, uint16_t value)> read; // each value as it comes, before its check
};
ConfigReadback ReadConfiguration(SerialLink& link, uint8_t station, const ReadbackHooks& hooks = {});

struct Configuration {
    uint16_t commCfg;
    uint16_t wiring;
    uint16_t address;
    std::array<uint16_t, 4> outputs; // in OutputRegisters() order
};
struct ConfigureAllHooks {
    std::function<void()> step;        // each step done, as the dialog's bar counts them
    std::function<void()> closed;      // the port was closed after the Comm_Cfg write
    // Finds the transducer again at its new setting; returns the station to go on with.
    std::function<uint8_t()> reconnect;
    // The new address, when the command reaches its write (a typed text converted then);
    // empty: Configuration::address.
    std::function<uint16_t()> address;
};
struct ConfigureAllResult {
    int written = 0;
    std::optional<uint8_t> searchStation; // the station the search gave
    std::optional<uint16_t> address;      // the address written: the outputs go to it
    // LinkFailed step 1 Comm_Cfg, 2 wiring, 3 address, 4..7 the outputs.
    Outcome outcome;
};
ConfigureAllResult ConfigureAll(SerialLink& link, uint8_t station, const Configuration& config,
                                const ConfigureAllHooks& hooks);

} // namespace kv
