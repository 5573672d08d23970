#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "station/bench.h"
#include "station/plan.h"

namespace kv::station {

// The accuracy classes: the limit of the error in % of the rated (fiducial) value.
const QList<double>& AccuracyClasses();

struct QuantityRow {
    QString name; // "A相电压", "总有功功率", "AB线电压"
    QString unit; // "V", "A", "W", "var", "VA", ""
    double measured = 0;
    std::optional<double> expected; // line voltages only when the plan gives them
    std::optional<double> nominal;  // the source's setting, when expected is the reference meter's
    double rated = 1;               // the fiducial value the error is taken of
    double errorPercent = 0;        // (measured - expected) / rated x 100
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
                   const std::optional<MeterReading>& reference = std::nullopt);

// The analog outputs are corrected towards 5 (the unit the voltmeter shows).
constexpr double kAnalogTarget = 5.0;
struct AnalogResult {
    int channel = 1;
    int code = 0;               // written first
    double firstVoltage = 0;    // the voltmeter at that code
    int correctedCode = 0;      // written after the correction
    std::optional<double> verifiedVoltage; // the voltmeter at the corrected code
    double errorPercent = 0;    // of the 5 V span
    bool pass = false;
};
void JudgeAnalog(AnalogResult& a, double classLimitPercent);

} // namespace kv::station
