#include "station/stability.h"

#include <algorithm>

namespace kv::station {

double Variation(const QList<Reading>& readings, double ratedVoltage, double ratedCurrent)
{
    if (readings.isEmpty())
        return 0;
    double worst = 0;
    auto spread = [&](auto value, double rated) {
        double lo = value(readings.first()), hi = lo;
        for (const Reading& r : readings) {
            lo = std::min(lo, value(r));
            hi = std::max(hi, value(r));
        }
        worst = std::max(worst, (hi - lo) / rated * 100.0);
    };
    for (int p = 0; p < 3; ++p) {
        spread([p](const Reading& r) { return r.voltage[p]; }, ratedVoltage);
        spread([p](const Reading& r) { return r.current[p]; }, ratedCurrent);
        // A source that turns only its power factor leaves voltages and currents as they
        // were: the powers show the angle still settling.
        spread([p](const Reading& r) { return r.active[p]; }, ratedVoltage * ratedCurrent);
        spread([p](const Reading& r) { return r.reactive[p]; }, ratedVoltage * ratedCurrent);
    }
    return worst;
}

StabilityWindow::StabilityWindow(int size, double classLimitPercent, double ratedVoltage,
                                 double ratedCurrent)
    : size_(size), limit_(classLimitPercent), un_(ratedVoltage), in_(ratedCurrent)
{
}

void StabilityWindow::add(const Reading& r)
{
    readings_ << r;
    while (readings_.size() > size_)
        readings_.removeFirst();
}

double StabilityWindow::variation() const
{
    return Variation(readings_, un_, in_);
}

bool StabilityWindow::stable() const
{
    return readings_.size() >= size_ && variation() < threshold();
}

} // namespace kv::station
