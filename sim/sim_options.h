#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/transducer_model.h"

namespace kv::sim {

// The simulator's command line, checked.
struct SimOptions {
    std::string link, log, control, unitErrors;
    // --units N: N units on their own links, fed by one source; 0 when not given.
    int units = 0;
    std::vector<std::string> links;          // with --units: each unit's link, in order
    std::vector<std::string> unitErrorFiles; // with --units: each unit's error file, or none
    int baud = 9600;
    Parity parity = Parity::None;
    int stop = 1;
    std::optional<int> address;
    std::optional<int> instrumentsPort; // the bench's instruments on this port and the next three
    std::optional<double> voltage, current, powerFactor, angle;
    std::map<int, int> params, measures;
    std::optional<int> raw;
    int noise = 0;
    int refreshMs = 0; // registers refreshed this often; 0: at every read
    Fault fault = Fault::None;
    int faultFrom = 0;
    int vanishAfter = -1;
    bool pace = false;
    bool echo = false;
    bool help = false;
    bool version = false;
    std::optional<uint32_t> unitSeed; // empty: the calibrated unit; with --units the first unit's
    double settle = 1.0;
};

// The most units one simulator serves.
constexpr int kMaxUnits = 16;

// The faults --fault injects: the parser, --help and the README's list are made from it.
struct FaultName {
    const char* name;
    Fault fault;
    const char* what; // for --help
};
const std::vector<FaultName>& FaultNames();

// What --help prints.
std::string SimHelpText();

// Empty when the arguments (without the program name) are good; otherwise the one line
// that says what is wrong and what is allowed. Values follow their option as the next
// argument or after `=`.
std::string ParseSimOptions(const std::vector<std::string>& args, SimOptions& o);

// A whole number in decimal (leading zeros included) or with 0x in hexadecimal.
std::optional<long long> ParseWhole(const std::string& text);
std::optional<double> ParseReal(const std::string& text);
// A number as the simulator prints it, with a point whatever the locale: `decimals` places,
// or six significant digits when negative.
std::string FormatReal(double value, int decimals = -1);

} // namespace kv::sim
