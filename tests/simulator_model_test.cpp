// The simulator's bench model: a unit with errors, the reference source, the factory
// calibration sequence run by the tool's operations over the in-process line, settling,
// energies, wiring, and the control commands.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>

#include "commands/commands.h"
#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/control.h"
#include "sim/transducer_model.h"
#include "sim/unit.h"
#include "tests/model_bench.h"

using namespace kv;
using namespace kv::sim;
using kv::test::ModelBench;
using kv::test::ModelProbe;

namespace {

// Degrees to radians, as std::cos wants them.
constexpr double Rad = M_PI / 180.0;

// A unit given exactly, as an error file gives it: phase errors of +0.7 and -0.9 degrees.
const char* const exactFile = "# bench unit 17\n"
                              "sensitivity 0 2.5\nsensitivity 1 -1.8\nsensitivity 2 0.4\n"
                              "sensitivity 3 -3\nsensitivity 4 1.2\nsensitivity 5 2.9\n"
                              "sensitivity 6 1.1\nsensitivity 7 -2.2\nsensitivity 8 0.7\n"
                              "sensitivity 9 -1.5\nsensitivity 10 2.4\nsensitivity 11 -0.6\n"
                              "sensitivity 12 3\nsensitivity 13 -2.7\nsensitivity 14 1.9\n"
                              "phase A 0.7\nphase B -0.9   # lags less\nphase C 0.25\n"
                              "output 1 2.8\noutput 2 -3\n";

// The file gives percent, the struct holds fractions: 2.5 becomes 0.025. EXPECT is used because
// ASSERT returns without a value and cannot stand in a function that returns one.
UnitErrors exactUnit()
{
    UnitErrors e;
    EXPECT_EQ(ParseUnitErrors(exactFile, e), "");
    return e;
}

struct UnitRow {
    const char* name;
    UnitErrors errors;
};

// Three drawn units and one with known errors. A draw depends on its seed alone, so each run tests
// the same units.
std::vector<UnitRow> units()
{
    return {{"seed 1", DrawUnit(1)}, {"seed 7", DrawUnit(7)}, {"seed 42", DrawUnit(42)}, {"error file", exactUnit()}};
}

// Powers are signed values in unsigned words: 65526 is -10. Without this a small negative power
// would look like a very large one.
int16_t s16(uint16_t w)
{
    return static_cast<int16_t>(w);
}

} // namespace

TEST(SimulatorCalibration, UnitsReadOffByTheirErrorsAndTheFactorySequenceCalibratesThem)
{
    for (const UnitRow& u : units()) {
        SCOPED_TRACE(u.name);
        ModelBench bench;
        ASSERT_TRUE(bench.opened);
        TransducerModel& m = bench.m;
        m.setUnit(u.errors);
        // Raw noise of up to 2 counts is about 1 count in a word, as the factory gains halve it;
        // the tolerance of 2 below leaves room for rounding as well. The fixed seed makes the
        // noise the same in each run.
        m.rawNoise = 2;
        m.seedNoise(5);
        bench.source(1.0);
        // Ten time constants of 1 s: exp(-10) leaves less than half a count of a change of 10000.
        bench.wait(10);
        const auto w = bench.readout();
        ASSERT_TRUE(w);
        const auto& e = u.errors;
        for (int k = 0; k < 3; ++k) {
            // Factory gains halve the raw count: a word is 10000 x (1 + error), noise aside.
            EXPECT_NEAR((*w)[8 + k], 10000 * (1 + e.sensitivity[k]), 2);
            EXPECT_NEAR((*w)[14 + k], 10000 * (1 + e.sensitivity[3 + k]), 2);
            // At power factor 1 the angle between voltage and current is the phase error alone, so
            // active power is low by its cosine: 0.7 degrees costs about 0.7 counts. The group at
            // word 26 has no cosine, as it does not depend on the angle.
            EXPECT_NEAR(s16((*w)[17 + k]), 10000 * (1 + e.sensitivity[6 + k]) * std::cos(e.phaseDeg[k] * Rad), 2);
            EXPECT_NEAR((*w)[26 + k], 10000 * (1 + e.sensitivity[12 + k]), 2);
        }
        EXPECT_NEAR(m.outputVoltage(1), 5 * (1 + e.output[0]), 1e-9);
        EXPECT_NEAR(m.outputVoltage(2), 5 * (1 + e.output[1]), 1e-9);
        // The check that has to come back empty after the calibration must find something before
        // it. Otherwise its empty answer would prove nothing.
        EXPECT_FALSE(kv::test::ReadsOff(bench, 0.5, 5).empty());

        ASSERT_EQ(bench.calibrate(), "");
        // Twelve gains here and three reactive ones make up the 15 sensitivity channels; the
        // phases have one compensation value each.
        EXPECT_EQ(bench.vipc.written, 12);
        EXPECT_EQ(bench.reactive.written, 3);
        EXPECT_EQ(bench.phase.writtenCount, 3);
        // What the technician typed is what the meter showed before the correction.
        char shown[16];
        // Three decimals, as the voltmeter command answers: an output error of +2.8 % gives 5 x
        // 1.028, shown as 5.140.
        std::snprintf(shown, sizeof shown, "%.3f", 5 * (1 + e.output[0]));
        EXPECT_EQ(bench.typed[0], shown);
        // 0.05 % of the rated value is 5 counts; 0.1 % of 5 V is 5 mV.
        EXPECT_EQ(kv::test::ReadsOff(bench, 1.0, 5), std::vector<std::string>{});
        EXPECT_EQ(kv::test::ReadsOff(bench, 0.5, 5), std::vector<std::string>{});
        EXPECT_NEAR(m.outputVoltage(1), 5.0, 0.005);
        EXPECT_NEAR(m.outputVoltage(2), 5.0, 0.005);
        EXPECT_NEAR(bench.voltmeter(2), 5.0, 0.005);
    }
}

TEST(SimulatorCalibration, PhaseCompensationTakesOutPhaseErrors)
{
    ModelBench bench;
    TransducerModel& m = bench.m;
    m.setUnit(exactUnit()); // A +0.7, B -0.9, C +0.25 degrees
    ASSERT_EQ(bench.calibrate(), "");
    // +0.7 degree is 35.84 counts, -0.9 degree -46.08: written as 36 and 210 (-46).
    EXPECT_EQ(bench.phase.written, (std::array<uint8_t, 3>{36, 210, 13}));
    // One degree is 51.2 counts. C needs 0.25 x 51.2 = 12.8, written as 13. A negative count is
    // stored as a byte in two's complement, so -46 is 256 - 46 = 210.
    EXPECT_EQ(m.params_[Param::Phase_Comp], 36);
    EXPECT_EQ(m.params_[Param::Phase_Comp + 1], 210);
    EXPECT_EQ(m.params_[Param::Phase_Comp + 2], 13);
    // "读补偿" reads them back.
    const PhaseReadResult read = ReadPhaseCompensation(bench.link(), bench.station);
    ASSERT_TRUE(read.outcome.ok());
    // Reading returns the stored byte as it is, 210, while the write further down takes the signed
    // count, -46. Both mean the same correction.
    EXPECT_EQ(read.values, (std::array<uint16_t, 3>{36, 210, 13}));
    bench.source(0.5);
    bench.wait(10);
    auto p = bench.readRegisters(17, 3);
    ASSERT_TRUE(p);
    // Power factor 0.5 is used because power reacts strongly to the angle there: at 60 degrees one
    // degree moves it by about 150 counts, at 0 degrees by only about 1.5.
    EXPECT_NEAR((*p)[0], 5000, 2);
    EXPECT_NEAR((*p)[1], 5000, 2);
    // Fine adjustment by hand ("写补偿"): five counts more on A turn it 5/51.2 degree back;
    // the command reads the powers half a second after its writes.
    const PhaseTypedWriteResult adjusted = WritePhaseCompensation(bench.link(), bench.station, {36 + 5, -46, 13});
    ASSERT_TRUE(adjusted.outcome.ok());
    EXPECT_EQ(m.params_[Param::Phase_Comp + 1], 210);
    // What rounding to whole counts leaves: 36 / 51.2 = 0.7031 degrees against an error of 0.7, or
    // about -0.003 degrees.
    const double residual = 0.7 - 36 / 51.2;
    // Five counts are about 0.098 degrees, which brings the angle from 60 to about 59.9 and the
    // power from 5000 to about 5016. B was given its old value again and must not move.
    EXPECT_NEAR(adjusted.powers[0], 10000 * std::cos((60 + residual - 5 / 51.2) * Rad) / std::cos(0.7 * Rad), 1);
    EXPECT_GT(adjusted.powers[0], 5010);
    EXPECT_NEAR(adjusted.powers[1], 5000, 2);
    // Cleared again, the errors show: cos(60.7 degrees) and cos(59.1 degrees) of a unit whose
    // active power gain was set at power factor 1.
    ASSERT_TRUE(bench.clearCompensation().ok());
    p = bench.readRegisters(17, 3);
    ASSERT_TRUE(p);
    // The errors have opposite signs, so the readings fall on opposite sides of 5000: A at about
    // 4894 and B at about 5136.
    EXPECT_NEAR((*p)[0], 10000 * std::cos(60.7 * Rad) / std::cos(0.7 * Rad), 2);
    EXPECT_NEAR((*p)[1], 10000 * std::cos(59.1 * Rad) / std::cos(0.9 * Rad), 2);
}

TEST(SimulatorCalibration, StepsTakenOutOfOrderOrWithWrongValuesLeaveTheUnitWrong)
{
    struct Row {
        const char* name;
        // A lambda without captures converts to this plain function pointer. Each sequence
        // therefore gets all it works on through the bench.
        void (*sequence)(ModelBench&);
        int reg;           // the word that shows it, at power factor 0.5
        // True values at 60 degrees: 10000 x cos 60 = 5000 for active power, 10000 x sin 60 = 8660
        // for reactive power. A current has no angle in it and stays at 10000.
        double expected;   // what a true unit reads there
        double offAtLeast; // counts
    };
    const Row rows[] = {
        {"reactive calibration at power factor 0.5",
         [](ModelBench& b) {
             b.clearGains(), b.calibrateVipc(), b.source(0.5), b.wait(10), b.calibrateReactive();
         },
         20, 8660, 1000},
        {"no phase compensation",
         [](ModelBench& b) {
             // Without the compensation step phase A keeps its 0.7 degrees and reads about 4894,
             // which is 106 counts off and clear of the bound of 50.
             b.clearGains(), b.calibrateVipc(), b.calibrateReactive();
         },
         17, 5000, 50},
        {"VIPC before the source settled",
         [](ModelBench& b) {
             // The third argument is the current. It starts from zero, and 0.5 s after switching
             // on it has reached 1 - exp(-0.5), about 39 % of its final value, when the
             // calibration begins.
             b.source(1.0, 1.0, 0.0), b.wait(10), b.clearGains(), b.source(1.0), b.wait(0.5), b.calibrateVipc();
         },
         14, 10000, 500},
        // 1150 / 2200 puts the reference at 58.5 degrees: every phase turned 1.5 degrees too far.
        {"reference power typed for 230 V",
         [](ModelBench& b) {
             b.referencePower = 1150;
             // The sequence itself ends without complaint; only the readings give the mistake
             // away. At 58.5 degrees phase A shows about 5225 instead of 5000, just over the bound
             // of 200.
             EXPECT_EQ(b.calibrate(), "");
         },
         17, 5000, 200},
        {"phase compensation right after the reset",
         [](ModelBench& b) {
             b.settleWait = 0;
             b.calibrate(); // the powers still rising from zero: a count out of range, nothing written
             EXPECT_EQ(b.phase.outcome.stop, Stop::OutOfRange);
         },
         17, 5000, 50},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ModelBench bench;
        bench.m.setUnit(exactUnit());
        r.sequence(bench);
        // A row may have set the settling wait to 0. It is put back, and the source given time to
        // settle, so that the deviation found comes from the calibration and not from the check.
        bench.settleWait = 10;
        bench.source(0.5);
        bench.wait(10);
        const auto w = bench.readout();
        ASSERT_TRUE(w);
        // The comparison is turned round on purpose: a row passes only when the unit is wrong by
        // more than its bound.
        EXPECT_GT(std::abs(s16((*w)[r.reg]) - r.expected), r.offAtLeast);
    }
}

TEST(SimulatorCalibration, ClearedGainsPassTheRawCountThrough)
{
    ModelBench bench;
    bench.m.setUnit(exactUnit());
    ASSERT_TRUE(bench.clearGains().ok());
    const auto raw = bench.readRaw(0, 15);
    const auto w = bench.readRegisters(0, 29);
    ASSERT_TRUE(raw && w);
    // The three pairs are the first voltage, the last current and the last of the 15 channels.
    // They must match exactly although they come from two separate reads, which needs settled
    // readings without noise.
    EXPECT_EQ((*w)[8], (*raw)[0]);
    EXPECT_EQ((*w)[16], (*raw)[5]);
    EXPECT_EQ((*w)[28], (*raw)[14]);
    EXPECT_NEAR((*raw)[0], 20500, 1); // 20000 x (1 + 2.5 %)
}

TEST(SimulatorModel, ReadingsSettleWithTheTimeConstantAndNoiseAveragesOut)
{
    TransducerModel m;
    ModelProbe bench(m);
    // Power factor, voltage, current: only the current changes, from its rated value to half.
    bench.source(1.0, 1.0, 0.5);
    struct Step {
        double after; // seconds since the change
        double current;
    };
    // 5000 + 5000 x exp(-t / 1 s)
    const Step steps[] = {{0, 10000}, {0.1, 9524}, {1.0, 6839}, {3.0, 5249}, {10.0, 5000}};
    double at = 0;
    for (const Step& s : steps) {
        // The steps give the time since the change, but wait() moves on from the present moment,
        // so only the difference is waited: 2 s to get from 1.0 to 3.0.
        bench.wait(s.after - at);
        at = s.after;
        EXPECT_NEAR((*bench.readRegisters(14, 3))[0], s.current, 1) << s.after << " s";
    }
    TransducerModel instant;
    instant.settleSeconds = 0;
    // A phase of -1 sets all three. The values are voltage, current and angle, and with no
    // settling time the next read shows the new current in full.
    instant.setSource(-1, {1.0, 0.5, 0.0});
    EXPECT_EQ(ModelProbe(instant).readRegisters(14, 1)->at(0), 5000);

    // Noise: single samples scatter by up to the amplitude, the average of eight much less.
    TransducerModel noisy;
    noisy.rawNoise = 20;
    // The fixed seed gives the same eight samples in each run, so whether they scatter by more
    // than 5 is not left to chance.
    noisy.seedNoise(11);
    ModelProbe nb(noisy);
    int spread = 0;
    double sum = 0;
    for (int i = 0; i < 8; ++i) {
        const int v = (*nb.readRaw(0, 1))[0];
        EXPECT_LE(std::abs(v - 20000), 20);
        spread = std::max(spread, std::abs(v - 20000));
        sum += v;
    }
    // Makes sure there was noise at all; without it the comparison of the average below would mean
    // nothing.
    EXPECT_GT(spread, 5);
    EXPECT_LT(std::abs(sum / 8 - 20000), spread);
}

TEST(SimulatorModel, EnergiesCountFromTheTotalPowers)
{
    TransducerModel m;
    ModelProbe bench(m);
    const auto before = bench.readRegisters(0, 4);
    EXPECT_EQ((*before)[0], 1200);
    EXPECT_EQ((*before)[2], 600);
    bench.wait(36); // one count per 3.6 s of the rated total power
    auto w = bench.readRegisters(0, 4);
    // 36 s at the rated total power is 36 / 3.6 = 10 counts on top of the 1200 the model starts
    // with.
    EXPECT_EQ((*w)[0], 1210);
    EXPECT_EQ((*w)[2], 600); // no reactive power at power factor 1
    // The source is about to change. With a settling time the old power would fade out slowly and
    // add a little to the count; with 0 the 36 s count at half power, 5 counts, from the start.
    m.settleSeconds = 0;
    bench.source(0.5);
    bench.wait(36);
    w = bench.readRegisters(0, 4);
    EXPECT_EQ((*w)[0], 1215);
    // Ten counts x sin 60 degrees = 8.66. The register shows whole counts only, not rounded up, so
    // 600 becomes 608.
    EXPECT_EQ((*w)[2], 608); // 8.66
    // Written through the wire, the counter starts from there.
    ASSERT_TRUE(m.handleFrame({m.lineSettings(), true}, BuildFrame(1, FnWriteRegister, 0, 0).data()));
    // 14.4 s is four counts at the rated power and two at the half power still set.
    bench.wait(3.6 * 4);
    EXPECT_EQ((*bench.readRegisters(0, 1))[0], 2);
}

TEST(SimulatorModel, TotalsAndLineVoltagesFollowThePhasesAndTheWiring)
{
    struct Row {
        const char* name;
        uint16_t wiring;
        PhaseSource b; // phase B; A and C at the rated values, power factor 0.5
        int totalP, totalQ, lineAB, lineBC, lineCA;
    };
    // Totals are scaled like one phase. With B at half voltage the four-wire total is (5000 + 2500
    // + 5000) / 3 = 4167; without its current it is (5000 + 0 + 5000) / 3 = 3333. Two elements use
    // only the currents of A and C, so B's missing current leaves 5000. At half voltage both
    // wirings agree, because the three currents still add up to zero. Balanced line voltages are
    // 10000 x sqrt(3) = 17321.
    const Row rows[] = {
        {"four-wire, balanced", WireThreePhaseFourWire, {1, 1, 60}, 5000, 8660, 17321, 17321, 17321},
        {"three-wire, balanced", WireThreePhaseThreeWire, {1, 1, 60}, 5000, 8660, 17321, 17321, 17321},
        // B at half its voltage: |1 - 0.5 at -120 degrees| = 1.3229; four wires sum the phases,
        // two elements see the line voltages.
        {"four-wire, B at half voltage", WireThreePhaseFourWire, {0.5, 1, 60}, 4167, 7217, 13229, 13229, 17321},
        {"three-wire, B at half voltage", WireThreePhaseThreeWire, {0.5, 1, 60}, 4167, 7217, 13229, 13229, 17321},
        {"three-wire, B without current", WireThreePhaseThreeWire, {1, 0, 60}, 5000, 8660, 17321, 17321, 17321},
        {"four-wire, B without current", WireThreePhaseFourWire, {1, 0, 60}, 3333, 5774, 17321, 17321, 17321},
    };
    for (const Row& r : rows) {
        TransducerModel m;
        m.settleSeconds = 0;
        m.params_[Param::Wire_Cfg] = r.wiring;
        m.setSource(-1, {1, 1, 60});
        // After the setting for all phases, which would otherwise overwrite B.
        m.setSource(1, r.b);
        const auto w = ModelProbe(m).readRegisters(0, 29);
        EXPECT_NEAR(s16((*w)[4]), r.totalP, 1) << r.name;
        EXPECT_NEAR(s16((*w)[5]), r.totalQ, 1) << r.name;
        EXPECT_NEAR((*w)[12], r.lineAB, 1) << r.name;
        EXPECT_NEAR((*w)[13], r.lineBC, 1) << r.name;
        // The line voltages do not lie in the order of the table: CA comes first, at word 11, then
        // AB and BC.
        EXPECT_NEAR((*w)[11], r.lineCA, 1) << r.name;
    }
}

TEST(SimulatorModel, WordsSetFromOutsideAreHeld)
{
    TransducerModel m;
    // A value written straight into the array holds its word against measuring. The source change
    // and 30 s of settling below would otherwise replace it.
    m.measurements_[17] = 4321;
    m.raw_[9] = 11111;
    ModelProbe bench(m);
    bench.source(0.5);
    bench.wait(30);
    EXPECT_EQ((*bench.readRegisters(17, 2))[0], 4321);
    EXPECT_EQ((*bench.readRegisters(17, 2))[1], 5000); // its neighbour is measured
    EXPECT_EQ((*bench.readRaw(9, 2))[0], 11111);
}

TEST(SimulatorModel, UnitErrorFileMistakesNameTheirLine)
{
    struct Row {
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {"sensitivity 15 1", "line 1: channel 15: allowed 0 to 14"},
        {"\nphase D 0.5", "line 2: phase D: allowed A, B or C"},
        {"output 3 1", "line 1: output 3: allowed 1 or 2"},
        {"phase A abc", "line 1: abc is not a number"},
        {"phase A", "line 1: want KIND WHICH VALUE (sensitivity 0-14 PERCENT, phase A-C DEGREES, output 1-2 PERCENT)"},
        {"gain 1 2", "line 1: unknown gain; allowed: sensitivity, phase, output"},
        {"phase B 45", "line 1: 45: allowed -30 to 30 degrees"},
    };
    for (const Row& r : rows) {
        UnitErrors e;
        // A mark that none of the texts sets. If it is still there after a refused file, the
        // parser did not reset the errors it was given.
        e.phaseDeg[0] = 9;
        EXPECT_EQ(ParseUnitErrors(r.text, e), r.error) << r.text;
        EXPECT_EQ(e.phaseDeg[0], 9) << "unchanged after an error";
    }
    EXPECT_EQ(DrawUnit(42), DrawUnit(42));
    // Units on one simulator take consecutive seeds, so neighbouring seeds have to give different
    // units.
    EXPECT_NE(DrawUnit(42), DrawUnit(43));
    for (const UnitRow& u : units()) {
        // The limits include equality: the error file has channels at exactly 3 and -3 percent.
        for (double s : u.errors.sensitivity)
            EXPECT_LE(std::abs(s), 0.03) << u.name;
        for (double p : u.errors.phaseDeg)
            EXPECT_LE(std::abs(p), 1.0) << u.name;
    }
}

TEST(SimulatorControl, CommandsAnswerOneLineAndBadOnesChangeNothing)
{
    struct Row {
        const char* command;
        const char* answer; // the whole answer, or its start when it ends in "..."
        PhaseSource a, b;   // the source on phases A and B afterwards
    };
    const PhaseSource rated{1, 1, 0};
    // A refused command must change nothing, even when its first part is valid: "source voltage
    // 0.5 current" leaves the voltage at 1. So the whole line has to be checked before any value
    // is set. In "source d pf 0.5" the d is taken for an unknown setting, not for a phase.
    const Row rows[] = {
        {"source all pf 0.5", "ok", {1, 1, 60}, {1, 1, 60}},
        {"source b voltage 0.5 current 0.25 angle -30", "ok", rated, {0.5, 0.25, -30}},
        {"source current 0.1", "ok", {1, 0.1, 0}, {1, 0.1, 0}},
        {"source a pf 0", "ok", {1, 1, 90}, rated},
        {"  reset  ", "ok", rated, rated},
        {"voltmeter 1", "5.000", rated, rated},
        {"state", "{\"errors\":{\"sensitivity_percent\":[0,...", rated, rated},
        {"help", "commands: source [a|b|c|all] ...", rated, rated},
        {"", "error: empty line; commands: ...", rated, rated},
        {"volt 1", "error: unknown command volt; commands: ...", rated, rated},
        {"voltmeter 3", "error: voltmeter 3: allowed: voltmeter 1 or voltmeter 2", rated, rated},
        {"source", "error: source: nothing to set; allowed: voltage PU, current PU, pf PF or angle DEG", rated, rated},
        {"source d pf 0.5", "error: source d: allowed: voltage, current, pf, angle", rated, rated},
        {"source pf 1.5", "error: source pf 1.5: allowed -1 to 1 (lagging)", rated, rated},
        {"source voltage x", "error: source voltage x: not a number", rated, rated},
        {"source voltage 0.5 current", "error: source current needs a value", rated, rated},
        {"source pf 0.5 angle 10", "error: source: pf and angle both given; allowed: one of them", rated, rated},
        {"source a pf 0.5 pf 0.3", "error: source pf given twice; allowed: each once", rated, rated},
        {"source voltage 0.5 current 1 voltage 0.7", "error: source voltage given twice; allowed: each once", rated, rated},
        {"reset now", "error: reset takes nothing", rated, rated},
    };
    for (const Row& r : rows) {
        // A new model for each row, so the expected source always starts from the rated values.
        TransducerModel m;
        const std::string answer = ControlCommand(m, r.command);
        const std::string want = r.answer;
        // The three dots are cut off and the rest is compared as a prefix, which keeps the full
        // command list and state out of the table.
        if (want.ends_with("..."))
            EXPECT_TRUE(answer.starts_with(want.substr(0, want.size() - 3))) << r.command << " -> " << answer;
        else
            EXPECT_EQ(answer, want) << r.command;
        // A client reads one line per answer; a line break inside would be taken for the start of
        // the next.
        EXPECT_EQ(answer.find('\n'), std::string::npos) << r.command;
        // The angle may come from an arc cosine and is compared with a tolerance. Voltage and
        // current are stored as they were given and have to match exactly.
        EXPECT_NEAR(m.source()[0].angleDeg, r.a.angleDeg, 1e-9) << r.command;
        EXPECT_EQ(m.source()[0].voltage, r.a.voltage) << r.command;
        EXPECT_EQ(m.source()[0].current, r.a.current) << r.command;
        EXPECT_NEAR(m.source()[1].angleDeg, r.b.angleDeg, 1e-9) << r.command;
        EXPECT_EQ(m.source()[1].voltage, r.b.voltage) << r.command;
        EXPECT_EQ(m.source()[1].current, r.b.current) << r.command;
    }
}

TEST(SimulatorControl, VoltmeterAndStateShowWhatTheToolWrote)
{
    TransducerModel m;
    m.setUnit(exactUnit());
    EXPECT_EQ(ControlCommand(m, "voltmeter 1"), "5.140"); // 3000 codes x (1 + 2.8 %)
    EXPECT_EQ(ControlCommand(m, "voltmeter 2"), "4.850");
    // The codes are numbered from 0 and the outputs from 1, so Out1_Code moves what "voltmeter 2"
    // shows.
    m.params_[Param::Out1_Code] = 3093;
    EXPECT_EQ(ControlCommand(m, "voltmeter 2"), "5.000"); // 3093 / 3000 x 5 x 0.97 = 5.00035
    m.params_[Param::Phase_Comp + 1] = 210;
    // Gain 4 is the fifth in the list, the current of phase B. The state shows raw gains and
    // codes, but the compensation as a signed count, 210 as -46, and the errors in the units of
    // the error file.
    m.params_[Param::Gain + 4] = 31000;
    const std::string state = ControlCommand(m, "state");
    EXPECT_NE(state.find("\"compensation\":[0,-46,0]"), std::string::npos) << state;
    EXPECT_NE(state.find("\"gains\":[32768,32768,32768,32768,31000,"), std::string::npos) << state;
    EXPECT_NE(state.find("\"codes\":[3000,3093]"), std::string::npos) << state;
    EXPECT_NE(state.find("\"phase_deg\":[0.7,-0.9,0.25]"), std::string::npos) << state;
    EXPECT_NE(state.find("\"output_percent\":[2.8,-3]"), std::string::npos) << state;
}
