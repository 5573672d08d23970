#pragma once

#include "station/limits.h"
#include "station/sequence.h"

namespace kv::station {

// One run of a plan for one unit, as a step's run function sees it: the bench, the operator,
// the record being made and the moves that several kinds of step share.
// The step's record line for a reply the station did not take: "应答未被采用：其他站的应答".
QString RefusedReplyLine(const QString& reason);

class StepRun {
public:
    StepRun(const Plan& plan, const UnitInfo& unit, RunContext& ctx);
    Record run();

    Bench& bench() { return ctx_.bench; }
    Operator& op() { return ctx_.op; }
    const StopToken& stop() const { return ctx_.stop; }
    Progress* progress() { return ctx_.progress; }
    Record& record() { return rec_; }
    double un() const { return rec_.unit.ratedVoltage; }
    double in() const { return rec_.unit.ratedCurrent; }

    // The operator's stop: the run is incomplete.
    StepOutcome stopped(StepRecord& s);
    // A failure ends the run: the unit's fails it, any other is an error of the bench.
    StepOutcome failed(StepRecord& s, const QString& text, Fault fault = Fault::Error);
    // An instrument answering for the operator failed: the step ends with its reason, and
    // nothing more goes to the transducer.
    StepOutcome instrumentFailed(StepRecord& s);
    // The operator's answer into the step: go on, stopped, or the instrument's failure.
    StepOutcome answered(StepRecord& s, Answer a);
    // A bench call's verdict into the step: done, stopped, or failed with the call's text.
    template <typename R>
    StepOutcome ended(StepRecord& s, const R& r)
    {
        if (r.stopped)
            return stopped(s);
        if (!r.ok) {
            s.reason = r.reason;
            if (!r.reason.isEmpty())
                s.lines << RefusedReplyLine(r.reason);
            return failed(s, r.failure, r.fault);
        }
        return StepOutcome::Done;
    }
    // A command's result into the step's record: its lines, what it wrote, how it ended.
    StepOutcome take(StepRecord& s, const StepResult& r);
    // Readouts until the readings have settled over the plan's window. With `asked`, the
    // settled readings must then agree with that source setting: otherwise the operator is
    // asked again (`prompt` after what is off) and the wait starts over; given up, the step
    // fails as the bench's error.
    StepOutcome waitStable(StepRecord& s, const SourceSetting* asked = nullptr, const QString& prompt = {});
    // Every verification point of the plan: the source set, settled, averaged and judged.
    StepOutcome verifyPoints(const PlanStep& step, StepRecord& s, bool asFound);

private:
    StepOutcome askSource(const PlanStep& step, StepRecord& s);
    StepOutcome readout(StepRecord& s, Reading& reading);
    StepOutcome runStep(const PlanStep& step, StepRecord& s);
    QString sourcePrompt(const QString& lead, const SourceSetting& src) const;

    const Plan& plan_;
    RunContext& ctx_;
    Record rec_;
    bool asLeftVerified_ = false; // an as-left verification ran after the last adjusting step
    MeasuringState measuring_;    // what the run has done to how the unit measures
};

} // namespace kv::station
