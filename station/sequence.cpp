/*
 * Carries out a plan on one unit and fills in the record as it goes. run() hands the steps in
 * order to runStep, which sets up the source, waits for steady readings where the kind asks for
 * it, then calls the kind's own function with this object. Helpers mark the StepRecord and return
 * a StepOutcome; one that is not Done travels up to run(), which ends the loop. Beside the record,
 * two pieces of state outlive a step: measuring_, used to judge the source, and asLeftVerified_,
 * used for the verdict. A StepRun serves one run, since results pile up in rec_.
 */
#include "station/sequence.h"

#include "station/step_run.h"

namespace kv::station {

namespace {
// Times the operator is asked again for a source that stays off before the run ends.
constexpr int kSourceAskedAgain = 5;
} // namespace

StepRun::StepRun(const Plan& plan, const UnitInfo& unit, RunContext& ctx) : plan_(plan), ctx_(ctx)
{
    rec_.unit = unit;
    rec_.planName = plan.name;
    rec_.planText = plan.text;
    rec_.acceptance = plan.acceptance;
    rec_.toolVersion = ctx.toolVersion;
}

Record StepRun::run()
{
    rec_.started = QDateTime::currentDateTime();
    // Step times on the run's steady clock from the start, so a clock set during the run
    // cannot reorder them.
    const qint64 startMs = ctx_.clock.nowMs();
    ctx_.bench.setLimits(plan_.limits);
    auto now = [&] { return rec_.started.addMSecs(ctx_.clock.nowMs() - startMs); };
    for (int i = 0; i < plan_.steps.size(); ++i) {
        const PlanStep& step = plan_.steps[i];
        StepRecord s;
        s.kind = step.kind;
        s.started = now();
        if (ctx_.progress)
            ctx_.progress->stepStarted(i, step);
        // A stop seen here still leaves a record of the step, marked Stopped, and keeps
        // stepStarted and stepFinished in pairs.
        const StepOutcome o = ctx_.stop.requested() ? stopped(s) : runStep(step, s);
        s.finished = now();
        // Stored before the outcome is looked at, so the step that ended the run is the last in
        // the list, which the verdict below relies on.
        rec_.steps << s;
        if (ctx_.progress)
            ctx_.progress->stepFinished(i, s);
        if (o != StepOutcome::Done) {
            rec_.stoppedStep = StepKey(step.kind);
            rec_.stopReason = s.failure;
            break;
        }
        // An adjustment makes earlier as-left results stale; without this a plan that verifies and
        // then adjusts could still end in a pass.
        if (step.kind->adjusts)
            asLeftVerified_ = false;
        // Follows what the completed step did to the unit's measuring, because waitStable passes
        // measuring_ to SourceMismatch. A step that stopped or failed does not get here.
        switch (step.kind->measuring) {
        case Measuring::Unchanged: break;
        case Measuring::ClearsGains: measuring_.sensitivityCalibrated = false; break;
        case Measuring::CalibratesSensitivity: measuring_.sensitivityCalibrated = true; break;
        case Measuring::ClearsCompensation: measuring_.phaseCompensated = false; break;
        case Measuring::Compensates: measuring_.phaseCompensated = true; break;
        }
    }
    ctx_.bench.finish();
    rec_.finished = QDateTime::currentDateTime();
    if (!rec_.stoppedStep.isEmpty()) {
        const StepRecord& last = rec_.steps.last();
        // Only a fault put down to the unit fails it; other failures are an Error, and a stopped
        // step leaves the run Incomplete.
        rec_.verdict = last.status == StepStatus::Stopped ? Verdict::Incomplete
                       : last.fault == Fault::Unit        ? Verdict::Fail
                                                          : Verdict::Error;
    } else if (!asLeftVerified_) {
        // A pass is only for a unit whose state as left was measured.
        rec_.verdict = Verdict::Unverified;
    } else {
        // asFoundPass has no say here: a unit found out of limits and then adjusted can pass. One
        // failed analog result is enough to fail, and an empty analog list changes nothing.
        bool pass = rec_.asLeftPass.value_or(false);
        for (const AnalogResult& a : rec_.analog)
            pass = pass && a.pass;
        rec_.verdict = pass ? Verdict::Pass : Verdict::Fail;
    }
    return rec_;
}

StepOutcome StepRun::stopped(StepRecord& s)
{
    s.status = StepStatus::Stopped;
    // Keeps a reason already given, such as the unsettled readings waitStable names before it
    // comes here.
    if (s.failure.isEmpty())
        s.failure = StoppedByOperatorText();
    return StepOutcome::Stopped;
}

StepOutcome StepRun::failed(StepRecord& s, const QString& text, Fault fault)
{
    s.status = StepStatus::Failed;
    s.failure = text;
    s.fault = fault;
    return StepOutcome::Failed;
}

StepOutcome StepRun::instrumentFailed(StepRecord& s)
{
    return failed(s, ctx_.op.failure());
}

StepOutcome StepRun::answered(StepRecord& s, Answer a)
{
    switch (a) {
    case Answer::Continue: return StepOutcome::Done;
    case Answer::Stop: return stopped(s);
    case Answer::Failed: return instrumentFailed(s);
    }
    return StepOutcome::Done;
}

StepOutcome StepRun::take(StepRecord& s, const StepResult& r)
{
    // Lines and written values go in before the result is judged, so a step that fails here keeps
    // them in its record.
    s.lines << r.lines;
    s.written << r.written;
    return ended(s, r);
}

QString StepRun::sourcePrompt(const QString& lead, const SourceSetting& src) const
{
    const QString setting = QStringLiteral("标准源：") + SourceText(src, un(), in());
    return lead.isEmpty() ? setting : lead + '\n' + setting;
}

StepOutcome StepRun::askSource(const PlanStep& step, StepRecord& s)
{
    if (!step.source)
        return StepOutcome::Done;
    return answered(s, ctx_.op.setSource(*step.source, sourcePrompt(step.prompt, *step.source)));
}

// One readout; a stop before it or during it, or a failed transaction, ends the step.
StepOutcome StepRun::readout(StepRecord& s, Reading& reading)
{
    if (ctx_.stop.requested())
        return stopped(s);
    const ReadingResult r = ctx_.bench.readMeasurement(un(), in(), ctx_.stop);
    if (const StepOutcome o = ended(s, r); o != StepOutcome::Done)
        return o;
    reading = r.reading;
    return StepOutcome::Done;
}

// Takes readouts until the window is stable and, when asked is given, the source agrees with it; a
// null asked skips that check. Two cases go round again: a wrong source, asked for a limited
// number of times, and a passed time limit, which the operator may extend as often as they like.
StepOutcome StepRun::waitStable(StepRecord& s, const SourceSetting* asked, const QString& prompt)
{
    StabilityWindow window(plan_.stableReadings, plan_.stableMinSeconds, rec_.unit.accuracyClass, un(), in());
    qint64 since = ctx_.clock.nowMs();
    int askedAgain = 0;
    for (;;) {
        Reading reading;
        if (const StepOutcome o = readout(s, reading); o != StepOutcome::Done)
            return o;
        window.add(reading, ctx_.clock.nowMs());
        const StabilityStatus status = window.status();
        if (ctx_.progress)
            ctx_.progress->live(reading, status);
        if (status.stable()) {
            if (!asked)
                return StepOutcome::Done;
            const QString off = SourceMismatch(plan_.sourceCheck, plan_.limits, measuring_, *asked, reading, un(),
                                               in(), rec_.unit.accuracyClass);
            if (off.isEmpty())
                return StepOutcome::Done;
            // A source left at the wrong setting is the bench's, not the unit's: asked again,
            // and a source that stays off (an instrument that cannot set it) ends the run.
            s.lines << off;
            // With the limit at 5, mismatches one to five ask again and the sixth ends the run,
            // each leaving its line in the record.
            if (++askedAgain > kSourceAskedAgain)
                return failed(s, off, Fault::Error);
            const Answer a = ctx_.op.setSource(*asked, off + '\n' + prompt);
            if (a == Answer::Failed)
                return instrumentFailed(s);
            // Stopping at this prompt is recorded as the source's error, not as an operator's
            // stop, so the run ends in Error rather than Incomplete.
            if (a == Answer::Stop)
                return failed(s, off, Fault::Error);
            // Readouts taken at the old setting must not count towards stability at the new one,
            // and the time limit starts afresh.
            window.clear();
            since = ctx_.clock.nowMs();
            continue;
        }
        // A limit of 60 becomes 60,000 ms, multiplied in 64 bits and counted from the last restart
        // of since.
        if (ctx_.clock.nowMs() - since >= qint64(plan_.stableLimitSeconds) * 1000) {
            const QString why = status.holds == Unsettled::Noise
                ? QStringLiteral("波动 %1%，须不大于 %2%").arg(status.noise, 0, 'f', 3).arg(status.noiseLimit, 0, 'f', 3)
                : QStringLiteral("漂移 %1%，须小于 %2%").arg(status.drift, 0, 'f', 3).arg(status.driftLimit, 0, 'f', 3);
            const QString msg = QStringLiteral("读数 %1 秒内未稳定：%2。继续等待，还是停止？")
                                    .arg(plan_.stableLimitSeconds)
                                    .arg(why);
            const Answer a = ctx_.op.notStable(msg);
            if (a == Answer::Stop)
                s.failure = QStringLiteral("读数未稳定，操作员停止");
            if (a != Answer::Continue)
                return answered(s, a);
            // Waiting on renews the time limit but keeps the window, as no new source setting was
            // asked for.
            since = ctx_.clock.nowMs();
        }
    }
}

// Takes the points in turn: set the source, wait until it is steady, average the readouts, judge.
// An early return keeps the points already measured in the record but leaves the pass flag and
// asLeftVerified_ as they were.
StepOutcome StepRun::verifyPoints(const PlanStep& step, StepRecord& s, bool asFound)
{
    QList<PointResult>& into = asFound ? rec_.asFound : rec_.asLeft;
    for (int i = 0; i < plan_.points.size(); ++i) {
        const VerificationPoint& p = plan_.points[i];
        const QString lead = (i == 0 && !step.prompt.isEmpty() ? step.prompt + '\n' : QString())
            + QStringLiteral("验证点“%1”").arg(p.name);
        if (const StepOutcome o = answered(s, ctx_.op.setSource(p.source, sourcePrompt(lead, p.source)));
            o != StepOutcome::Done)
            return o;
        if (const StepOutcome o = waitStable(s, &p.source, sourcePrompt(lead, p.source)); o != StepOutcome::Done)
            return o;
        // A reference meter is read beside each readout, so both average over one window.
        QList<Reading> readings;
        QList<MeterReading> meter;
        for (int n = 0; n < plan_.averageReadouts; ++n) {
            Reading reading;
            if (const StepOutcome o = readout(s, reading); o != StepOutcome::Done)
                return o;
            readings << reading;
            if (ctx_.op.hasReferenceMeter()) {
                MeterReading m;
                if (const StepOutcome o = answered(s, ctx_.op.readReferenceMeter(m)); o != StepOutcome::Done)
                    return o;
                meter << m;
            }
        }
        // Without a reference meter the list stays empty and Verify gets nullopt in its place.
        const PointResult result =
            Verify(p, Average(readings), un(), in(), rec_.unit.accuracyClass,
                   meter.isEmpty() ? std::nullopt : std::optional<MeterReading>(Average(meter)),
                   DecisionRuleFor(plan_.acceptance, rec_.unit.equipment));
        into << result;
        s.lines << QStringLiteral("%1：%2").arg(p.name, result.pass() ? QStringLiteral("合格")
                                                                      : QStringLiteral("不合格"));
        if (ctx_.progress)
            ctx_.progress->pointVerified(asFound, result);
    }
    bool pass = true;
    for (const PointResult& p : into)
        pass = pass && p.pass();
    (asFound ? rec_.asFoundPass : rec_.asLeftPass) = pass;
    // Says the state was measured, not that it passed: a failed point still sets it, and the
    // verdict is then Fail instead of Unverified.
    if (!asFound)
        asLeftVerified_ = true;
    return StepOutcome::Done;
}

// What every kind shares, then the kind's own run function.
StepOutcome StepRun::runStep(const PlanStep& step, StepRecord& s)
{
    // A PerPoint kind is left to ask for its source at each point, as verifyPoints does.
    if (step.kind->source != SourceUse::PerPoint)
        if (const StepOutcome o = askSource(step, s); o != StepOutcome::Done)
            return o;
    if (step.kind->settles) {
        const SourceSetting* asked = step.source ? &*step.source : nullptr;
        const QString prompt = asked ? sourcePrompt(step.prompt, *asked) : QString();
        if (const StepOutcome o = waitStable(s, asked, prompt); o != StepOutcome::Done)
            return o;
    }
    return step.kind->run(*this, step, s);
}

QString RefusedReplyLine(const QString& reason)
{
    return QStringLiteral("应答未被采用：%1").arg(reason);
}

QString StoppedByOperatorText()
{
    return QStringLiteral("操作员停止");
}

Record RunSequence(const Plan& plan, const UnitInfo& unit, RunContext& ctx)
{
    return StepRun(plan, unit, ctx).run();
}

// Builds by hand a record like the one run() makes: one failed step carrying the reason, and a
// single time for the starts and ends, so the run has no length.
Record EndedBeforeStart(const Plan& plan, const UnitInfo& unit, const QString& toolVersion, const QString& reason)
{
    Record r;
    r.unit = unit;
    r.planName = plan.name;
    r.planText = plan.text;
    r.acceptance = plan.acceptance;
    r.toolVersion = toolVersion;
    r.started = r.finished = QDateTime::currentDateTime();
    StepRecord s;
    s.kind = plan.steps.value(0).kind;
    s.status = StepStatus::Failed;
    s.failure = reason;
    s.started = s.finished = r.started;
    r.steps << s;
    r.stoppedStep = StepKey(s.kind);
    r.stopReason = reason;
    r.verdict = Verdict::Error;
    return r;
}

} // namespace kv::station
