#pragma once

#include <cstdint>
#include <string>

#include "sim/transducer_model.h"

namespace kv::sim {

// A reproducible uncalibrated unit: sensitivity errors up to +-3 %, phase errors up to
// +-1 degree, output errors up to +-3 %, drawn from SEED with the standard's mt19937.
UnitErrors DrawUnit(uint32_t seed);

// An error file: one error a line, blank lines and # comments allowed:
//   sensitivity CHANNEL PERCENT   (channel 0 to 14)
//   phase A|B|C DEGREES
//   output 1|2 PERCENT
// Empty on success; otherwise "line N: what is wrong".
std::string ParseUnitErrors(const std::string& text, UnitErrors& errors);

} // namespace kv::sim
