/*
 * Turns transducer readings into judged results. Averaged readings are set against expected ones,
 * derived from the source setting or from a reference meter, and Verify writes each comparison as
 * a row with its error and verdict. Judge gives the verdict both for those rows and for the analog
 * outputs in JudgeAnalog. Its rule comes from DecisionRuleFor, which reads the accuracies of the
 * chosen equipment, so the rule has to be built before Verify or JudgeAnalog can apply a guard
 * band.
 */
#include "station/verification.h"

#include <cmath>

namespace kv::station {

const QList<double>& AccuracyClasses()
{
    static const QList<double> classes{0.1, 0.2, 0.5, 1.0};
    return classes;
}

Reading Average(const QList<Reading>& readings)
{
    // The sums add onto this default Reading, and an empty list returns it as it stands, before n
    // could be a zero divisor.
    Reading a;
    if (readings.isEmpty())
        return a;
    const double n = readings.size();
    auto add3 = [n](std::array<double, 3>& to, const std::array<double, 3>& from) {
        for (int p = 0; p < 3; ++p)
            to[p] += from[p] / n;
    };
    for (const Reading& r : readings) {
        add3(a.voltage, r.voltage);
        add3(a.current, r.current);
        add3(a.active, r.active);
        add3(a.reactive, r.reactive);
        add3(a.apparent, r.apparent);
        add3(a.powerFactor, r.powerFactor);
        add3(a.lineVoltage, r.lineVoltage);
        a.totalActive += r.totalActive / n;
        a.totalReactive += r.totalReactive / n;
        a.totalApparent += r.totalApparent / n;
        a.totalPowerFactor += r.totalPowerFactor / n;
    }
    return a;
}

Reading Expected(const SourceSetting& s, double un, double in)
{
    // Line voltages keep their default here; Verify works them out from the plan's point.
    Reading e;
    // The setting holds multiples of the rated values: 1.0 and 0.5 at 220 V and 5 A give u = 220
    // and i = 2.5. With a power factor of 0.5 each phase then expects 275 W, 476.3 var and 550 VA.
    const double u = s.voltage * un, i = s.current * in;
    const double pf = s.powerFactor;
    // The clamp keeps a power factor slightly above 1 from putting a negative number under the
    // root, which would give NaN.
    const double sinPhi = std::sqrt(std::max(0.0, 1.0 - pf * pf)); // lagging: reactive > 0
    for (int p = 0; p < 3; ++p) {
        e.voltage[p] = u;
        e.current[p] = i;
        e.active[p] = u * i * pf;
        e.reactive[p] = u * i * sinPhi;
        e.apparent[p] = u * i;
        e.powerFactor[p] = pf;
    }
    e.totalActive = 3 * u * i * pf;
    e.totalReactive = 3 * u * i * sinPhi;
    e.totalApparent = 3 * u * i;
    e.totalPowerFactor = pf;
    return e;
}

Reading Expected(const MeterReading& m)
{
    Reading e;
    for (int p = 0; p < 3; ++p) {
        e.voltage[p] = m.voltage[p];
        e.current[p] = m.current[p];
        e.active[p] = m.active[p];
        e.reactive[p] = m.reactive[p];
        e.apparent[p] = std::hypot(m.active[p], m.reactive[p]);
        e.powerFactor[p] = e.apparent[p] > 0 ? m.active[p] / e.apparent[p] : 0;
        e.totalActive += m.active[p];
        e.totalReactive += m.reactive[p];
    }
    // Taken from the summed P and Q, not by adding the phases' S: 300 W with 400 var, 300 W with
    // -400 var and an idle third phase total 600 VA, though two phases have 500 VA each.
    e.totalApparent = std::hypot(e.totalActive, e.totalReactive);
    e.totalPowerFactor = e.totalApparent > 0 ? e.totalActive / e.totalApparent : 0;
    return e;
}

MeterReading Average(const QList<MeterReading>& readings)
{
    MeterReading a;
    for (const MeterReading& r : readings)
        for (int p = 0; p < 3; ++p) {
            a.voltage[p] += r.voltage[p] / readings.size();
            a.current[p] += r.current[p] / readings.size();
            a.active[p] += r.active[p] / readings.size();
            a.reactive[p] += r.reactive[p] / readings.size();
        }
    return a;
}

PointResult Verify(const VerificationPoint& point, const Reading& m, double un, double in,
                   double limit, const std::optional<MeterReading>& reference, const DecisionRule& rule)
{
    PointResult out;
    out.name = point.name;
    out.source = point.source;
    out.reference = reference;
    const Reading nominal = Expected(point.source, un, in);
    const Reading e = reference ? Expected(*reference) : nominal;
    // The setting's value rides beside a reference meter's, for the record.
    auto row = [&](const QString& name, const QString& unit, double measured, std::optional<double> expected,
                   std::optional<double> setting, double rated) {
        QuantityRow r{name, unit, measured, expected, reference ? setting : std::nullopt, rated};
        r.limitPercent = limit;
        // A row without an expected value keeps its default pass, so it is recorded but cannot add
        // to the failures.
        if (expected) {
            // The error is a share of the rated value, not of the expected one: 0.44 V off at un =
            // 220 is 0.2 %, whether the point runs at full or at half voltage.
            r.errorPercent = (measured - *expected) / rated * 100.0;
            const Judgement j = Judge(r.errorPercent, limit, rule, rule.referencePercent, kRegisterResolutionPercent);
            r.pass = j.pass;
            r.guardBand = j.guardBand;
            r.uncertaintyPercent = j.uncertainty;
            if (!r.pass)
                ++out.failures;
        }
        out.rows << r;
    };
    const QString phases[] = {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    for (int p = 0; p < 3; ++p) {
        const QString ph = phases[p] + QStringLiteral("相");
        row(ph + QStringLiteral("电压"), "V", m.voltage[p], e.voltage[p], nominal.voltage[p], un);
        row(ph + QStringLiteral("电流"), "A", m.current[p], e.current[p], nominal.current[p], in);
        row(ph + QStringLiteral("有功功率"), "W", m.active[p], e.active[p], nominal.active[p], un * in);
        row(ph + QStringLiteral("无功功率"), "var", m.reactive[p], e.reactive[p], nominal.reactive[p], un * in);
        row(ph + QStringLiteral("视在功率"), "VA", m.apparent[p], e.apparent[p], nominal.apparent[p], un * in);
        row(ph + QStringLiteral("功率因数"), "", m.powerFactor[p], e.powerFactor[p], nominal.powerFactor[p], 1.0);
    }
    row(QStringLiteral("总有功功率"), "W", m.totalActive, e.totalActive, nominal.totalActive, 3 * un * in);
    row(QStringLiteral("总无功功率"), "var", m.totalReactive, e.totalReactive, nominal.totalReactive, 3 * un * in);
    row(QStringLiteral("总视在功率"), "VA", m.totalApparent, e.totalApparent, nominal.totalApparent, 3 * un * in);
    row(QStringLiteral("总功率因数"), "", m.totalPowerFactor, e.totalPowerFactor, nominal.totalPowerFactor, 1.0);
    const QString lines[] = {QStringLiteral("AB线电压"), QStringLiteral("BC线电压"),
                             QStringLiteral("CA线电压")};
    // Line l joins phases l and (l + 1) % 3, so the last one wraps round to C and A.
    for (int l = 0; l < 3; ++l) {
        std::optional<double> expected, setting;
        if (point.lineVoltage) {
            setting = *point.lineVoltage * point.source.voltage * un;
            // A line's voltage from its two phases' as the reference meter read them.
            expected = reference ? *point.lineVoltage * (e.voltage[l] + e.voltage[(l + 1) % 3]) / 2 : *setting;
        }
        row(lines[l], "V", m.lineVoltage[l], expected, setting, un);
    }
    return out;
}

void JudgeAnalog(AnalogResult& a, double limit, const DecisionRule& rule)
{
    // Without a reading at the corrected code the channel fails, and its error, guard band and
    // uncertainty keep what they held before.
    if (!a.verifiedVoltage) {
        a.pass = false;
        return;
    }
    a.errorPercent = (*a.verifiedVoltage - kAnalogTarget) / kAnalogTarget * 100.0;
    // At a corrected code of 2500 one step is 0.04 %; a code of 0 or less adds no resolution part
    // instead of dividing by zero.
    const double resolution = a.correctedCode > 0 ? 100.0 / a.correctedCode : 0.0;
    const Judgement j = Judge(a.errorPercent, limit, rule, rule.voltmeterPercent, resolution);
    a.pass = j.pass;
    a.guardBand = j.guardBand;
    a.uncertaintyPercent = j.uncertainty;
}

QString JudgementText(bool pass, bool guardBand)
{
    const QString zone = guardBand ? QStringLiteral("（限值内，超出保护带）") : QString();
    return (pass ? QStringLiteral("合格") : QStringLiteral("✗ 不合格")) + zone;
}

double ExpandedUncertainty(double reference, double resolution)
{
    // A reference of 0.05 and a resolution of 0.01 give 0.0289 and 0.0029, hence U = 0.058: the
    // larger part dominates.
    const double ur = reference / std::sqrt(3.0);
    const double uq = resolution / std::sqrt(12.0);
    return kCoverageFactor * std::sqrt(ur * ur + uq * uq);
}

DecisionRule DecisionRuleFor(Acceptance acceptance, const QList<ReferenceEquipment>& equipment)
{
    DecisionRule rule;
    rule.acceptance = acceptance;
    for (const ReferenceEquipment& e : equipment) {
        // Bound to a field of rule, so the assignment below stores there. Any role but Voltmeter
        // counts as the reference, and a field with no equipment stays empty.
        std::optional<double>& into =
            e.role == EquipmentRole::Voltmeter ? rule.voltmeterPercent : rule.referencePercent;
        // With two references the run cannot say which one held: the worse counts.
        into = std::max(into.value_or(0.0), e.accuracyPercent);
    }
    return rule;
}

QString MissingReferenceText(const Plan& plan, const QList<ReferenceEquipment>& equipment)
{
    if (plan.acceptance != Acceptance::GuardBand)
        return {};
    const DecisionRule rule = DecisionRuleFor(plan.acceptance, equipment);
    if (!rule.referencePercent)
        return QStringLiteral("计划按保护带判定，须选用标准源或标准表（其准确度决定不确定度）");
    // A voltmeter is asked for only when the plan has an analog output step, and only once a
    // reference is chosen.
    bool analog = false;
    for (const PlanStep& s : plan.steps)
        analog = analog || StepKey(s.kind) == QLatin1String("analog_outputs");
    if (analog && !rule.voltmeterPercent)
        return QStringLiteral("计划按保护带判定模拟量输出，须选用电压表（其准确度决定不确定度）");
    return {};
}

Judgement Judge(double error, double limit, const DecisionRule& rule, std::optional<double> reference,
                double resolution)
{
    Judgement j;
    // An error exactly on the limit passes; a NaN error compares false and fails.
    const bool within = std::fabs(error) <= limit;
    j.pass = within;
    if (!reference)
        return j; // no stated accuracy: nothing to widen the error by
    j.uncertainty = ExpandedUncertainty(*reference, resolution);
    // With limit 0.2 and U 0.058 the band starts above 0.142: an error of 0.18 is flagged, passing
    // under simple acceptance and failing under GuardBand, while 0.25 fails unflagged. Where U
    // exceeds the limit, even a zero error is flagged.
    j.guardBand = within && std::fabs(error) > limit - *j.uncertainty;
    if (rule.acceptance == Acceptance::GuardBand)
        j.pass = within && !j.guardBand;
    return j;
}

} // namespace kv::station
