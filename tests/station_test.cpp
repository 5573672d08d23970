// The station's plan, its stability rule, its verification arithmetic and the sequence run
// on a fake bench.

#include <gtest/gtest.h>

#include <functional>
#include <cmath>
#include <random>

#include <sys/stat.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include "station/limits.h"
#include "station/plan.h"
#include "station/record.h"
#include "station/sequence.h"
#include "station/stability.h"
#include "station/verification.h"
#include "tests/station_fake.h"

namespace kv::station::test {
namespace {

// --- The plan -------------------------------------------------------------------------

TEST(StationPlan, DefaultIsTheFactorySequenceWithTheCommandsClosingTexts)
{
    // An absent plan is reported through p.error, so the optional is asserted before anything
    // below dereferences it.
    const PlanParse p = ParsePlan(DefaultPlanJson());
    ASSERT_TRUE(p.plan) << p.error.toStdString();
    QStringList keys;
    for (const PlanStep& s : p.plan->steps)
        keys << StepKey(s.kind);
    // Other tests rely on this order by index. VIPC is steps[3], which the timing test measures
    // and another test removes, and the prompt numbers used for stopping or failing a run count
    // along the same sequence.
    EXPECT_EQ(keys.join(' '), "connect as_found clear_gains vipc reactive clear_compensation reset "
                              "phase_compensation verification analog_outputs");
    // Source settings are fractions of the rated values with the power factor last, so {1.0, 1.0,
    // 0.5} on a 220 V, 10 A unit asks for 220 V and 10 A at a power factor of 0.5.
    const Plan& plan = *p.plan;
    EXPECT_EQ(plan.stableReadings, 5);
    EXPECT_EQ(plan.stableLimitSeconds, 60);
    EXPECT_EQ(plan.averageReadouts, 8);
    ASSERT_EQ(plan.points.size(), 2);
    EXPECT_EQ(plan.points[0].source, (SourceSetting{1.0, 1.0, 1.0}));
    EXPECT_EQ(plan.points[1].source, (SourceSetting{1.0, 1.0, 0.5}));
    EXPECT_FALSE(plan.points[0].lineVoltage);
    EXPECT_EQ(plan.steps[4].prompt, "VIPC标定完成，请将功率因数设置为1.0进行无功标定");
    EXPECT_EQ(plan.steps[4].source, (SourceSetting{1.0, 1.0, 1.0}));
    EXPECT_EQ(plan.steps[5].prompt, "无功标定完成，请将功率因数置成0.5后清除补偿");
    EXPECT_EQ(plan.steps[5].source->powerFactor, 0.5);
    EXPECT_EQ(plan.steps[6].prompt, "清除补偿完成,请复位后进行相位补偿");
    // The reference power is a fraction of rated voltage times rated current: 0.5 x 220 x 10 makes
    // 1100 W, the figure the sequence test expects the bench to be given.
    EXPECT_EQ(plan.steps[7].referencePower, 0.5);
    EXPECT_EQ(plan.steps[8].prompt, "相位补偿完成，请检查数据");
    EXPECT_EQ(plan.steps[9].channels, (QList<int>{1, 2}));
    EXPECT_EQ(plan.steps[9].code, 3000);
}

TEST(StationPlan, FactoryEditsAreRead)
{
    // The values differ from the defaults (3 readings against 5, 20 s against 60 s, 4 readouts
    // against 8, code 2500 against 3000), so a field that was ignored cannot pass by luck. The
    // point has no name on purpose: the parser must supply one, counted from 1.
    const PlanParse p = ParsePlan(R"({
  "plan": "short",
  "stability": { "readings": 3, "limit_s": 20 },
  "verification": { "readouts": 4, "points": [
    { "voltage": 0.5, "current": 0.2, "power_factor": 0.8, "line_voltage": 1.732 } ] },
  "steps": [ { "step": "connect", "mode": "open" },
             { "step": "analog_outputs", "channels": [2], "code": 2500 } ]
})");
    ASSERT_TRUE(p.plan) << p.error.toStdString();
    EXPECT_EQ(p.plan->stableReadings, 3);
    EXPECT_EQ(p.plan->stableLimitSeconds, 20);
    EXPECT_EQ(p.plan->averageReadouts, 4);
    EXPECT_EQ(p.plan->points[0].name, "验证点1");
    EXPECT_EQ(p.plan->points[0].source, (SourceSetting{0.5, 0.2, 0.8}));
    EXPECT_EQ(p.plan->points[0].lineVoltage, 1.732);
    EXPECT_FALSE(p.plan->steps[0].search);
    EXPECT_EQ(p.plan->steps[1].channels, QList<int>{2});
    EXPECT_EQ(p.plan->steps[1].code, 2500);
}

TEST(StationPlan, FileErrorsNameTheFile)
{
    // Three states of one path are loaded in turn: absent, present but not a valid plan, and
    // valid. The error must carry the path in the first two.
    QTemporaryDir dir;
    const QString path = dir.filePath("plan.json");
    const PlanParse missing = LoadPlanFile(path);
    EXPECT_FALSE(missing.plan);
    EXPECT_TRUE(missing.error.startsWith(QStringLiteral("无法读取计划文件 ") + path)) << missing.error.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\n  \"steps\": [\n    { \"step\": \"connect\" }\n  ]\n}\n");
    f.close();
    const PlanParse bad = LoadPlanFile(path);
    EXPECT_EQ(bad.error, QStringLiteral("计划文件 %1 第 1 行：缺少字段 \"verification\"").arg(path));
    QFile::remove(path);
    // The QFile object was closed, so it can be opened again after the file was removed; opening
    // for writing creates it afresh.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(DefaultPlanJson());
    f.close();
    EXPECT_TRUE(LoadPlanFile(path).plan);
}

// /dev/zero once read gigabytes into memory, a FIFO hung the start.
TEST(StationPlan, OnlyARegularFileOfSensibleSizeIsRead)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo");
    // A blocking open of a FIFO for reading waits for a writer, and this test has none. A loader
    // that opened the path before looking at its type would hang here rather than fail an
    // expectation.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath("big.json");
    QFile f(big);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // One byte beyond the limit, and nothing but spaces. The expected error is about size, so the
    // length has to be judged before the content is parsed.
    f.write(QByteArray(kMaxPlanBytes + 1, ' '));
    f.close();
    struct Case {
        QString path;
        QString why;
    };
    for (const Case& c : {Case{"/dev/zero", "不是普通文件"}, Case{fifo, "不是普通文件"}, Case{dir.path(), "不是普通文件"},
                          Case{big, "大于 1 MB"}}) {
        const PlanParse p = LoadPlanFile(c.path);
        EXPECT_FALSE(p.plan) << c.path.toStdString();
        EXPECT_EQ(p.error, QStringLiteral("无法读取计划文件 %1：%2").arg(c.path, c.why));
    }
    // Just at the limit it is read (and judged as a plan).
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Trailing spaces are legal JSON, so padding the default plan to exactly kMaxPlanBytes leaves
    // it valid and shows that the limit itself is still allowed. Opening for writing has already
    // truncated the oversized file left from above.
    QByteArray atLimit = DefaultPlanJson();
    atLimit += QByteArray(kMaxPlanBytes - atLimit.size(), ' ');
    f.write(atLimit);
    f.close();
    EXPECT_TRUE(LoadPlanFile(big).plan) << LoadPlanFile(big).error.toStdString();
}

// A plan text that must be refused. The line counts from 1, and the last field is a fragment the
// message must contain after its line prefix, usually the offending key or value.
struct BadPlan {
    const char* name;
    const char* text;
    int line;
    const char* says;
};

// The fragment ends with a comma and a newline, so it takes exactly one line of the composed plan.
// The line numbers in the table below depend on that.
const char* const kPoints = R"("verification": { "points": [ { "voltage": 1, "current": 1, "power_factor": 1 } ] },
)";

std::string WithSteps(const char* steps)
{
    return std::string("{\n") + kPoints + "\"steps\": [\n" + steps + "\n]\n}\n";
}

TEST(StationPlan, AdjustmentRangesAndTheSourceCheckHaveDefaultsAndAreRead)
{
    // Default limits are 10 % for gains, 2 degrees for compensation and 10 % for output codes; the
    // source may differ by 3 % in voltage and current and by 0.03 in power factor. The plan parsed
    // next changes all six.
    EXPECT_EQ(DefaultPlan().limits, (AdjustmentLimits{10, 2, 10}));
    EXPECT_EQ(DefaultPlan().sourceCheck, (SourceTolerance{3, 3, 0.03}));
    // The text begins with its own brace, so substr(2) drops the brace and newline that WithSteps
    // puts first; otherwise the object would open twice and not parse.
    const PlanParse p = ParsePlan(QByteArray::fromStdString(
        "{ \"adjustment\": { \"gain_percent\": 5, \"compensation_deg\": 1.5, \"code_percent\": 20 },\n"
        "  \"source_check\": { \"voltage_percent\": 2, \"current_percent\": 4, \"power_factor\": 0.05 },\n"
        + WithSteps("{ \"step\": \"connect\" }").substr(2)));
    ASSERT_TRUE(p.plan) << p.error.toStdString();
    EXPECT_EQ(p.plan->limits, (AdjustmentLimits{5, 1.5, 20}));
    EXPECT_EQ(p.plan->sourceCheck, (SourceTolerance{2, 4, 0.05}));
}

class StationBadPlan : public ::testing::TestWithParam<BadPlan> {};

TEST_P(StationBadPlan, NamesTheLineAndDoesNotGiveAPlan)
{
    // A refused text must give no plan at all, and its line must appear both as a number in p.line
    // and in the message the operator reads.
    const BadPlan& c = GetParam();
    const PlanParse p = ParsePlan(QByteArray(c.text));
    EXPECT_FALSE(p.plan);
    EXPECT_EQ(p.line, c.line) << p.error.toStdString();
    EXPECT_TRUE(p.error.startsWith(QStringLiteral("第 %1 行：").arg(c.line))) << p.error.toStdString();
    EXPECT_TRUE(p.error.contains(QString::fromUtf8(c.says))) << p.error.toStdString();
}

// BadPlan holds bare char pointers, so the composed texts are kept in strings at namespace scope.
// The c_str() of a temporary would dangle by the time a test reads it.
const std::string kUnknownStep = WithSteps("{ \"step\": \"connect\" },\n{ \"step\": \"vipx\" }");
const std::string kMisspelt =
    WithSteps("{ \"step\": \"connect\" },\n{ \"step\": \"vipc\",\n  \"source\": { \"voltage\": 1, \"current\": 1, "
              "\"power_factr\": 1 } }");
const std::string kPfRange =
    WithSteps("{ \"step\": \"connect\" },\n{ \"step\": \"reactive\",\n \"source\": { \"voltage\": 1, \"current\": 1,\n "
              "\"power_factor\": 1.5 } }");
const std::string kNotFirst = WithSteps("{ \"step\": \"clear_gains\" },\n{ \"step\": \"connect\" }");
const std::string kTwice = WithSteps("{ \"step\": \"connect\" },\n{ \"step\": \"connect\" }");
const std::string kChannel = WithSteps("{ \"step\": \"connect\" },\n{ \"step\": \"analog_outputs\", \"channels\": [1, 3] }");
const std::string kText = WithSteps("{ \"step\": \"connect\", \"mode\": 1 }");
const std::string kNoSource = WithSteps("{ \"step\": \"connect\" },\n\n{ \"step\": \"phase_compensation\", "
                                        "\"reference_power\": 0.5 }");

INSTANTIATE_TEST_SUITE_P(
    Table, StationBadPlan,
    ::testing::Values(
        BadPlan{"MissingComma", "{\n  \"plan\": \"x\"\n  \"steps\": []\n}\n", 3, "JSON"},
        BadPlan{"Truncated", "{\n \"steps\": [\n  { \"step\": \"connect\" }\n", 4, "JSON"},
        BadPlan{"NotAnObject", "[1, 2]\n", 1, "JSON 对象"},
        BadPlan{"NoVerification", "{\n \"steps\": [ { \"step\": \"connect\" } ]\n}\n", 1, "verification"},
        BadPlan{"UnknownStep", kUnknownStep.c_str(), 5, "vipx"},
        BadPlan{"MisspeltKey", kMisspelt.c_str(), 6, "power_factr"},
        BadPlan{"PowerFactorOutOfRange", kPfRange.c_str(), 7, "power_factor"},
        BadPlan{"ConnectNotFirst", kNotFirst.c_str(), 4, "connect"},
        BadPlan{"ConnectTwice", kTwice.c_str(), 5, "connect"},
        BadPlan{"ThirdChannel", kChannel.c_str(), 5, "channels"},
        BadPlan{"ModeNotText", kText.c_str(), 4, "mode"},
        BadPlan{"PhaseWithoutSource", kNoSource.c_str(), 6, "source"},
        BadPlan{"CompensationBeyondTheRegister",
                "{\n \"adjustment\": {\n  \"compensation_deg\": 3 },\n \"steps\": []\n}\n", 3, "compensation_deg"},
        BadPlan{"MisspeltSourceCheck", "{\n \"source_check\": { \"pf\": 0.1 },\n \"steps\": []\n}\n", 2, "pf"},
        BadPlan{"EmptySteps", "{\n \"verification\": { \"points\": [ { \"voltage\": 1, \"current\": 1, "
                              "\"power_factor\": 1 } ] },\n \"steps\": []\n}\n",
                3, "steps"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Adjustment limits and the source check -------------------------------------------

// At the defaults: gains 29492 to 36044, compensation within 102 counts (2 degrees at 51.2 a
// degree), codes within 2700 to 3300 of a start code of 3000.
TEST(StationLimits, EachRefusesJustBeyondItsRangeNamingTheQuantity)
{
    // The gain range is 10 % either side of 32768, that is 29491.2 to 36044.8, and the whole
    // numbers inside it are 29492 to 36044. Both ends are accepted and the next count outwards is
    // refused.
    const AdjustmentLimits d;
    // The two lists run in parallel: gains[n] belongs to entry vipc[n]. Position 10 is therefore
    // entry 13, because entries 9 to 11 are absent here. The reactive check further down passes
    // those three on their own and expects entry 10 to be named as phase B.
    const std::vector<int> vipc{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14};
    std::vector<uint32_t> gains(12, 32768);
    gains.front() = 29492;
    gains.back() = 36044;
    EXPECT_EQ(GainsOutsideRange(d, vipc, gains), "");
    gains[4] = 29491;
    EXPECT_EQ(GainsOutsideRange(d, vipc, gains), "超出调整范围：B相电流增益 29491（须在 29492 到 36044 之间）");
    // With two gains outside, the message still names the first one and adds only the count, so
    // the text stays short however many are wrong.
    gains[10] = 36045;
    EXPECT_EQ(GainsOutsideRange(d, vipc, gains), "超出调整范围：B相电流增益 29491等 2 项（须在 29492 到 36044 之间）");
    EXPECT_EQ(GainsOutsideRange(d, {9, 10, 11}, {32768, 23405, 32768}),
              "超出调整范围：B相无功功率增益 23405（须在 29492 到 36044 之间）");

    // At 51.2 counts a degree, 102 counts are 1.99 degrees and 103 are 2.01, so the limit of 2
    // degrees falls between them. The sign does not matter to the limit but is kept in the
    // message.
    EXPECT_EQ(CompensationOutsideRange(d, 1, 102), "");
    EXPECT_EQ(CompensationOutsideRange(d, 1, -102), "");
    EXPECT_EQ(CompensationOutsideRange(d, 2, -103), "超出调整范围：B相相位补偿 -2.01°（计数 -103，须在 ±2.00° 之内）");
    EXPECT_EQ(CompensationOutsideRange(d, 3, 103), "超出调整范围：C相相位补偿 2.01°（计数 103，须在 ±2.00° 之内）");

    EXPECT_EQ(CodeOutsideRange(d, 1, 3000, 2700), "");
    EXPECT_EQ(CodeOutsideRange(d, 1, 3000, 3300), "");
    EXPECT_EQ(CodeOutsideRange(d, 2, 3000, 3301), "超出调整范围：通道2输出码 3301（须在 2700 到 3300 之间）");
    EXPECT_EQ(CodeOutsideRange(d, 1, 3000, 30000), "超出调整范围：通道1输出码 30000（须在 2700 到 3300 之间）");
    // A range of 50 % around 3000 reaches from 1500 to 4500, so 4400 passes here although the
    // default range would refuse it.
    EXPECT_EQ(CodeOutsideRange({10, 2, 50}, 1, 3000, 4400), "") << "the plan's range";
}

// A reading as a true transducer gives it at `s`, with phase B's voltage scaled by `bVoltage`.
Reading SourceReading(const SourceSetting& s, double bVoltage = 1.0)
{
    // Only the voltage of phase B is scaled; the powers and the power factor stay as Expected gave
    // them. The voltage case thus yields one complaint, not several.
    Reading r = Expected(s, 220, 10);
    r.voltage[1] *= bVoltage;
    return r;
}

// One comparison of what the source was asked for with what the unit reads. In the state, the
// first flag tells whether the unit's voltages and currents can be relied on, the second whether
// its phase angle can.
struct SourceCheckCase {
    const char* name;
    MeasuringState state;
    SourceSetting asked;
    Reading reading;
    const char* says; // empty: the readings agree
};

class StationSourceCheck : public ::testing::TestWithParam<SourceCheckCase> {};

TEST_P(StationSourceCheck, ComparesWhatTheUnitsStateLetsItJudge)
{
    const SourceCheckCase& c = GetParam();
    // The tolerance and the adjustment limits are the defaults: 3 % for voltage and current, 0.03
    // for the power factor, and 2 degrees of possible uncompensated angle.
    EXPECT_EQ(SourceMismatch(SourceTolerance{}, AdjustmentLimits{}, c.state, c.asked, c.reading, 220, 10, 0.2), c.says);
}

constexpr MeasuringState kCalibrated{true, true};
constexpr MeasuringState kUncalibrated{false, false};

INSTANTIATE_TEST_SUITE_P(
    Table, StationSourceCheck,
    ::testing::Values(
        SourceCheckCase{"Agrees", kCalibrated, {1, 1, 0.5}, SourceReading({1, 1, 0.5}), ""},
        SourceCheckCase{"PowerFactorLeftAtOne", kCalibrated, {1, 1, 0.5}, SourceReading({1, 1, 0.98}),
                        "读数与标准源设置不符：功率因数 0.98，应为 0.50"},
        SourceCheckCase{"PowerFactorLeftAtHalf", kUncalibrated, {1, 1, 1}, SourceReading({1, 1, 0.5}),
                        "读数与标准源设置不符：功率因数 0.50，应为 1.00"},
        SourceCheckCase{"WithinAFewHundredths", kCalibrated, {1, 1, 0.5}, SourceReading({1, 1, 0.53}), ""},
        SourceCheckCase{"UncompensatedPhaseMayBeTwoDegreesOff", {true, false}, {1, 1, 0.5},
                        SourceReading({1, 1, std::cos(62 * M_PI / 180)}), ""},
        SourceCheckCase{"OnePhaseVoltageOff", kCalibrated, {1, 1, 1}, SourceReading({1, 1, 1}, 0.9),
                        "读数与标准源设置不符：B相电压 198.0 V，应为 220.0 V"},
        SourceCheckCase{"CurrentLeftLow", kCalibrated, {1, 1, 1}, SourceReading({1, 0.2, 1}),
                        "读数与标准源设置不符：电流 2.00 A，应为 10.00 A"},
        SourceCheckCase{"BothOff", kCalibrated, {1, 0.2, 0.5}, SourceReading({1, 1, 1}),
                        "读数与标准源设置不符：电流 10.00 A，应为 2.00 A；功率因数 1.00，应为 0.50"},
        // Before VIPC the unit's own sensitivity error may be anything: not the source's fault.
        SourceCheckCase{"UncalibratedVoltageIsTheUnits", kUncalibrated, {1, 1, 1}, SourceReading({1.4, 1.4, 1}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Stability -----------------------------------------------------------------------

Reading Flat(double u, double i)
{
    // The powers are left as a default Reading has them, equal in any two readings made here, so
    // that voltage and current alone can cause a drift.
    Reading r;
    r.voltage = {u, u, u};
    r.current = {i, i, i};
    return r;
}

TEST(StationStability, EachPhasesQuantitiesJudgedInPercentOfTheirRatedValue)
{
    // Class 0.2 at 220 V, 10 A: the threshold is 0.02 % of rated, 0.044 V or 0.002 A; two
    // readings 3 s apart, so the window spans its time.
    auto two = [](double cls, const Reading& a, const Reading& b) {
        // The window takes the least number of readings, the least span in seconds, the accuracy
        // class and the rated voltage and current. Readings are added with their time in
        // milliseconds.
        StabilityWindow w(2, 3, cls, 220, 10);
        w.add(a, 0);
        w.add(b, 3000);
        return w.status();
    };
    // 0.043 V of 220 V is 0.0195 %, just under the threshold of 0.02 %, while 0.0021 A of 10 A is
    // 0.021 % and just over it.
    EXPECT_TRUE(two(0.2, Flat(220, 10), Flat(220.043, 10)).stable());
    EXPECT_EQ(two(0.2, Flat(220, 10), Flat(220, 10.0021)).holds, Unsettled::Drift) << "a current 0.021 % apart";
    Reading one = Flat(220, 10);
    one.voltage[2] = 220.05; // phase C alone, 0.023 %
    EXPECT_EQ(two(0.2, Flat(220, 10), one).holds, Unsettled::Drift);
    EXPECT_TRUE(two(1.0, Flat(220, 10), one).stable()) << "class 1: 0.1 %";
    // The power factor turned, voltages and currents as they were: the powers still move.
    Reading turning = Flat(220, 10);
    // Active power on phase B moves by 0.5 W of 2200 W while its reactive power is held at 1905.3,
    // so this one quantity must be found by itself. A window that watched only voltages and
    // currents would call these readings stable.
    turning.active[1] = 0.5 * 2200 + 0.5; // 0.023 % of Un In
    turning.reactive[1] = 1905.3;
    Reading before = Flat(220, 10);
    before.active[1] = 0.5 * 2200;
    before.reactive[1] = 1905.3;
    const StabilityStatus angle = two(0.2, before, turning);
    EXPECT_EQ(angle.holds, Unsettled::Drift);
    EXPECT_NEAR(angle.drift, 0.5 / 2200 * 100, 1e-9);
    EXPECT_NEAR(Variation({before, turning}, 220, 10), 0.5 / 2200 * 100, 1e-9);
}

TEST(StationStability, TheWindowSpansItsTimeAndItsReadingsAndNoMore)
{
    // The reading at 0 s is 10 % low and would count as drift if it were kept. Once the reading at
    // 4 s is in, those from 1 s onwards span the 3 s, so the first one is dropped. Four remain
    // although three would satisfy the count, because the span needs them.
    StabilityWindow w(3, 3, 0.5, 100, 5);
    w.add(Flat(90, 5), 0);
    for (int n = 1; n <= 4; ++n)
        w.add(Flat(100, 5), n * 1000);
    EXPECT_EQ(w.count(), 4) << "the readings of 1 to 4 s span the 3 s";
    EXPECT_TRUE(w.stable());
    // Five equal readings within a few milliseconds say nothing yet.
    StabilityWindow quick(5, 3, 0.2, 220, 10);
    for (int n = 0; n < 5; ++n)
        quick.add(Flat(220, 10), n * 2);
    // The five readings lie between 0 and 8 ms and are identical, so count, drift and noise are
    // all satisfied and only the missing time can hold the step.
    EXPECT_EQ(quick.status().holds, Unsettled::Time);
}

// A source settling towards its value, as a line of a given pace reads it from a transducer
// that refreshes its registers every so often, with noise of its own.
struct Settling {
    const char* name;
    double accuracyClass;
    int readEveryMs;      // the line's pace: one readout this often
    int refreshMs;        // the transducer's register refresh (0: at every read)
    double startOffPct;   // the source starts this far off, decaying with tauS
    double tauS;
    double rampPctPerS;   // or moves one way steadily
    double noisePct;      // +- uniform, of rated, on every quantity
    bool settles;         // within 60 s
    int withinMs = 0;     // and by then (0: whenever it has settled)
};

class StationSettling : public ::testing::TestWithParam<Settling> {};

TEST_P(StationSettling, NeverBeforeWithinATenthOfTheClassAndNoiseWithinItsBudgetPasses)
{
    const Settling& c = GetParam();
    const double un = 220, in = 10;
    // The seed is fixed so that a failing case fails again in the same way when it is run once
    // more.
    std::mt19937 rng(27);
    std::uniform_real_distribution<double> noise(-c.noisePct / 100, c.noisePct / 100);
    // How far off the source is at t (fraction), without noise.
    auto off = [&](double t) { return c.startOffPct / 100 * std::exp(-t / c.tauS) + c.rampPctPerS / 100 * t; };
    // Voltage and current both follow the source by the factor k, so active power follows k
    // squared: a source 1 % high gives 2.01 % more power. Each quantity draws its own noise, and
    // noise can be left out to ask where the source itself stands.
    auto reading = [&](double t, bool noisy) {
        Reading r;
        const double k = 1 + off(t);
        for (int p = 0; p < 3; ++p) {
            auto n = [&] { return noisy ? noise(rng) : 0.0; };
            r.voltage[p] = un * (k + n());
            r.current[p] = in * (k + n());
            r.active[p] = un * in * (k * k + n()); // power factor 1.0
            r.reactive[p] = un * in * n();
        }
        return r;
    };
    StabilityWindow w(5, 3, c.accuracyClass, un, in);
    // What the transducer's registers hold. Reads that come before the next refresh get this same
    // reading again, which can look perfectly stable while the source is still moving.
    Reading held = reading(0, true);
    qint64 refreshedAt = 0;
    qint64 settledAt = -1;
    for (qint64 t = 0; t <= 60'000 && settledAt < 0; t += c.readEveryMs) {
        if (c.refreshMs == 0 || t - refreshedAt >= c.refreshMs) {
            // The refresh time is rounded down to the transducer's own rhythm, not set to the
            // moment of the read. With a refresh each 500 ms and a read at 612 ms, the registers
            // hold the value of 500 ms, already 112 ms old.
            refreshedAt = c.refreshMs == 0 ? t : t - t % c.refreshMs;
            held = reading(refreshedAt / 1000.0, true);
        }
        w.add(held, t);
        if (w.stable())
            settledAt = t;
    }
    ASSERT_EQ(settledAt >= 0, c.settles) << "settled at " << settledAt << " ms";
    // A case that was expected not to settle has been proved by now, and there is no settling time
    // left to judge.
    if (settledAt < 0)
        return;
    // Settling sooner than 3 s would mean that the window had judged readings that did not yet
    // span its least time.
    EXPECT_GE(settledAt, 3000);
    if (c.withinMs > 0) {
        EXPECT_LE(settledAt, c.withinMs) << "noise within the budget held the step";
    }
    // What the averaging that follows would read, against the settled source: within a tenth
    // of the class in every quantity (a phase's active power moves twice as far).
    const Reading now = reading(settledAt / 1000.0, false), end = reading(1e6, false);
    // Both readings are free of noise, so the distance is the source's alone. For a source that
    // starts 50 % off and decays with 1 s, the power is off by about twice that decay and falls
    // below 0.02 % only after some 8.5 s; a window that passed earlier would fail here.
    EXPECT_LT(std::fabs(now.active[0] - end.active[0]) / (un * in) * 100, c.accuracyClass / 10)
        << "settled at " << settledAt << " ms";
}

// The line paces and refresh periods are mixed because each can hide movement differently: fast
// reads differ very little from one to the next, and slow registers repeat themselves. In the last
// case readings can lie up to 0.12 % apart, past the 0.1 % that is half of class 0.2, so it must
// not settle.
INSTANTIATE_TEST_SUITE_P(
    Table, StationSettling,
    ::testing::Values(
        // A line far faster than the source settles, then one at the default link's pace.
        Settling{"FastLine", 0.2, 2, 0, 50, 1.0, 0, 0, true},
        Settling{"FastLineClass01", 0.1, 2, 0, 50, 1.0, 0, 0, true},
        Settling{"FastLineRefresh500", 0.2, 2, 500, 50, 1.0, 0, 0, true},
        Settling{"PacedLineRefresh500", 0.1, 80, 500, 100, 1.0, 0, 0, true},
        Settling{"DefaultLink", 0.2, 612, 0, 50, 1.0, 0, 0, true},
        Settling{"DefaultLinkRefresh500", 0.1, 612, 500, 50, 1.0, 0, 0, true},
        // Tiny steps that all go one way: 0.036 % over the window at class 0.2 (a phase's
        // active power twice that), each step a thousandth of the threshold.
        Settling{"SteadyRampOfTinySteps", 0.2, 2, 0, 0, 1.0, 0.012, 0, false},
        // The simulator's --noise 2 to 4: one or two counts of 10000 either way.
        Settling{"NoiseTwoCountsClass01", 0.1, 612, 0, 0, 1.0, 0, 0.02, true, 6000},
        Settling{"NoiseTwoCountsClass01Refresh500", 0.1, 2, 500, 0, 1.0, 0, 0.02, true, 6000},
        Settling{"NoiseTwoCountsClass02FastLine", 0.2, 2, 0, 0, 1.0, 0, 0.02, true, 6000},
        Settling{"NoiseWhileSettling", 0.2, 80, 0, 50, 1.0, 0, 0.02, true},
        // Beyond half the class the noise itself is the problem.
        Settling{"NoiseBeyondTheBudget", 0.2, 80, 0, 0, 1.0, 0, 0.06, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationStability, TheLiveLineSaysWhatHoldsTheStepAndTheSpan)
{
    // The status is filled in by hand, so the text is tested apart from the window that normally
    // produces it. Between the cases only the cause changes, and the same figures must be shown
    // even once the step is stable.
    StabilityStatus s;
    s.count = 7;
    s.spanS = 1.2;
    s.minSpanS = 3;
    s.drift = 0.031;
    s.driftLimit = 0.02;
    s.noise = 0.05;
    s.noiseLimit = 0.1;
    const std::pair<Unsettled, const char*> cases[] = {{Unsettled::Time, "等待稳定（读数时间不足）"},
                                                      {Unsettled::Drift, "等待稳定（读数仍在漂移）"},
                                                      {Unsettled::Noise, "等待稳定（读数波动过大）"},
                                                      {Unsettled::None, "已稳定"}};
    for (const auto& [holds, lead] : cases) {
        s.holds = holds;
        EXPECT_EQ(StabilityText(s), QStringLiteral("%1 读数 7，历时 1.2 秒（至少 3.0 秒）：漂移 0.031%（须小于 "
                                                   "0.020%），波动 0.050%（须不大于 0.100%）")
                                        .arg(QString::fromUtf8(lead)));
    }
}

// --- Verification ----------------------------------------------------------------------

const QuantityRow& Row(const PointResult& p, const QString& name)
{
    // The row is returned by reference into the result, so the result must outlive it. When no
    // name matches, the test is marked as failed and a static empty row is returned, because a
    // reference to a local one would dangle.
    for (const QuantityRow& r : p.rows)
        if (r.name == name)
            return r;
    static QuantityRow none;
    ADD_FAILURE() << "no row " << name.toStdString();
    return none;
}

TEST(StationVerification, ExpectedValuesFollowTheSource)
{
    // Half the rated current gives 220 V x 5 A = 1100 VA on a phase, of which a power factor of
    // 0.5 makes 550 W. The totals are three times the phase values, and the total power factor
    // stays that of a phase.
    const Reading e = Expected({1.0, 0.5, 0.5}, 220, 10);
    EXPECT_DOUBLE_EQ(e.voltage[1], 220);
    EXPECT_DOUBLE_EQ(e.current[2], 5);
    EXPECT_DOUBLE_EQ(e.active[0], 550);
    EXPECT_NEAR(e.reactive[0], 1100 * std::sqrt(0.75), 1e-9); // lagging: positive
    EXPECT_DOUBLE_EQ(e.apparent[0], 1100);
    EXPECT_DOUBLE_EQ(e.powerFactor[0], 0.5);
    EXPECT_DOUBLE_EQ(e.totalActive, 1650);
    EXPECT_DOUBLE_EQ(e.totalApparent, 3300);
    EXPECT_DOUBLE_EQ(e.totalPowerFactor, 0.5);
}

// The offset edits a correct reading in place. The expected error is signed, so a low reading must
// come out negative, while passing depends on its size.
struct ErrorCase {
    const char* name;
    const char* quantity;
    double classLimit;
    std::function<void(Reading&)> offset;
    double errorPercent;
    bool pass;
};

class StationVerificationErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case moves one quantity off the true reading at 220 V, 10 A, power factor 0.5.
TEST_P(StationVerificationErrors, ErrorInPercentOfRatedAgainstTheClass)
{
    const ErrorCase& c = GetParam();
    const VerificationPoint point{"p", {1.0, 1.0, 0.5}, std::nullopt};
    // Starting from the exact expected reading keeps the other rows at zero error. That is why
    // exactly one failure can be demanded below: altering a phase's power must not disturb the row
    // of the total.
    Reading m = Expected(point.source, 220, 10);
    c.offset(m);
    const PointResult r = Verify(point, m, 220, 10, c.classLimit);
    const QuantityRow& row = Row(r, QString::fromUtf8(c.quantity));
    EXPECT_TRUE(row.judged());
    EXPECT_NEAR(row.errorPercent, c.errorPercent, 1e-9);
    EXPECT_EQ(row.pass, c.pass);
    EXPECT_EQ(r.pass(), c.pass);
    EXPECT_EQ(r.failures, c.pass ? 0 : 1);
}

// The allowed error includes the class limit: 11 W of 2200 W is exactly 0.5 % and passes in class
// 0.5. The total needs 33 W for the same percentage, being measured against 6600 W. A power factor
// of 0.4975 in place of 0.5 counts as -0.25 %, since it is taken of 1 and not of 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, StationVerificationErrors,
    ::testing::Values(
        ErrorCase{"VoltageWithin", "A相电压", 0.2, [](Reading& m) { m.voltage[0] += 0.418; }, 0.19, true},
        ErrorCase{"VoltageBeyond", "A相电压", 0.2, [](Reading& m) { m.voltage[0] += 0.462; }, 0.21, false},
        ErrorCase{"CurrentLowBeyond", "C相电流", 0.1, [](Reading& m) { m.current[2] -= 0.011; }, -0.11, false},
        // A phase's power is taken of Un x In, the total of 3 Un In.
        ErrorCase{"PhasePowerOfUnIn", "B相有功功率", 0.5, [](Reading& m) { m.active[1] += 11; }, 0.5, true},
        ErrorCase{"TotalPowerOf3UnIn", "总有功功率", 0.5, [](Reading& m) { m.totalActive += 33; }, 0.5, true},
        ErrorCase{"TotalReactiveBeyond", "总无功功率", 0.5, [](Reading& m) { m.totalReactive -= 36.3; }, -0.55,
                  false},
        ErrorCase{"ApparentBeyond", "C相视在功率", 1.0, [](Reading& m) { m.apparent[2] += 23.1; }, 1.05, false},
        // The power factor's rated value is 1.
        ErrorCase{"PowerFactorBeyond", "A相功率因数", 0.2, [](Reading& m) { m.powerFactor[0] = 0.4975; }, -0.25,
                  false},
        ErrorCase{"TotalPowerFactorWithin", "总功率因数", 0.5, [](Reading& m) { m.totalPowerFactor = 0.504; }, 0.4,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationVerification, LineVoltagesJudgedOnlyWhenThePlanGivesThem)
{
    VerificationPoint point{"p", {1.0, 1.0, 1.0}, std::nullopt};
    Reading m = Expected(point.source, 220, 10);
    // AB is over 20 % low, but the first plan gives no line voltage, so the row is listed without
    // being judged and cannot fail the point.
    m.lineVoltage = {300, 381.05, 381.05}; // AB far off
    const PointResult unjudged = Verify(point, m, 220, 10, 0.2);
    EXPECT_TRUE(unjudged.pass());
    EXPECT_FALSE(Row(unjudged, "AB线电压").judged());
    // Six quantities for each of three phases, four totals and three line voltages make 25 rows;
    // the unjudged ones are still listed.
    EXPECT_EQ(unjudged.rows.size(), 3 * 6 + 4 + 3);
    // The line voltage is a multiple of the rated phase voltage: 1.7320508 x 220 is 381.05 V,
    // which BC and CA match and AB does not.
    point.lineVoltage = 1.7320508;
    const PointResult judged = Verify(point, m, 220, 10, 0.2);
    EXPECT_FALSE(judged.pass());
    EXPECT_FALSE(Row(judged, "AB线电压").pass);
    EXPECT_TRUE(Row(judged, "BC线电压").pass);
    EXPECT_EQ(judged.failures, 1);
}

TEST(StationVerification, AnalogOutputOfTheFiveVoltSpan)
{
    AnalogResult a;
    // The error is taken of the 5 V span: 5.009 V is 0.18 % high and within class 0.2, while 4.989
    // V is 0.22 % low and outside it. An output that has no verifying voltage fails even in the
    // wider class 1.
    a.verifiedVoltage = 5.009;
    JudgeAnalog(a, 0.2);
    EXPECT_NEAR(a.errorPercent, 0.18, 1e-9);
    EXPECT_TRUE(a.pass);
    a.verifiedVoltage = 4.989;
    JudgeAnalog(a, 0.2);
    EXPECT_FALSE(a.pass);
    a.verifiedVoltage.reset();
    JudgeAnalog(a, 1.0);
    EXPECT_FALSE(a.pass);
}

// --- The sequence on a fake bench -------------------------------------------------------

struct SequenceRig {
    // The order of these members matters. They are constructed as declared, and the bench is built
    // on the clock and the operator on the bench.
    FakeClock clock;
    FakeBench bench{clock};
    FakeOperator op{bench};
    StopToken stop;
    UnitInfo unit;
    SequenceRig()
    {
        // The unit starts well outside its class. The 0.7 is the phase error in degrees, which at
        // 51.2 counts a degree is corrected by 36 counts; the 0.03 makes the analogue outputs give
        // 5 / 1.03 V at code 3000.
        bench.errors = {0.02, -0.015, 0.7, 0.03};
        unit.serial = "KV-0001";
        unit.accuracyClass = 0.2;
    }
    // The run uses the rig as it stands at the call, so a test sets errors, failures, stops or the
    // accuracy class first.
    Record run(const Plan& plan = DefaultPlan())
    {
        RunContext ctx{bench, op, clock, stop, nullptr, "test"};
        return RunSequence(plan, unit, ctx);
    }
    // Collects the values the named step wrote, in the order they were written. The list is empty
    // both for a step that wrote nothing and for one that was never reached.
    static QList<int> Values(const Record& r, const QString& step)
    {
        QList<int> out;
        for (const StepRecord& s : r.steps)
            if (StepKey(s.kind) == step)
                for (const Written& w : s.written)
                    out << w.value;
        return out;
    }
};

TEST(StationSequence, UnitWithErrorsFailsAsFoundAndPassesAsLeft)
{
    // The same run is judged twice. Errors of up to 2 % cannot meet class 0.2 as found, and after
    // the adjustment steps the unit must meet it as left. The as-found failure must therefore not
    // spoil the verdict.
    SequenceRig rig;
    const Record r = rig.run();
    EXPECT_EQ(r.verdict, Verdict::Pass);
    EXPECT_TRUE(r.stoppedStep.isEmpty());
    EXPECT_EQ(r.steps.size(), 10);
    for (const StepRecord& s : r.steps)
        EXPECT_EQ(s.status, StepStatus::Passed) << StepKey(s.kind).toStdString();
    EXPECT_EQ(r.asFoundPass, false);
    EXPECT_EQ(r.asLeftPass, true);
    ASSERT_EQ(r.asFound.size(), 2);
    EXPECT_GT(r.asFound[0].failures, 0);
    EXPECT_EQ(r.lineSetting, "9600bps 无校验 1位");
    EXPECT_EQ(r.asFoundConfig.size(), 7);
    EXPECT_EQ(rig.bench.calls.filter("calibrate").join(' '), "calibrateVipc calibrateReactive");
    EXPECT_EQ(rig.op.resets, 1);
    EXPECT_DOUBLE_EQ(rig.bench.lastReferencePower, 0.5 * 220 * 10);
    EXPECT_EQ(SequenceRig::Values(r, "clear_gains"), QList<int>(15, 0));
    EXPECT_EQ(SequenceRig::Values(r, "phase_compensation"), (QList<int>{36, 36, 36}));
    // Channel 1 at 3000 gives 5 / 1.03 V; 3000 x 5 / 4.854 + 0.5 = 3090.
    EXPECT_EQ(SequenceRig::Values(r, "analog_outputs"), (QList<int>{3000, 3090, 3000, 3090}));
    ASSERT_EQ(r.analog.size(), 2);
    EXPECT_TRUE(r.analog[0].pass);
    EXPECT_EQ(r.analog[0].correctedCode, 3090);
    // Each prompt says the source's setting, after the command's own text.
    EXPECT_TRUE(rig.op.prompts.contains(
        QStringLiteral("无功标定完成，请将功率因数置成0.5后清除补偿\n标准源：") + SourceText({1, 1, 0.5}, 220, 10)));
}

// The steps must follow one another without a gap. VIPC's 3600 ms are six readouts of 600 ms: five
// readings would satisfy the count but span only 2.4 s, and the sixth brings the span to the 3 s
// required.
TEST(StationSequence, EachStepKeepsWhenItRan)
{
    SequenceRig rig;
    const Record r = rig.run();
    ASSERT_EQ(r.steps.size(), 10);
    EXPECT_EQ(r.steps.first().started, r.started);
    for (int i = 0; i < r.steps.size(); ++i) {
        EXPECT_LE(r.steps[i].started, r.steps[i].finished) << i;
        if (i > 0) {
            EXPECT_EQ(r.steps[i].started, r.steps[i - 1].finished) << i;
        }
    }
    // The run's clock moves 0.6 s a readout: VIPC waited for settled ones over 3 s, the
    // clearing read nothing.
    EXPECT_EQ(r.steps[3].started.msecsTo(r.steps[3].finished), 6 * 600);
    EXPECT_EQ(r.steps[2].started, r.steps[2].finished);
    const QJsonArray steps = RecordJson(r)["steps"].toArray();
    EXPECT_EQ(steps[3].toObject()["started"].toString(), IsoWithOffset(r.steps[3].started));
    EXPECT_EQ(steps[3].toObject()["finished"].toString(), IsoWithOffset(r.steps[3].finished));
}

TEST(StationSequence, AUnitThatStaysOffFailsAsLeft)
{
    // The phase error is removed and the VIPC step left out, so the sensitivity errors of 2 % and
    // 1.5 % remain against class 0.1. The run still goes to its end, which makes the verdict a
    // failure of the unit and not an incomplete run.
    SequenceRig rig;
    rig.bench.errors.phaseDeg = 0;
    rig.unit.accuracyClass = 0.1;
    Plan plan = DefaultPlan();
    plan.steps.removeAt(3); // without VIPC the sensitivity errors stay
    const Record r = rig.run(plan);
    EXPECT_EQ(r.verdict, Verdict::Fail);
    EXPECT_EQ(r.asLeftPass, false);
}

// A pass needs the state the unit is left in measured: a verification after the last step
// that changed how it measures.
struct VerdictCase {
    const char* name;
    const char* steps;
    Verdict verdict;
};

class StationVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(StationVerdict, PassOnlyForAVerifiedAsLeft)
{
    const VerdictCase& c = GetParam();
    const PlanParse p = ParsePlan(QByteArray::fromStdString(WithSteps(c.steps)));
    ASSERT_TRUE(p.plan) << p.error.toStdString();
    SequenceRig rig;
    // The unit is made perfect, so no measurement can fail and the verdict depends on which steps
    // ran and in what order.
    rig.bench.errors = {};
    const Record r = rig.run(*p.plan);
    EXPECT_TRUE(r.stoppedStep.isEmpty()) << r.stopReason.toStdString();
    EXPECT_EQ(VerdictKey(r.verdict), VerdictKey(c.verdict));
    // Field 4, counted from 0, is the verdict in the production log's line, which must use the
    // same word as the record.
    EXPECT_EQ(CsvLine(r, "r.json").section(',', 4, 4), VerdictKey(c.verdict));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationVerdict,
    ::testing::Values(
        VerdictCase{"GainsClearedOnly", R"({ "step": "connect" }, { "step": "clear_gains" })", Verdict::Unverified},
        VerdictCase{"AsFoundOnly", R"({ "step": "connect" }, { "step": "as_found" })", Verdict::Unverified},
        VerdictCase{"VerifiedThenCleared",
                    R"({ "step": "connect" }, { "step": "verification" }, { "step": "clear_compensation" })",
                    Verdict::Unverified},
        VerdictCase{"ClearedThenVerified",
                    R"({ "step": "connect" }, { "step": "clear_compensation" }, { "step": "verification" })",
                    Verdict::Pass},
        VerdictCase{"OutputsOnlyVerifyThemselvesNotTheMeasurement",
                    R"({ "step": "connect" }, { "step": "analog_outputs" })", Verdict::Unverified},
        VerdictCase{"VerifiedThenOutputs",
                    R"({ "step": "connect" }, { "step": "verification" }, { "step": "analog_outputs" })",
                    Verdict::Pass}),
    [](const auto& info) { return std::string(info.param.name); });

// Whose fault an end is, kept apart in the record, its JSON and the production log.
struct OutcomeCase {
    const char* name;
    std::function<void(SequenceRig&)> cause;
    Verdict verdict;
    const char* key;
    const char* stoppedStep;
};

class StationOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(StationOutcome, SaysWhoseFaultTheEndIs)
{
    const OutcomeCase& c = GetParam();
    SequenceRig rig;
    c.cause(rig);
    const Record r = rig.run();
    // The record, its JSON and the log line are compared with the same key, so the three cannot
    // disagree about the end of one run.
    EXPECT_EQ(VerdictKey(r.verdict), c.key);
    EXPECT_EQ(VerdictText(r.verdict), VerdictText(c.verdict));
    EXPECT_EQ(r.stoppedStep, c.stoppedStep);
    EXPECT_EQ(RecordJson(r)["verdict"].toString(), c.key);
    EXPECT_EQ(CsvLine(r, "r.json").section(',', 4, 4), c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StationOutcome,
    ::testing::Values(
        OutcomeCase{"RunThrough", [](SequenceRig&) {}, Verdict::Pass, "pass", ""},
        OutcomeCase{"UnitFaultInACommand",
                    [](SequenceRig& r) {
                        // Transaction 9 is the first write after the eight reads of this command.
                        // Marking the fault as the unit's is what turns the end into a failed
                        // unit; the link case below leaves the fault at its default and ends as an
                        // error.
                        r.bench.failCommand = "calibrateVipc";
                        r.bench.failTransaction = 9;
                        r.bench.failFault = Fault::Unit;
                    },
                    Verdict::Fail, "fail", "vipc"},
        OutcomeCase{"OperatorStop", [](SequenceRig& r) { r.op.stopAtPrompt = 2; }, Verdict::Incomplete,
                    "incomplete", "vipc"},
        OutcomeCase{"LinkFailure",
                    [](SequenceRig& r) {
                        r.bench.failCommand = "readMeasurement";
                        r.bench.failTransaction = 1;
                    },
                    Verdict::Error, "error", "as_found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stopped after writing, the unit holds what was written and the rest as it was.
TEST(StationOutcome, AStopAfterWritingSaysTheUnitIsPartlyCalibratedAndWhatItHolds)
{
    const Record stopped = StoppedRun();
    EXPECT_EQ(PartlyCalibratedText(stopped), "单元已部分标定，现存：增益 20=0 21=0 22=0；其余参数未写入");
    SequenceRig rig;
    // Prompts count from 0, so the run stops at its first one, the as-found source setting, before
    // any step has written to the unit.
    rig.op.stopAtPrompt = 0;
    EXPECT_EQ(PartlyCalibratedText(rig.run()), "") << "nothing written, nothing partly calibrated";
    EXPECT_EQ(PartlyCalibratedText(CalibratedRun()), "") << "a run through is not partly calibrated";
}

TEST(StationSequence, SettlingReadingsHoldTheStep)
{
    SequenceRig rig;
    rig.bench.settleFactor = 0.05;
    const Record r = rig.run();
    // Slow settling may lengthen the run but must not change its verdict, and VIPC must not have
    // started on readings that were still moving.
    EXPECT_EQ(r.verdict, Verdict::Pass);
    EXPECT_TRUE(rig.bench.vipcRanSettled);
    // Without the wait, the first readings after a change would be 5 % off.
    EXPECT_GT(rig.bench.readouts, 6 * 12);
}

TEST(StationSequence, NotStableAfterThePlansLimitAsksAndMayStop)
{
    SequenceRig rig;
    rig.bench.noisePercent = 0.2; // beyond half of class 0.2
    // The operator agrees to wait once and then stops, so the question is asked twice, each time
    // after the plan's full 60 s.
    rig.op.waitOnTimes = 1;
    const Record r = rig.run();
    EXPECT_EQ(rig.op.notStableAsked, 2);
    EXPECT_TRUE(rig.op.prompts.last().contains("60 秒内未稳定")) << rig.op.prompts.last().toStdString();
    // 60 s of 0.6 s readouts before each question; the wait on gave another 60 s.
    EXPECT_GE(rig.clock.now, 120'000);
    // The margin of 2 s is about three readouts, enough for the one that crosses each limit but
    // not for a further wait.
    EXPECT_LT(rig.clock.now, 122'000);
    EXPECT_EQ(r.verdict, Verdict::Incomplete);
    EXPECT_EQ(r.stoppedStep, "as_found");
    EXPECT_EQ(r.steps.last().status, StepStatus::Stopped);
    EXPECT_EQ(r.stopReason, "读数未稳定，操作员停止");
}

struct StopCase {
    const char* name;
    const char* command;
    int atTransaction; // the stop comes while this transaction is on the wire
    const char* step;
    int written;       // by the stopped step: the transactions sent whole
};

class StationStopBetweenTransactions : public ::testing::TestWithParam<StopCase> {};

TEST_P(StationStopBetweenTransactions, RecordsTheStepAndWhatWasWritten)
{
    const StopCase& c = GetParam();
    SequenceRig rig;
    // The stop is requested while a transaction is already under way. That transaction is
    // completed and recorded, and the stop takes effect before the next one, so the record matches
    // what the unit holds.
    rig.bench.beforeTransaction = [&](const QString& command, int n) {
        if (command == c.command && n == c.atTransaction)
            rig.stop.request();
    };
    const Record r = rig.run();
    EXPECT_EQ(r.verdict, Verdict::Incomplete);
    EXPECT_EQ(r.stoppedStep, c.step);
    EXPECT_EQ(r.steps.last().status, StepStatus::Stopped);
    EXPECT_EQ(r.stopReason, StoppedByOperatorText());
    EXPECT_EQ(SequenceRig::Values(r, c.step).size(), c.written);
    EXPECT_EQ(rig.bench.calls.last(), c.command) << "nothing runs after the stop";
}

// The number written is the number of writes sent, not of transactions. VIPC stopped at its tenth
// has made eight reads and two writes, and stopped at its fourth it has written nothing. Of the
// two phase compensation transactions, one is a write.
INSTANTIATE_TEST_SUITE_P(
    Table, StationStopBetweenTransactions,
    ::testing::Values(StopCase{"ReadBack", "readConfiguration", 3, "as_found", 0},
                      StopCase{"ClearGains", "clearGains", 5, "clear_gains", 5},
                      StopCase{"VipcWrites", "calibrateVipc", 10, "vipc", 2},
                      StopCase{"VipcReads", "calibrateVipc", 4, "vipc", 0},
                      StopCase{"ClearCompensation", "clearCompensation", 2, "clear_compensation", 2},
                      StopCase{"PhaseCompensation", "compensatePhase", 2, "phase_compensation", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationSequence, StopDuringAStepsLastTransactionSendsNothingMore)
{
    // Connecting has finished its work when the stop is noticed, so that step counts as passed and
    // the stop is booked on the step that would have come next.
    SequenceRig rig;
    rig.bench.beforeTransaction = [&](const QString& command, int) {
        if (command == "connect")
            rig.stop.request();
    };
    const Record r = rig.run();
    EXPECT_EQ(rig.bench.calls, QStringList{"connect"});
    EXPECT_EQ(r.steps.first().status, StepStatus::Passed);
    EXPECT_EQ(r.stoppedStep, "as_found");
}

TEST(StationSequence, StopAtAPromptEndsBeforeTheStep)
{
    SequenceRig rig;
    // Clearing the gains asks nothing of the operator, so it has already run when the third prompt
    // appears, and its 15 zeros must be in the record.
    rig.op.stopAtPrompt = 2; // the two as-found points, then VIPC's source
    const Record r = rig.run();
    EXPECT_EQ(r.stoppedStep, "vipc");
    EXPECT_FALSE(rig.bench.calls.contains("calibrateVipc"));
    EXPECT_EQ(SequenceRig::Values(r, "clear_gains").size(), 15);
}

// An instrument that answers a prompt for the operator fails: its step ends with the
// instrument's reason, and the transducer hears nothing more.
struct InstrumentFailureCase {
    const char* name;
    int prompt; // from 0: the two as-found points, VIPC, Q, clear compensation, reset, phase, ...
    const char* step;
};

class StationInstrumentFailure : public ::testing::TestWithParam<InstrumentFailureCase> {};

TEST_P(StationInstrumentFailure, EndsTheStepWithItsReasonAndNothingMoreGoesToTheUnit)
{
    const InstrumentFailureCase& c = GetParam();
    SequenceRig rig;
    // The failure comes from the answer to a prompt, not from the bench. The fake operator keeps
    // the list of bench calls made up to that moment, and the comparison below shows that it did
    // not grow afterwards.
    rig.op.failAtPrompt = c.prompt;
    const Record r = rig.run();
    EXPECT_EQ(r.stoppedStep, c.step);
    EXPECT_EQ(r.verdict, Verdict::Error) << "an instrument that failed says nothing of the unit";
    ASSERT_FALSE(r.steps.isEmpty());
    EXPECT_EQ(r.steps.last().status, StepStatus::Failed);
    EXPECT_EQ(r.stopReason, rig.op.failReason);
    EXPECT_EQ(rig.op.prompts.size(), c.prompt + 1) << "no prompt after the failure";
    EXPECT_EQ(rig.bench.calls, rig.op.callsAtFailure) << "nothing sent to the transducer after the failure";
}

// After the phase prompt, number 6, come the two verification points, 7 and 8. The voltmeter is
// therefore first asked at 9, for the start code on the first channel, and again at 10, to verify
// the corrected code.
INSTANTIATE_TEST_SUITE_P(
    Table, StationInstrumentFailure,
    ::testing::Values(InstrumentFailureCase{"SourceAtAsFound", 0, "as_found"},
                      InstrumentFailureCase{"SourceBeforeVipc", 2, "vipc"},
                      InstrumentFailureCase{"ResetRelay", 5, "reset"},
                      InstrumentFailureCase{"FirstVoltmeterReading", 9, "analog_outputs"},
                      InstrumentFailureCase{"VerifyingVoltmeterReading", 10, "analog_outputs"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationSequence, FailingWriteStopsWithTheCommandsText)
{
    SequenceRig rig;
    rig.bench.failCommand = "calibrateVipc";
    // The tenth write fails, so nine values are in the unit and in the record, while the
    // operator's message names the tenth.
    rig.bench.failTransaction = 8 + 10; // eight reads, then the write of entry 10
    const Record r = rig.run();
    EXPECT_EQ(r.verdict, Verdict::Error);
    EXPECT_EQ(r.stoppedStep, "vipc");
    EXPECT_EQ(r.steps.last().status, StepStatus::Failed);
    EXPECT_EQ(r.stopReason, "写第10个标定数据失败");
    EXPECT_EQ(SequenceRig::Values(r, "vipc").size(), 9);
    EXPECT_FALSE(rig.bench.calls.contains("calibrateReactive"));
}

TEST(StationSequence, ARefusedReplyIsInTheStepsRecordBesideTheCommandsText)
{
    // Two texts are kept apart: the run's stop reason stays the command's own wording, and why the
    // reply was rejected goes into the step and into the last of its lines in the JSON.
    SequenceRig rig;
    rig.bench.failCommand = "clearGains";
    rig.bench.failTransaction = 3;
    rig.bench.failReason = "其他站的应答";
    const Record r = rig.run();
    EXPECT_EQ(r.stopReason, "写第3个标定数据清零失败");
    EXPECT_EQ(r.steps.last().reason, "其他站的应答");
    const QJsonArray lines = RecordJson(r)["steps"].toArray().last()["lines"].toArray();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().toString(), "应答未被采用：其他站的应答");
}

TEST(StationSequence, FailingReadoutDuringVerification)
{
    // The first readout of a default run belongs to the as-found verification, so that is the step
    // at which the failure is recorded.
    SequenceRig rig;
    rig.bench.failCommand = "readMeasurement";
    rig.bench.failTransaction = 1;
    const Record r = rig.run();
    EXPECT_EQ(r.stoppedStep, "as_found");
    EXPECT_EQ(r.stopReason, "数据无返回");
}

} // namespace
} // namespace kv::station::test
