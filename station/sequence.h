#pragma once

#include "station/bench.h"
#include "station/plan.h"
#include "station/record.h"
#include "station/stability.h"

namespace kv::station {

// What the run shows while it goes; called on the thread that runs the sequence.
class Progress {
public:
    virtual ~Progress() = default;
    virtual void stepStarted(int /*index*/, const PlanStep& /*step*/) {}
    virtual void stepFinished(int /*index*/, const StepRecord& /*step*/) {}
    // One readout while the station waits for the readings to settle, and how they stand.
    virtual void live(const Reading& /*r*/, const StabilityStatus& /*status*/) {}
    virtual void pointVerified(bool /*asFound*/, const PointResult& /*point*/) {}
    virtual void analogVerified(const AnalogResult& /*a*/) {}
};

struct RunContext {
    Bench& bench;
    Operator& op;
    Clock& clock;
    const StopToken& stop;
    Progress* progress = nullptr;
    QString toolVersion;
};

// Runs the plan's steps in order for one unit, each command as it is, and returns the
// record. A stop or a failing step ends the run there; the record says where and why.
Record RunSequence(const Plan& plan, const UnitInfo& unit, RunContext& ctx);

// A run that could not begin (the records folder cannot keep its journal): an error before
// the first step, with nothing sent to the unit.
Record EndedBeforeStart(const Plan& plan, const UnitInfo& unit, const QString& toolVersion, const QString& reason);

// Said when the operator stops between two steps or at a prompt.
QString StoppedByOperatorText();

} // namespace kv::station
