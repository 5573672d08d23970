#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>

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

// What keeps the readings from counting as settled, the first that does in this order.
enum class Unsettled {
    None,
    Time,  // the window spans too few readings or too short a time
    Drift, // they still move one way
    Noise, // they scatter beyond the class's budget
};

struct StabilityStatus {
    int count = 0;          // readings in the window
    double spanS = 0;       // from the oldest to the newest
    double minSpanS = 0;
    double drift = 0;       // the quantity furthest over its limit: its halves' means apart, % of rated
    double driftLimit = 0;  // a tenth of the class, widened by what the noise alone moves the means
    double noise = 0;       // the largest spread, % of rated
    double noiseLimit = 0;  // half the class
    Unsettled holds = Unsettled::Time;
    bool stable() const { return holds == Unsettled::None; }
};

// The readings of the last `minSpanS` seconds, and at least `minReadings` of them. They have
// settled when the window spans that long, the means of its older and newer half lie within a
// tenth of the class of each other (plus what the noise alone explains), and their spread stays
// within half the class. A reading equal to the one before it is the transducer's registers not
// yet refreshed: it counts for the time, not as another sample.
class StabilityWindow {
public:
    StabilityWindow(int minReadings, double minSpanS, double classLimitPercent, double ratedVoltage,
                    double ratedCurrent);
    void add(const Reading& r, qint64 atMs);
    void clear() { readings_.clear(); }
    int count() const { return int(readings_.size()); }
    double threshold() const { return limit_ / 10.0; }
    StabilityStatus status() const;
    bool stable() const { return status().stable(); }

private:
    struct Timed {
        Reading reading;
        qint64 atMs;
    };
    int minReadings_;
    qint64 minSpanMs_;
    double limit_;
    double un_;
    double in_;
    QList<Timed> readings_;
};

// The live line: settled or what holds it, the window's span, drift and spread against limits.
QString StabilityText(const StabilityStatus& s);

} // namespace kv::station
