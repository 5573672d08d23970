#include "station/sequence.h"

namespace kv::station {

namespace {

enum class Outcome { Done, Stopped, Failed };

class Runner {
public:
    Runner(const Plan& plan, const UnitInfo& unit, RunContext& ctx) : plan_(plan), ctx_(ctx)
    {
        rec_.unit = unit;
        rec_.planName = plan.name;
        rec_.toolVersion = ctx.toolVersion;
    }

    Record run()
    {
        rec_.started = QDateTime::currentDateTime();
        for (int i = 0; i < plan_.steps.size(); ++i) {
            const PlanStep& step = plan_.steps[i];
            StepRecord s;
            s.kind = step.kind;
            if (ctx_.progress)
                ctx_.progress->stepStarted(i, step);
            const Outcome o = ctx_.stop.requested() ? stopped(s) : runStep(step, s);
            rec_.steps << s;
            if (ctx_.progress)
                ctx_.progress->stepFinished(i, s);
            if (o != Outcome::Done) {
                rec_.stoppedStep = StepKey(step.kind);
                rec_.stopReason = s.failure;
                break;
            }
        }
        ctx_.bench.finish();
        rec_.finished = QDateTime::currentDateTime();
        if (!rec_.stoppedStep.isEmpty()) {
            rec_.verdict = Verdict::Incomplete;
        } else {
            bool pass = rec_.asLeftPass.value_or(true);
            for (const AnalogResult& a : rec_.analog)
                pass = pass && a.pass;
            rec_.verdict = pass ? Verdict::Pass : Verdict::Fail;
        }
        return rec_;
    }

private:
    Outcome stopped(StepRecord& s)
    {
        s.status = StepStatus::Stopped;
        if (s.failure.isEmpty())
            s.failure = StoppedByOperatorText();
        return Outcome::Stopped;
    }
    Outcome failed(StepRecord& s, const QString& text)
    {
        s.status = StepStatus::Failed;
        s.failure = text;
        return Outcome::Failed;
    }
    // A command's result into the step's record.
    Outcome take(StepRecord& s, const StepResult& r)
    {
        s.lines << r.lines;
        s.written << r.written;
        if (r.stopped)
            return stopped(s);
        if (!r.ok)
            return failed(s, r.failure);
        return Outcome::Done;
    }
    double un() const { return rec_.unit.ratedVoltage; }
    double in() const { return rec_.unit.ratedCurrent; }

    QString sourcePrompt(const QString& lead, const SourceSetting& src) const
    {
        const QString setting = QStringLiteral("标准源：") + SourceText(src, un(), in());
        return lead.isEmpty() ? setting : lead + '\n' + setting;
    }

    Outcome askSource(const PlanStep& step, StepRecord& s)
    {
        if (!step.source)
            return Outcome::Done;
        if (ctx_.op.setSource(*step.source, sourcePrompt(step.prompt, *step.source)) == Answer::Stop)
            return stopped(s);
        return Outcome::Done;
    }

    // One readout; a stop before it or during it, or a failed transaction, ends the step.
    Outcome readout(StepRecord& s, Reading& reading)
    {
        if (ctx_.stop.requested())
            return stopped(s);
        const ReadingResult r = ctx_.bench.readMeasurement(un(), in(), ctx_.stop);
        if (r.stopped)
            return stopped(s);
        if (!r.ok)
            return failed(s, r.failure);
        reading = r.reading;
        return Outcome::Done;
    }

    // Readouts until the voltages and currents have settled over the plan's window.
    Outcome waitStable(StepRecord& s)
    {
        StabilityWindow window(plan_.stableReadings, rec_.unit.accuracyClass, un(), in());
        qint64 since = ctx_.clock.nowMs();
        for (;;) {
            Reading reading;
            if (const Outcome o = readout(s, reading); o != Outcome::Done)
                return o;
            window.add(reading);
            const bool stable = window.stable();
            if (ctx_.progress)
                ctx_.progress->live(reading, window.variation(), window.threshold(), window.count(), stable);
            if (stable)
                return Outcome::Done;
            if (ctx_.clock.nowMs() - since >= qint64(plan_.stableLimitSeconds) * 1000) {
                const QString msg = QStringLiteral("读数 %1 秒内未稳定：波动 %2%，须小于 %3%。继续等待，还是停止？")
                                        .arg(plan_.stableLimitSeconds)
                                        .arg(window.variation(), 0, 'f', 3)
                                        .arg(window.threshold(), 0, 'f', 3);
                if (ctx_.op.notStable(msg) == Answer::Stop) {
                    s.failure = QStringLiteral("读数未稳定，操作员停止");
                    return stopped(s);
                }
                since = ctx_.clock.nowMs();
            }
        }
    }

    Outcome verifyPoints(const PlanStep& step, StepRecord& s, bool asFound)
    {
        QList<PointResult>& into = asFound ? rec_.asFound : rec_.asLeft;
        for (int i = 0; i < plan_.points.size(); ++i) {
            const VerificationPoint& p = plan_.points[i];
            const QString lead = (i == 0 && !step.prompt.isEmpty() ? step.prompt + '\n' : QString())
                + QStringLiteral("验证点“%1”").arg(p.name);
            if (ctx_.op.setSource(p.source, sourcePrompt(lead, p.source)) == Answer::Stop)
                return stopped(s);
            if (const Outcome o = waitStable(s); o != Outcome::Done)
                return o;
            QList<Reading> readings;
            for (int n = 0; n < plan_.averageReadouts; ++n) {
                Reading reading;
                if (const Outcome o = readout(s, reading); o != Outcome::Done)
                    return o;
                readings << reading;
            }
            const PointResult result = Verify(p, Average(readings), un(), in(), rec_.unit.accuracyClass);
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
        return Outcome::Done;
    }

    Outcome analog(const PlanStep& step, StepRecord& s)
    {
        for (int ch : step.channels) {
            if (ctx_.stop.requested())
                return stopped(s);
            AnalogResult a;
            a.channel = ch;
            a.code = step.code;
            if (const Outcome o = take(s, ctx_.bench.setAnalogCode(ch, step.code, ctx_.stop)); o != Outcome::Done)
                return o;
            const auto first = ctx_.op.readVoltmeter(
                ch, QStringLiteral("请用电压表测量模拟量输出通道%1，输入输出电压").arg(ch));
            if (!first)
                return stopped(s);
            a.firstVoltage = *first;
            const StepResult corrected = ctx_.bench.correctAnalogCode(ch, step.code, *first, ctx_.stop);
            if (!corrected.written.isEmpty())
                a.correctedCode = corrected.written.last().value;
            if (const Outcome o = take(s, corrected); o != Outcome::Done)
                return o;
            a.verifiedVoltage = ctx_.op.readVoltmeter(
                ch, QStringLiteral("通道%1已校准，请再次测量输出电压（验证）").arg(ch));
            if (!a.verifiedVoltage)
                return stopped(s);
            JudgeAnalog(a, rec_.unit.accuracyClass);
            rec_.analog << a;
            s.lines << QStringLiteral("通道%1：%2 V，%3").arg(ch).arg(*a.verifiedVoltage, 0, 'f', 3)
                           .arg(a.pass ? QStringLiteral("合格") : QStringLiteral("不合格"));
            if (ctx_.progress)
                ctx_.progress->analogVerified(a);
        }
        return Outcome::Done;
    }

    Outcome runStep(const PlanStep& step, StepRecord& s)
    {
        Bench& b = ctx_.bench;
        const StopToken& stop = ctx_.stop;
        if (const Outcome o = step.kind == StepKind::AsFound || step.kind == StepKind::Verification
                ? Outcome::Done
                : askSource(step, s);
            o != Outcome::Done)
            return o;
        switch (step.kind) {
        case StepKind::Connect: {
            const ConnectResult c = b.connect(step.search, stop);
            if (c.stopped)
                return stopped(s);
            if (!c.ok)
                return failed(s, c.failure);
            rec_.lineSetting = c.lineSetting;
            rec_.station = c.station;
            s.lines << QStringLiteral("%1，地址 %2").arg(c.lineSetting).arg(c.station);
            return Outcome::Done;
        }
        case StepKind::AsFound: {
            const ConfigResult c = b.readConfiguration(stop);
            if (c.stopped)
                return stopped(s);
            if (!c.ok)
                return failed(s, c.failure);
            rec_.asFoundConfig = c.values;
            return verifyPoints(step, s, true);
        }
        case StepKind::ClearGains:
            return take(s, b.clearGains(stop));
        case StepKind::Vipc:
            if (const Outcome o = waitStable(s); o != Outcome::Done)
                return o;
            return take(s, b.calibrateVipc(stop));
        case StepKind::Reactive:
            if (const Outcome o = waitStable(s); o != Outcome::Done)
                return o;
            return take(s, b.calibrateReactive(stop));
        case StepKind::ClearCompensation:
            return take(s, b.clearCompensation(stop));
        case StepKind::Reset:
            if (ctx_.op.resetUnit(step.prompt.isEmpty() ? QStringLiteral("请复位变送器") : step.prompt)
                == Answer::Stop)
                return stopped(s);
            return Outcome::Done;
        case StepKind::PhaseCompensation:
            if (const Outcome o = waitStable(s); o != Outcome::Done)
                return o;
            return take(s, b.compensatePhase(step.referencePower * un() * in(), un(), in(), stop));
        case StepKind::Verification:
            return verifyPoints(step, s, false);
        case StepKind::AnalogOutputs:
            return analog(step, s);
        }
        return Outcome::Done;
    }

    const Plan& plan_;
    RunContext& ctx_;
    Record rec_;
};

} // namespace

QString StoppedByOperatorText()
{
    return QStringLiteral("操作员停止");
}

Record RunSequence(const Plan& plan, const UnitInfo& unit, RunContext& ctx)
{
    return Runner(plan, unit, ctx).run();
}

} // namespace kv::station
