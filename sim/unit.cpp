/*
 * Builds the error set of a simulated unit, either drawn from a seed or parsed from text. Both
 * ways store sensitivity and output errors as fractions and phase errors in degrees, so 3 per cent
 * is 0.03 whichever way the set was made. Nothing is kept between calls.
 */
#include "sim/unit.h"

#include <random>
#include <sstream>

#include "sim/sim_options.h"

namespace kv::sim {

UnitErrors DrawUnit(uint32_t seed)
{
    std::mt19937 rng(seed);
    // -1 to 1 from the generator's own words: the same unit on every platform.
    auto spread = [&] { return 2.0 * (static_cast<double>(rng()) / 4294967295.0) - 1.0; };
    UnitErrors e;
    // The draws come from one sequence, so the order of these loops is part of what a seed means:
    // a draw added or moved changes the values after it.
    for (double& s : e.sensitivity)
        s = 0.03 * spread();
    for (double& p : e.phaseDeg)
        p = 1.0 * spread();
    for (double& o : e.output)
        o = 0.03 * spread();
    return e;
}

std::string ParseUnitErrors(const std::string& text, UnitErrors& errors)
{
    // Filled apart from the caller's set, which is replaced only after the last line passes; a bad
    // line leaves it untouched.
    UnitErrors e;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Cut before the words are split, so "phase A 1 # note" still has three words and a line
        // of comment alone is skipped, though counted.
        if (const size_t hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        std::istringstream words(line);
        std::string kind, which, amount, extra;
        if (!(words >> kind))
            continue;
        const std::string at = "line " + std::to_string(number) + ": ";
        // A fourth word is refused as well as a missing one.
        if (!(words >> which >> amount) || (words >> extra))
            return at + "want KIND WHICH VALUE (sensitivity 0-14 PERCENT, phase A-C DEGREES, output 1-2 PERCENT)";
        const auto value = ParseReal(amount);
        if (!value)
            return at + amount + " is not a number";
        if (kind == "sensitivity") {
            const auto c = ParseWhole(which);
            if (!c || *c > 14)
                return at + "channel " + which + ": allowed 0 to 14";
            if (*value <= -100.0 || *value > 100.0)
                return at + amount + ": allowed above -100 up to 100 per cent";
            // 1.5 is stored as 0.015; a later line for the same channel replaces the earlier
            // value.
            e.sensitivity[*c] = *value / 100.0;
        } else if (kind == "phase") {
            const int k = which == "A" ? 0 : which == "B" ? 1 : which == "C" ? 2 : -1;
            if (k < 0)
                return at + "phase " + which + ": allowed A, B or C";
            if (*value < -30.0 || *value > 30.0)
                return at + amount + ": allowed -30 to 30 degrees";
            e.phaseDeg[k] = *value;
        } else if (kind == "output") {
            if (which != "1" && which != "2")
                return at + "output " + which + ": allowed 1 or 2";
            if (*value <= -100.0 || *value > 100.0)
                return at + amount + ": allowed above -100 up to 100 per cent";
            e.output[which == "1" ? 0 : 1] = *value / 100.0;
        } else {
            return at + "unknown " + kind + "; allowed: sensitivity, phase, output";
        }
    }
    errors = e;
    return {};
}

} // namespace kv::sim
