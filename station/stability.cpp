/*
 * Decides when a stream of timed readings has settled enough to be used. add() keeps a sliding
 * window, and status() works it out afresh on each call: repeated readings are dropped, the twelve
 * quantities are put in percent of their rated values, and the window is judged for time, then
 * drift, then noise. Limits come from the class: at 0.2 the drift threshold is 0.02 and the noise
 * limit 0.1. Rated voltage and current must not be zero, as they are divisors.
 */
#include "station/stability.h"

#include <algorithm>
#include <cmath>

namespace kv::station {

namespace {

// The twelve quantities judged: per phase voltage, current, active and reactive power.
constexpr int kQuantities = 12;

// q / 3 picks the kind and q % 3 the phase, so q = 7 is the active power of phase index 1. Rated()
// splits q the same way.
double Quantity(const Reading& r, int q)
{
    const int p = q % 3;
    switch (q / 3) {
    case 0: return r.voltage[p];
    case 1: return r.current[p];
    case 2: return r.active[p];
    default: return r.reactive[p];
    }
}

double Rated(int q, double un, double in)
{
    switch (q / 3) {
    case 0: return un;
    case 1: return in;
    default: return un * in;
    }
}

bool SameReading(const Reading& a, const Reading& b)
{
    // The comparison is exact, as a repeat must match in every quantity; a tolerance would drop
    // real samples that lie close together.
    for (int q = 0; q < kQuantities; ++q)
        if (Quantity(a, q) != Quantity(b, q))
            return false;
    return true;
}

struct Moments {
    double mean = 0;
    double variance = 0; // of the mean
};

Moments Of(const QList<double>& v)
{
    Moments m;
    if (v.isEmpty())
        return m;
    for (double x : v)
        m.mean += x / v.size();
    // A single value leaves the variance at 0, since n - 1 would divide by zero. For 1 and 3: mean
    // 2, squares 2, variance 2 / 1 / 2 = 1.
    if (v.size() > 1) {
        double ss = 0;
        for (double x : v)
            ss += (x - m.mean) * (x - m.mean);
        m.variance = ss / (v.size() - 1) / v.size();
    }
    return m;
}

} // namespace

double Variation(const QList<Reading>& readings, double ratedVoltage, double ratedCurrent)
{
    if (readings.isEmpty())
        return 0;
    double worst = 0;
    // A source that turns only its power factor leaves voltages and currents as they were:
    // the powers show the angle still settling.
    for (int q = 0; q < kQuantities; ++q) {
        double lo = Quantity(readings.first(), q), hi = lo;
        for (const Reading& r : readings) {
            lo = std::min(lo, Quantity(r, q));
            hi = std::max(hi, Quantity(r, q));
        }
        worst = std::max(worst, (hi - lo) / Rated(q, ratedVoltage, ratedCurrent) * 100.0);
    }
    return worst;
}

StabilityWindow::StabilityWindow(int minReadings, double minSpanS, double classLimitPercent,
                                 double ratedVoltage, double ratedCurrent)
    : minReadings_(std::max(2, minReadings)),
      minSpanMs_(qint64(std::llround(minSpanS * 1000))),
      limit_(classLimitPercent),
      un_(ratedVoltage),
      in_(ratedCurrent)
{
}

void StabilityWindow::add(const Reading& r, qint64 atMs)
{
    // With 3 readings and 10 s required, readings at 0, 5, 10 and 15 s lose the one at 0, because
    // 5 to 15 s still spans 10.
    readings_ << Timed{r, atMs};
    // The oldest goes once the rest still span the time and hold enough readings.
    while (readings_.size() > minReadings_ && atMs - readings_[1].atMs >= minSpanMs_)
        readings_.removeFirst();
}

StabilityStatus StabilityWindow::status() const
{
    StabilityStatus s;
    s.count = count();
    s.minSpanS = minSpanMs_ / 1000.0;
    s.noiseLimit = limit_ / 2.0;
    s.driftLimit = threshold();
    if (readings_.isEmpty())
        return s;
    s.spanS = (readings_.last().atMs - readings_.first().atMs) / 1000.0;

    QList<Reading> samples;
    for (const Timed& t : readings_)
        if (samples.isEmpty() || !SameReading(samples.last(), t.reading))
            samples << t.reading;
    s.noise = Variation(samples, un_, in_);

    // An odd sample count leaves the middle one out: of 5, samples 0 and 1 stand against 3 and 4.
    // With one sample the loop is skipped and drift stays 0.
    const qsizetype half = samples.size() / 2;
    double worstExcess = -1e300;
    for (int q = 0; q < kQuantities && half > 0; ++q) {
        QList<double> older, newer;
        for (qsizetype i = 0; i < half; ++i) {
            older << Quantity(samples[i], q);
            newer << Quantity(samples[samples.size() - half + i], q);
        }
        const Moments a = Of(older), b = Of(newer);
        const double scale = 100.0 / Rated(q, un_, in_);
        const double drift = std::fabs(b.mean - a.mean) * scale;
        // Two standard errors: the means of noise alone differ by less nearly always.
        const double allowed = threshold() + 2.0 * std::sqrt(a.variance + b.variance) * scale;
        // The quantity kept has the largest excess over its own limit, not the largest drift:
        // 0.025 against 0.020 beats 0.030 against 0.050.
        if (drift - allowed > worstExcess) {
            worstExcess = drift - allowed;
            s.drift = drift;
            s.driftLimit = allowed;
        }
    }

    if (s.count < minReadings_ || readings_.last().atMs - readings_.first().atMs < minSpanMs_)
        s.holds = Unsettled::Time;
    else if (s.drift >= s.driftLimit)
        s.holds = Unsettled::Drift;
    else if (s.noise > s.noiseLimit)
        s.holds = Unsettled::Noise;
    else
        s.holds = Unsettled::None;
    return s;
}

QString StabilityText(const StabilityStatus& s)
{
    QString state;
    switch (s.holds) {
    case Unsettled::None: state = QStringLiteral("已稳定"); break;
    case Unsettled::Time: state = QStringLiteral("等待稳定（读数时间不足）"); break;
    case Unsettled::Drift: state = QStringLiteral("等待稳定（读数仍在漂移）"); break;
    case Unsettled::Noise: state = QStringLiteral("等待稳定（读数波动过大）"); break;
    }
    return QStringLiteral("%1 读数 %2，历时 %3 秒（至少 %4 秒）：漂移 %5%（须小于 %6%），波动 %7%（须不大于 %8%）")
        .arg(state)
        .arg(s.count)
        .arg(s.spanS, 0, 'f', 1)
        .arg(s.minSpanS, 0, 'f', 1)
        .arg(s.drift, 0, 'f', 3)
        .arg(s.driftLimit, 0, 'f', 3)
        .arg(s.noise, 0, 'f', 3)
        .arg(s.noiseLimit, 0, 'f', 3);
}

} // namespace kv::station
