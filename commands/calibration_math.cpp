/*
 * Turns raw samples, power words and a measured voltage into gains, phase counts and analog codes;
 * the results come back unchecked against the register width, so they need the header's range
 * tests before they are narrowed.
 */
#include "commands/calibration_math.h"

#include <cmath>

#include "formlib/formlib.h"

namespace kv {

uint32_t GainQuotient(uint16_t average)
{
    if (average == 0)
        RaiseDivisionByZero();
    return 655360000u / average;
}

long long PhaseCompensationCount(uint16_t phaseWord, double referencePower, float ratedVoltage,
                                 float ratedCurrent)
{
    const double m = AcosReported(phaseWord * 0.0001);
    const double rated = static_cast<double>(ratedVoltage) * static_cast<double>(ratedCurrent);
    const double r = AcosReported(FloatDivide(referencePower, rated));
    const double d = m - r;
    double x = d * 180;
    x = x * 25.6;
    x = x * 2;
    x = x * 0.31830988148145366849; // 1 / 3.1415927
    // The half goes in on the value's own side of zero before truncating: 51.6 gives 52, -51.1
    // gives -51.
    const double v = x > 0 ? CheckedTrunc(x + 0.5) : CheckedTrunc(x - 0.5);
    return static_cast<long long>(v);
}

double CorrectedAnalogCode(double code, float outputVoltage)
{
    return CheckedTrunc(FloatDivide(code * 5, outputVoltage) + 0.5);
}

} // namespace kv
