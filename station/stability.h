#pragma once

#include <QElapsedTimer>
#include <QList>

#include "station/bench.h"

namespace kv::station {

// Milliseconds from any fixed start; tests drive it by hand.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() = 0;
};

class SteadyClock : public Clock {
public:
    SteadyClock() { timer_.start(); }
    qint64 nowMs() override { return timer_.elapsed(); }

private:
    QElapsedTimer timer_;
};

// The spread (largest minus smallest) over the readings of each phase's voltage, current,
// active and reactive power, each in % of its rated value (Un, In, Un x In); the largest.
double Variation(const QList<Reading>& readings, double ratedVoltage, double ratedCurrent);

// The last `size` readings; stable once full and their variation is below a tenth of the
// class limit (in % of rated).
class StabilityWindow {
public:
    StabilityWindow(int size, double classLimitPercent, double ratedVoltage, double ratedCurrent);
    void add(const Reading& r);
    void clear() { readings_.clear(); }
    int count() const { return int(readings_.size()); }
    double variation() const;
    double threshold() const { return limit_ / 10.0; }
    bool stable() const;

private:
    int size_;
    double limit_;
    double un_;
    double in_;
    QList<Reading> readings_;
};

} // namespace kv::station
