// The calibration arithmetic alone: gain quotients and phase compensation counts.
#include <gtest/gtest.h>

#include <utility>

#include "commands/calibration_math.h"
#include "formlib/conversions.h"

using namespace kv;

TEST(GainArithmetic, QuotientsAndTheirFit)
{
    struct Row {
        uint16_t average;
        uint32_t gain;
        bool fits;
    };
    const Row rows[] = {{20000, 32768, true}, {10001, 65529, true}, {65535, 10000, true},
                        {10000, 65536, false}, {8000, 81920, false}};
    for (const Row& r : rows) {
        EXPECT_EQ(GainQuotient(r.average), r.gain) << r.average;
        EXPECT_EQ(GainFits(r.gain), r.fits) << r.average;
    }
    EXPECT_THROW(GainQuotient(0), Exception);
}

TEST(PhaseArithmetic, CountsAndReferenceAngle)
{
    struct Row {
        uint16_t word;
        double reference;
        long long count;
    };
    const Row rows[] = {
        {5000, 1100, 0}, {4900, 1100, 34}, {5100, 1100, -34}, // the worked example
        {10000, 1100, -3072},                                // measured angle 0
        {0, 0, 0},                                           // reference 0: 90 degrees
        {5000, 0, -1536},
        {4966, 1100, 12},  // x = 11.504: halves away from zero, not beyond
        {5031, 1100, -11}, // x = -10.512
    };
    for (const Row& r : rows)
        EXPECT_EQ(PhaseCompensationCount(r.word, r.reference, 220.0f, 10.0f), r.count) << r.word;
    // A computed count must fit a signed byte.
    for (const auto& [count, fits] : {std::pair{-3072LL, false}, {-129LL, false}, {-128LL, true}, {127LL, true},
                                      {128LL, false}})
        EXPECT_EQ(PhaseCountFits(count), fits) << count;
}
