#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/transducer_model.h"

namespace kv::sim {

// The bench's instruments as SCPI peers bound to the model: a reference source, a switched
// voltmeter on the analog outputs, a reference meter and a relay on the transducer's supply.
enum class SimInstrument { Source, Voltmeter, ReferenceMeter, Reset };
constexpr int kSimInstrumentCount = 4;

// The rated values that the source's volts and amperes are taken against.
constexpr double kBenchRatedVoltage = 220.0;
constexpr double kBenchRatedCurrent = 10.0;
// What the source can deliver; a setting beyond it goes to the error queue.
constexpr double kSourceMaxVoltage = 300.0;
constexpr double kSourceMaxCurrent = 20.0;
// The reference meter's own errors on U and I per phase (fractions): small, and not zero,
// so that a test can tell its readings from the setting.
constexpr std::array<double, 3> kReferenceVoltageError{+2.0e-4, -1.0e-4, +1.5e-4};
constexpr std::array<double, 3> kReferenceCurrentError{-1.5e-4, +2.5e-4, -0.5e-4};

class SimInstruments {
public:
    explicit SimInstruments(TransducerModel& model);
    // Several units on one source: the source feeds them all, the voltmeter's switch closes
    // channel 2 (K - 1) + OUTPUT for unit K's output OUTPUT (unit 1: 1 and 2, unit 2: 3 and 4).
    explicit SimInstruments(std::vector<TransducerModel*> units);

    // One command line to one instrument: its answer line (without the line end), or
    // nothing for a command that asks nothing. A bad command goes to that instrument's
    // error queue, as a real one does.
    std::optional<std::string> command(SimInstrument which, const std::string& line);

private:
    std::optional<std::string> source(const std::string& header, const std::string& arg, bool query);
    std::optional<std::string> voltmeter(const std::string& header, const std::string& arg, bool query);
    std::optional<std::string> referenceMeter(const std::string& header, const std::string& arg, bool query);
    std::optional<std::string> relay(const std::string& header, const std::string& arg, bool query);
    void push(SimInstrument which, const std::string& entry);
    void apply();

    std::vector<TransducerModel*> units_;
    TransducerModel& model_; // the first unit: the source as they all see it
    std::array<std::deque<std::string>, kSimInstrumentCount> errors_;
    SimInstrument current_ = SimInstrument::Source;
    Source setting_{};
    bool outputOn_ = true;
    int closed_ = 1; // the voltmeter's switch: channel 1 to twice the units
    bool supplyOn_ = true; // the relay: switched off and on again, the units start afresh
};

// "source", "voltmeter", "reference meter", "reset relay": for the wire log.
const char* InstrumentName(SimInstrument which);

// A TCP listener on 127.0.0.1 only, or -1 with the reason.
int ListenLoopback(int port, std::string& error);

} // namespace kv::sim
