/*
 * Holds the table that describes each kind of station step, pairing the readers of its plan fields
 * with the function that runs it. A reader checks one JSON field and stores it in the PlanStep;
 * later the run function takes the values from there, calls the bench or the operator, and passes
 * the result through StepRun, which turns it into a StepOutcome. Run functions return early on
 * anything but Done, so what they add to the record after such a check comes from calls that
 * succeeded. A StepKind is a pointer into this table, so its entries must stay where they are.
 */
#include "station/steps.h"

#include <QJsonArray>

#include "station/plan_reader.h"
#include "station/step_run.h"

namespace kv::station {

namespace {

// --- Fields ---------------------------------------------------------------------------

bool ReadMode(PlanReader& r, const QJsonObject& o, const QString& path, PlanStep& step)
{
    // Stands when the plan leaves "mode" out, so such a step searches.
    QString mode = QStringLiteral("search");
    if (!r.text(o, path, "mode", mode))
        return false;
    if (mode != "search" && mode != "open")
        return r.fail(PlanReader::join(path, "mode"), QStringLiteral("\"mode\" 须是 \"search\" 或 \"open\""));
    step.search = mode == "search";
    return true;
}

bool ReadReferencePower(PlanReader& r, const QJsonObject& o, const QString& path, PlanStep& step)
{
    // A fraction of rated voltage times rated current, not a power: RunPhaseCompensation does the
    // multiplying.
    return r.number(o, path, "reference_power", 0, 1, step.referencePower, true);
}

bool ReadCode(PlanReader& r, const QJsonObject& o, const QString& path, PlanStep& step)
{
    // Zero is refused and the top is the largest unsigned 16-bit value; one code serves every
    // channel of the step.
    return r.integer(o, path, "code", 1, 65535, step.code);
}

bool ReadChannels(PlanReader& r, const QJsonObject& o, const QString& path, PlanStep& step)
{
    // Leaving the field out keeps the step's own channels, while an empty array is an error.
    if (!o.contains("channels"))
        return true;
    const QJsonValue c = o.value("channels");
    const QString cp = PlanReader::join(path, "channels");
    const QString allowed = QStringLiteral("\"channels\" 须是 [1]、[2] 或 [1, 2]");
    if (!c.isArray() || c.toArray().isEmpty())
        return r.fail(cp, allowed);
    // Channels already in the step would otherwise be taken for duplicates below.
    step.channels.clear();
    for (const QJsonValue& ch : c.toArray()) {
        // toInt gives 0 for a fraction such as 1.5, which the range check then refuses. [1, 1]
        // fails at its second entry; [2, 1] passes and runs in that order.
        const int n = ch.toInt(0);
        if (!ch.isDouble() || (n != 1 && n != 2) || step.channels.contains(n))
            return r.fail(cp, allowed);
        step.channels << n;
    }
    return true;
}

// --- Run functions ---------------------------------------------------------------------

StepOutcome RunConnect(StepRun& run, const PlanStep& step, StepRecord& s)
{
    const ConnectResult c = run.bench().connect(step.search, run.stop());
    if (const StepOutcome o = run.ended(s, c); o != StepOutcome::Done)
        return o;
    run.record().lineSetting = c.lineSetting;
    run.record().station = c.station;
    s.lines << QStringLiteral("%1，地址 %2").arg(c.lineSetting).arg(c.station);
    return StepOutcome::Done;
}

StepOutcome RunAsFound(StepRun& run, const PlanStep& step, StepRecord& s)
{
    // Read before the points, so a failed read ends the step with no point measured.
    const ConfigResult c = run.bench().readConfiguration(run.stop());
    if (const StepOutcome o = run.ended(s, c); o != StepOutcome::Done)
        return o;
    run.record().asFoundConfig = c.values;
    return run.verifyPoints(step, s, true);
}

StepOutcome RunClearGains(StepRun& run, const PlanStep&, StepRecord& s)
{
    return run.take(s, run.bench().clearGains(run.stop()));
}

StepOutcome RunVipc(StepRun& run, const PlanStep&, StepRecord& s)
{
    return run.take(s, run.bench().calibrateVipc(run.stop()));
}

StepOutcome RunReactive(StepRun& run, const PlanStep&, StepRecord& s)
{
    return run.take(s, run.bench().calibrateReactive(run.stop()));
}

StepOutcome RunClearCompensation(StepRun& run, const PlanStep&, StepRecord& s)
{
    return run.take(s, run.bench().clearCompensation(run.stop()));
}

StepOutcome RunReset(StepRun& run, const PlanStep& step, StepRecord& s)
{
    return run.answered(s, run.op().resetUnit(step.prompt.isEmpty() ? QStringLiteral("请复位变送器") : step.prompt));
}

StepOutcome RunPhaseCompensation(StepRun& run, const PlanStep& step, StepRecord& s)
{
    const double un = run.un(), in = run.in();
    // With a fraction of 0.5, 100 V and 5 A, the reference passed is 0.5 * 100 * 5 = 250.
    return run.take(s, run.bench().compensatePhase(step.referencePower * un * in, un, in, run.stop()));
}

StepOutcome RunVerification(StepRun& run, const PlanStep& step, StepRecord& s)
{
    return run.verifyPoints(step, s, false);
}

// Each channel: the plan's code written, the voltmeter read, the corrected code written and
// the voltmeter read again to verify it.
StepOutcome RunAnalogOutputs(StepRun& run, const PlanStep& step, StepRecord& s)
{
    const double accuracyClass = run.record().unit.accuracyClass;
    for (int ch : step.channels) {
        // Checked before each channel so that a stop between two channels writes nothing to the
        // next one.
        if (run.stop().requested())
            return run.stopped(s);
        AnalogResult a;
        a.channel = ch;
        a.code = step.code;
        if (const StepOutcome o = run.take(s, run.bench().setAnalogCode(ch, step.code, run.stop()));
            o != StepOutcome::Done)
            return o;
        const auto first =
            run.op().readVoltmeter(ch, QStringLiteral("请用电压表测量模拟量输出通道%1，输入输出电压").arg(ch));
        // An empty reading means either a stop or a failed instrument; only the operator's failure
        // text tells them apart.
        if (!first)
            return run.op().failure().isEmpty() ? run.stopped(s) : run.instrumentFailed(s);
        a.firstVoltage = *first;
        const StepResult corrected = run.bench().correctAnalogCode(ch, step.code, *first, run.stop());
        // The last value written is taken as the corrected code. The guard is needed because
        // last() must not be called on an empty list.
        if (!corrected.written.isEmpty())
            a.correctedCode = corrected.written.last().value;
        if (const StepOutcome o = run.take(s, corrected); o != StepOutcome::Done)
            return o;
        a.verifiedVoltage =
            run.op().readVoltmeter(ch, QStringLiteral("通道%1已校准，请再次测量输出电压（验证）").arg(ch));
        if (!a.verifiedVoltage)
            return run.op().failure().isEmpty() ? run.stopped(s) : run.instrumentFailed(s);
        // Judged on the second reading, after the correction. A channel that fails is recorded and
        // the loop goes on, so the step still ends as Done; a channel cut short earlier leaves no
        // analog entry.
        JudgeAnalog(a, accuracyClass, DecisionRuleFor(run.record().acceptance, run.record().unit.equipment));
        run.record().analog << a;
        s.lines << QStringLiteral("通道%1：%2 V，%3")
                       .arg(ch)
                       .arg(*a.verifiedVoltage, 0, 'f', 3)
                       .arg(a.pass ? QStringLiteral("合格") : QStringLiteral("不合格"));
        if (run.progress())
            run.progress()->analogVerified(a);
    }
    return StepOutcome::Done;
}

} // namespace

// Built once, on the first call, and never changed afterwards, so pointers to its entries hold for
// the rest of the program and can be compared as identities.
const QList<StepType>& StepTypes()
{
    using enum SourceUse;
    // Designated initializers must follow the member order of StepType, and members left out keep
    // their defaults. Setting `adjusts` matters for a new kind: "analog_outputs" leaves it false,
    // so an as-left verification done before it still counts.
    static const QList<StepType> types{
        {.key = "connect", .title = "连接", .fields = {{"mode", ReadMode}}, .connects = true, .run = RunConnect},
        {.key = "as_found", .title = "来样检查", .source = PerPoint, .run = RunAsFound},
        {.key = "clear_gains", .title = "初始标定", .adjusts = true, .measuring = Measuring::ClearsGains,
         .run = RunClearGains},
        {.key = "vipc", .title = "VIPC标定", .source = Required, .settles = true, .adjusts = true,
         .measuring = Measuring::CalibratesSensitivity, .run = RunVipc},
        {.key = "reactive", .title = "Q标定", .source = Required, .settles = true, .adjusts = true,
         .run = RunReactive},
        {.key = "clear_compensation", .title = "清除补偿", .adjusts = true, .measuring = Measuring::ClearsCompensation,
         .run = RunClearCompensation},
        {.key = "reset", .title = "复位", .run = RunReset},
        {.key = "phase_compensation",
         .title = "相位补偿",
         .fields = {{"reference_power", ReadReferencePower}},
         .source = Required,
         .settles = true,
         .adjusts = true,
         .measuring = Measuring::Compensates,
         .run = RunPhaseCompensation},
        {.key = "verification", .title = "验证", .source = PerPoint, .run = RunVerification},
        {.key = "analog_outputs",
         .title = "模拟量输出标定",
         .fields = {{"code", ReadCode}, {"channels", ReadChannels}},
         .run = RunAnalogOutputs},
    };
    return types;
}

StepKind FindStepType(const QString& key)
{
    // Bound by reference because the address is returned; a copy would leave the caller with a
    // dangling pointer. The match is exact, case included.
    for (const StepType& t : StepTypes())
        if (key == QLatin1String(t.key))
            return &t;
    return nullptr;
}

QString StepKey(StepKind kind)
{
    return kind ? QString::fromLatin1(kind->key) : QString();
}

QString StepTitle(StepKind kind)
{
    // Titles hold Chinese text and need UTF-8 decoding, unlike the plain keys. A null kind, as
    // FindStepType returns for an unknown key, gives an empty string.
    return kind ? QString::fromUtf8(kind->title) : QString();
}

} // namespace kv::station
