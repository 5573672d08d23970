#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "station/bench.h"
#include "station/equipment.h"
#include "station/plan.h"

namespace kv::station {

// The accuracy classes: the limit of the error in % of the rated (fiducial) value.
const QList<double>& AccuracyClasses();

// The expanded uncertainty (k = 2) of an error taken with a reference of stated accuracy
// `referencePercent` and an indication of resolution `resolutionPercent`, both in % of the
// rated value: each a rectangular distribution (the accuracy its half-width, the
// resolution its width), combined as the root sum of squares.
constexpr double kCoverageFactor = 2.0;
double ExpandedUncertainty(double referencePercent, double resolutionPercent);
// One count of a measurement register is 1/10000 of its rated base, the value errors are
// taken of.
constexpr double kRegisterResolutionPercent = 0.01;

// How a verdict is taken with the uncertainty: simple acceptance (within the limit), or
// a guard band of the expanded uncertainty (within the limit less U).
struct DecisionRule {
    Acceptance acceptance = Acceptance::Simple;
    std::optional<double> referencePercent; // the measured quantities' reference: worst stated accuracy
    std::optional<double> voltmeterPercent; // the analog outputs'
};
DecisionRule DecisionRuleFor(Acceptance acceptance, const QList<ReferenceEquipment>& equipment);
// What a plan's rule lacks in the equipment chosen (a guard band needs a reference's
// accuracy); empty when nothing.
QString MissingReferenceText(const Plan& plan, const QList<ReferenceEquipment>& equipment);

// The judgement of one error against its limit and rule.
struct Judgement {
    bool pass = true;
    bool guardBand = false;             // within the limit, not within the limit less U
    std::optional<double> uncertainty; // expanded, % of the rated value; none without a reference
};
Judgement Judge(double errorPercent, double limitPercent, const DecisionRule& rule,
                std::optional<double> referencePercent, double resolutionPercent);

// "合格", "✗ 不合格", and for an error within the limit but not within its guard band
// "合格（限值内，超出保护带）" (simple acceptance) or "✗ 不合格（限值内，超出保护带）".
QString JudgementText(bool pass, bool guardBand);

struct QuantityRow {
    QString name; // "A相电压", "总有功功率", "AB线电压"
    QString unit; // "V", "A", "W", "var", "VA", ""
    double measured = 0;
    std::optional<double> expected; // line voltages only when the plan gives them
    std::optional<double> nominal;  // the source's setting, when expected is the reference meter's
    double rated = 1;               // the fiducial value the error is taken of
    double errorPercent = 0;        // (measured - expected) / rated x 100
    double limitPercent = 0;        // the class
    std::optional<double> uncertaintyPercent; // expanded (k = 2), % of rated
    bool guardBand = false;         // within the limit, not within its guard band
    bool pass = true;
    bool judged() const { return expected.has_value(); }
};

struct PointResult {
    QString name;
    SourceSetting source;
    QList<QuantityRow> rows;
    std::optional<MeterReading> reference; // the reference meter's average, when the bench has one
    int failures = 0;
    bool pass() const { return failures == 0; }
};

Reading Average(const QList<Reading>& readings);
// What a true transducer reads from the source: per phase U, I, U I cos, U I sin, U I, cos;
// totals three times a phase.
Reading Expected(const SourceSetting& source, double ratedVoltage, double ratedCurrent);
// What a true transducer reads from what the reference meter read: its U, I, P and Q per
// phase, S and cos from them, totals the sums.
Reading Expected(const MeterReading& reference);
MeterReading Average(const QList<MeterReading>& readings);
// Per phase and in total: voltage, current, active, reactive and apparent power and power
// factor, then the line voltages, each against its expected value and the class limit.
// With a reference meter's reading the expected values are its, the setting's kept beside.
PointResult Verify(const VerificationPoint& point, const Reading& measured, double ratedVoltage,
                   double ratedCurrent, double classLimitPercent,
                   const std::optional<MeterReading>& reference = std::nullopt, const DecisionRule& rule = {});

// The analog outputs are corrected towards 5 (the unit the voltmeter shows).
constexpr double kAnalogTarget = 5.0;
struct AnalogResult {
    int channel = 1;
    int code = 0;               // written first
    double firstVoltage = 0;    // the voltmeter at that code
    int correctedCode = 0;      // written after the correction
    std::optional<double> verifiedVoltage; // the voltmeter at the corrected code
    double errorPercent = 0;    // of the 5 V span
    std::optional<double> uncertaintyPercent; // expanded (k = 2), % of 5 V
    bool guardBand = false;
    bool pass = false;
};
// The output's resolution is one code step: 100 / code % of its level.
void JudgeAnalog(AnalogResult& a, double classLimitPercent, const DecisionRule& rule = {});

} // namespace kv::station
