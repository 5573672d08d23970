/*
 * Checks adjustment values and source readings against their limits and words the refusal, an
 * empty string meaning that all is within. The checks on gains, compensation and output codes work
 * out a range of whole counts and share the wording of OutsideRange. SourceMismatch compares a
 * reading with the setting asked for, and its allowances are wider while the unit is not yet
 * calibrated or compensated. The results depend on the arguments and constants alone, so the
 * caller must pass the current state of the run.
 */
#include "station/limits.h"

#include <cmath>

#include <QStringList>

namespace kv::station {

namespace {

QString OutsideRange(const QString& what)
{
    return QStringLiteral("超出调整范围：%1").arg(what);
}

// Raw channels 0 to 14: voltage, current, active, reactive and apparent power of phases A, B, C.
QString GainName(int channel)
{
    // The channel divided by 3 gives the quantity and the remainder the phase: channel 7 gives 2
    // and 1, active power of phase B.
    static const char* const quantities[] = {"电压", "电流", "有功功率", "无功功率", "视在功率"};
    // Keeps the index inside the table. GainsOutsideRange passes -1 for a gain that has no
    // channel.
    if (channel < 0 || channel >= 15)
        return QStringLiteral("增益 %1").arg(channel);
    return QStringLiteral("%1相%2增益").arg(QChar('A' + channel % 3)).arg(QString::fromUtf8(quantities[channel / 3]));
}

// The integers within `centre` ± `percent` %.
std::pair<long long, long long> Within(double centre, double percent)
{
    // For 32768 ± 10 % the spread is 3276.8, so 29491.2 to 36044.8 becomes 29492 to 36044.
    // Rounding goes inwards to keep both ends within the limit; the 1e-9 saves a whole-number
    // bound from losing a count to floating-point error.
    const double spread = centre * percent / 100;
    return {static_cast<long long>(std::ceil(centre - spread - 1e-9)),
            static_cast<long long>(std::floor(centre + spread + 1e-9))};
}

// Counts phases from 0, while CompensationOutsideRange is given them from 1 and subtracts one.
QString PhaseName(int phase)
{
    return QStringLiteral("%1相").arg(QChar('A' + phase));
}

} // namespace

// Measures each gain from the factory gain and not from its previous value, so repeated
// adjustments cannot creep past the limit.
QString GainsOutsideRange(const AdjustmentLimits& limits, const std::vector<int>& channels,
                          const std::vector<uint32_t>& gains)
{
    const auto [lo, hi] = Within(kFactoryGain, limits.gainPercent);
    QStringList outside;
    for (size_t k = 0; k < gains.size(); ++k)
        if (gains[k] < lo || gains[k] > hi)
            outside << QStringLiteral("%1 %2").arg(GainName(k < channels.size() ? channels[k] : -1)).arg(gains[k]);
    if (outside.isEmpty())
        return {};
    // The count includes the gain already named: with three outside, the text names the first and
    // says 3.
    const QString more = outside.size() > 1 ? QStringLiteral("等 %1 项").arg(outside.size()) : QString();
    return OutsideRange(QStringLiteral("%1%2（须在 %3 到 %4 之间）").arg(outside.first(), more).arg(lo).arg(hi));
}

QString CompensationOutsideRange(const AdjustmentLimits& limits, int phase, long long count)
{
    // At 2° the product is 102.4, so 102 counts are allowed either way; a count of 110 is refused
    // and shown as 2.15°.
    const auto bound = static_cast<long long>(std::floor(limits.compensationDeg * kCompensationCountsPerDegree + 1e-9));
    if (std::llabs(count) <= bound)
        return {};
    return OutsideRange(QStringLiteral("%1相位补偿 %2°（计数 %3，须在 ±%4° 之内）")
                            .arg(PhaseName(phase - 1))
                            .arg(double(count) / kCompensationCountsPerDegree, 0, 'f', 2)
                            .arg(count)
                            .arg(limits.compensationDeg, 0, 'f', 2));
}

// The range follows the start code: 3000 at 10 % allows 2700 to 3300. The corrected code is
// compared before rounding, and a NaN is refused because it fails both comparisons.
QString CodeOutsideRange(const AdjustmentLimits& limits, int channel, int startCode, double corrected)
{
    const auto [lo, hi] = Within(startCode, limits.codePercent);
    if (corrected >= double(lo) && corrected <= double(hi))
        return {};
    return OutsideRange(QStringLiteral("通道%1输出码 %2（须在 %3 到 %4 之间）")
                            .arg(channel)
                            .arg(corrected, 0, 'f', 0)
                            .arg(lo)
                            .arg(hi));
}

QString SourceMismatch(const SourceTolerance& tolerance, const AdjustmentLimits& limits,
                       const MeasuringState& state, const SourceSetting& setting, const Reading& reading,
                       double un, double in, double classPercent)
{
    QStringList said;
    // Per phase beyond `allowed` of `expected`: the phase furthest off, or the three phases'
    // mean when all are off.
    auto judge = [&](const QString& name, const std::array<double, 3>& values, double expected, double allowed,
                     int decimals, const QString& unit) {
        int worst = -1, off = 0;
        double mean = 0;
        for (int p = 0; p < 3; ++p) {
            mean += values[p] / 3;
            if (std::fabs(values[p] - expected) > allowed) {
                ++off;
                if (worst < 0 || std::fabs(values[p] - expected) > std::fabs(values[worst] - expected))
                    worst = p;
            }
        }
        if (off == 0)
            return;
        // With 100 V expected and 3 V allowed, readings of 90, 95 and 100 name phase A with 90.
        // Readings of 50, 50 and 53 are all off, so their mean of 51 is shown with no phase.
        const QString label = off == 3 ? name : PhaseName(worst) + name;
        const double shown = off == 3 ? mean : values[worst];
        said << QStringLiteral("%1 %2%4，应为 %3%4")
                    .arg(label)
                    .arg(shown, 0, 'f', decimals)
                    .arg(expected, 0, 'f', decimals)
                    .arg(unit);
    };
    const double classShare = classPercent / 100;
    if (state.sensitivityCalibrated) {
        // The tolerance scales with the setting, the class share with the rated value. At 100 V
        // rated, a setting of 1.0, 3 % and class 0.5, the allowance is 3 + 0.5 = 3.5 V.
        const double u = setting.voltage * un, i = setting.current * in;
        judge(QStringLiteral("电压"), reading.voltage, u, u * tolerance.voltagePercent / 100 + classShare * un, 1,
              QStringLiteral(" V"));
        judge(QStringLiteral("电流"), reading.current, i, i * tolerance.currentPercent / 100 + classShare * in, 2,
              QStringLiteral(" A"));
    }
    // The power factor is a ratio of two channels, each off by up to the gain range until
    // calibrated, and moves with the phase error until it is compensated.
    const double uncalibrated = state.sensitivityCalibrated ? 0 : limits.gainPercent;
    const double pf = setting.powerFactor;
    const double sinPhi = std::sqrt(std::max(0.0, 1 - pf * pf));
    // A small angle error moves the cosine by about the sine times that angle in radians. At a
    // factor of 0.5 and 2° this adds 0.866 × 0.0349, about 0.03; at 1.0 it adds nothing. Gains
    // uncalibrated within 10 % add 2 × 0.5 × 0.10 = 0.10 more.
    const double pfAllowed = tolerance.powerFactor + classShare + 2 * pf * uncalibrated / 100
        + (state.phaseCompensated ? 0 : sinPhi * limits.compensationDeg * M_PI / 180);
    judge(QStringLiteral("功率因数"), reading.powerFactor, pf, pfAllowed, 2, QString());
    if (said.isEmpty())
        return {};
    return QStringLiteral("读数与标准源设置不符：%1").arg(said.join(QStringLiteral("；")));
}

} // namespace kv::station
