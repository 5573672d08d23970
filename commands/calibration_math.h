#pragma once

#include <cstdint>

namespace kv {

// 655360000 / average (10000 x 65536): a gain of 65536 or more does not fit its register.
// An average of 0 raises "Division by zero".
uint32_t GainQuotient(uint16_t average);
constexpr bool GainFits(uint32_t quotient) { return quotient <= 0xFFFF; }

// Phase compensation count of one phase, rounded halves away from zero: the measured angle
// acos(word x 0.0001) minus the reference angle acos(reference / (Un x In)), in degrees x 51.2.
// Arguments outside acos's domain are reported and end in "Invalid floating point operation";
// a zero Un x In raises the floating-point division error.
long long PhaseCompensationCount(uint16_t phaseWord, double referencePower, float ratedVoltage,
                                 float ratedCurrent);
// The compensation register holds a signed 8-bit count.
constexpr bool PhaseCountFits(long long v) { return v >= -128 && v <= 127; }
// A typed count may also be a byte as read back (0..255).
constexpr bool TypedPhaseCountFits(long long v) { return v >= -128 && v <= 255; }

// code x 5 / measured output voltage + 0.5, truncated toward zero.
double CorrectedAnalogCode(double code, float outputVoltage);
constexpr bool AnalogCodeFits(double code) { return code >= 0 && code <= 65535; }
// A corrected code of 0 holds the output at its bottom whatever it measured: no correction
// gives it (a voltage typed far too large does).
constexpr bool CorrectedAnalogCodeFits(double code) { return code >= 1 && code <= 65535; }

} // namespace kv
