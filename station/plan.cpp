/*
 * Turns the JSON text of a plan into a Plan or into an error with its line, and supplies the
 * built-in plan and the texts that describe plans. ParsePlan first checks that the text is JSON,
 * then walks the top-level object with one PlanReader; the first failed check ends the walk and
 * leaves its message in the reader. ReadStep does the same for one step, led by the fields that
 * its StepKind lists. LoadPlanFile puts file reading in front of this, and DefaultPlan sends the
 * built-in text through the same parser, so both kinds of plan meet the same rules.
 */
#include "station/plan.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "instruments/json_reader.h"
#include "instruments/json_text.h"
#include "station/plan_reader.h"

namespace kv::station {

namespace {

// Finds the kind first, because the kind supplies both the further keys allowed and the functions
// that read them. On false the step may be half filled; ParsePlan then gives out no plan at all.
bool ReadStep(PlanReader& r, const QJsonValue& value, const QString& path, PlanStep& step)
{
    QJsonObject o;
    if (!r.object(value, path, QStringLiteral("步骤"), o))
        return false;
    const QJsonValue name = o.value("step");
    if (!name.isString())
        return r.fail(path, QStringLiteral("步骤缺少 \"step\""));
    const StepKind kind = FindStepType(name.toString());
    if (!kind)
        return r.fail(PlanReader::join(path, "step"), QStringLiteral("未知的步骤 \"%1\"").arg(name.toString()));
    step.kind = kind;
    // Starts with the keys common to all steps and adds the kind's own, so a key that belongs only
    // to another kind is not in the set.
    QSet<QString> allowed{"step", "prompt", "source"};
    for (const StepField& f : kind->fields)
        allowed << QLatin1String(f.key);
    if (!r.keys(o, path, allowed) || !r.text(o, path, "prompt", step.prompt))
        return false;
    // The setting is read into a local and assigned only when complete, so step.source is either
    // whole or empty.
    if (o.contains("source")) {
        QJsonObject so;
        SourceSetting s;
        const QString sp = PlanReader::join(path, "source");
        if (!r.object(o.value("source"), sp, QStringLiteral("\"source\" "), so) || !r.source(so, sp, s))
            return false;
        step.source = s;
    }
    for (const StepField& f : kind->fields)
        if (!f.read(r, o, path, step))
            return false;
    // Comes after the fields, so a mistake in one of them is reported before a missing source.
    if (kind->source == SourceUse::Required && !step.source)
        return r.fail(path, QStringLiteral("%1须给出 \"source\"").arg(StepTitle(kind)));
    return true;
}

} // namespace

// Gives either a plan or an error: out.plan is set only after every check has passed.
PlanParse ParsePlan(const QByteArray& json)
{
    PlanParse out;
    const instruments::JsonText text = instruments::ParseJsonText(json);
    if (!text.error.isEmpty()) {
        out.line = text.line;
        out.error = text.error;
        return out;
    }
    const QJsonDocument& doc = text.doc;
    PlanReader r;
    Plan plan;
    // The lambda gives all the checks one way out. Its own result is not used; r.error decides
    // below whether the plan stands.
    [&] {
        if (!doc.isObject())
            return r.fail(QString(), QStringLiteral("计划须是一个 JSON 对象 {...}"));
        const QJsonObject top = doc.object();
        // Starts as the key of the default rule, so that a plan that names none, like the built-in
        // one, is taken as simple.
        QString rule = AcceptanceKey(plan.acceptance);
        if (!r.keys(top, QString(), {"plan", "decision_rule", "stability", "adjustment", "source_check",
                                     "verification", "steps"})
            || !r.text(top, QString(), "plan", plan.name) || !r.text(top, QString(), "decision_rule", rule))
            return false;
        if (rule == AcceptanceKey(Acceptance::GuardBand))
            plan.acceptance = Acceptance::GuardBand;
        else if (rule != AcceptanceKey(Acceptance::Simple))
            return r.fail("decision_rule", QStringLiteral("\"decision_rule\" 须是 \"simple\" 或 \"guard_band\""));
        // The two times are compared only after each has passed its own range. With limit_s at 60,
        // a min_s of 60 is refused and 59.5 passes.
        if (top.contains("stability")) {
            QJsonObject s;
            if (!r.object(top.value("stability"), "stability", QStringLiteral("\"stability\" "), s)
                || !r.keys(s, "stability", {"readings", "min_s", "limit_s"})
                || !r.integer(s, "stability", "readings", 2, 50, plan.stableReadings)
                || !r.number(s, "stability", "min_s", 0.5, 600, plan.stableMinSeconds, false)
                || !r.integer(s, "stability", "limit_s", 1, 3600, plan.stableLimitSeconds))
                return false;
            // Readings that must span the limit itself could never settle before the question.
            if (plan.stableMinSeconds >= plan.stableLimitSeconds)
                return r.fail("stability/min_s", QStringLiteral("\"min_s\" 须小于 \"limit_s\""));
        }
        // At 51.2 counts a degree, 2.48° is 126.98 counts and still fits below 127, while 2.5°
        // would be 128. The percentages are the spreads that GainsOutsideRange and
        // CodeOutsideRange apply either way.
        if (top.contains("adjustment")) {
            QJsonObject a;
            if (!r.object(top.value("adjustment"), "adjustment", QStringLiteral("\"adjustment\" "), a)
                || !r.keys(a, "adjustment", {"gain_percent", "compensation_deg", "code_percent"})
                || !r.number(a, "adjustment", "gain_percent", 0.1, 50, plan.limits.gainPercent, false)
                // The register holds -128 to 127 counts of 1/51.2 degree.
                || !r.number(a, "adjustment", "compensation_deg", 0.1, 2.48, plan.limits.compensationDeg, false)
                || !r.number(a, "adjustment", "code_percent", 0.1, 50, plan.limits.codePercent, false))
                return false;
        }
        // The two percentages are shares of the setting, but power_factor is an absolute
        // difference, hence its smaller range. SourceMismatch adds the unit's class share to each
        // of the three.
        if (top.contains("source_check")) {
            QJsonObject c;
            if (!r.object(top.value("source_check"), "source_check", QStringLiteral("\"source_check\" "), c)
                || !r.keys(c, "source_check", {"voltage_percent", "current_percent", "power_factor"})
                || !r.number(c, "source_check", "voltage_percent", 0.5, 50, plan.sourceCheck.voltagePercent, false)
                || !r.number(c, "source_check", "current_percent", 0.5, 50, plan.sourceCheck.currentPercent, false)
                || !r.number(c, "source_check", "power_factor", 0.005, 0.5, plan.sourceCheck.powerFactor, false))
                return false;
        }
        // Unlike the blocks above, which keep the defaults of Plan when left out, verification
        // must be given, with at least one point.
        QJsonObject v;
        if (!top.contains("verification"))
            return r.fail(QString(), QStringLiteral("缺少字段 \"verification\""));
        if (!r.object(top.value("verification"), "verification", QStringLiteral("\"verification\" "), v)
            || !r.keys(v, "verification", {"readouts", "points"})
            || !r.integer(v, "verification", "readouts", 1, 100, plan.averageReadouts))
            return false;
        const QJsonValue points = v.value("points");
        if (!points.isArray() || points.toArray().isEmpty())
            return r.fail("verification", QStringLiteral("\"points\" 须是至少一个验证点的列表 [...]"));
        // The path counts from 0, as the array does, but the name made up for an unnamed point
        // counts from 1: points/0 becomes 验证点1.
        for (int i = 0; i < points.toArray().size(); ++i) {
            const QString pp = QStringLiteral("verification/points/%1").arg(i);
            QJsonObject po;
            VerificationPoint p;
            double line = 0;
            // Voltage and current are fractions of the rated values, so 1.2 means 120 %. Line
            // voltage uses the phase scale and is 1.732 times the phase voltage in a balanced
            // system: 1.2 gives about 2.08, within the 2.5 allowed.
            if (!r.object(points.toArray().at(i), pp, QStringLiteral("验证点"), po)
                || !r.keys(po, pp, {"name", "voltage", "current", "power_factor", "line_voltage"})
                || !r.text(po, pp, "name", p.name)
                || !r.number(po, pp, "voltage", 0, 1.2, p.source.voltage, true)
                || !r.number(po, pp, "current", 0, 1.2, p.source.current, true)
                || !r.number(po, pp, "power_factor", 0, 1, p.source.powerFactor, true)
                || !r.number(po, pp, "line_voltage", 0, 2.5, line, false))
                return false;
            // Set only when the key is there. 0 is a permitted value, so it cannot stand for a
            // line voltage that was not given.
            if (po.contains("line_voltage"))
                p.lineVoltage = line;
            if (p.name.isEmpty())
                p.name = QStringLiteral("验证点%1").arg(i + 1);
            plan.points << p;
        }
        const QJsonValue steps = top.value("steps");
        // A missing list is reported at the plan itself, a wrong or empty one at "steps", so the
        // place named is one that exists in the text.
        if (!steps.isArray() || steps.toArray().isEmpty())
            return r.fail(top.contains("steps") ? QStringLiteral("steps") : QString(),
                          QStringLiteral("\"steps\" 须是至少一个步骤的列表 [...]"));
        for (int i = 0; i < steps.toArray().size(); ++i) {
            // Made anew on each pass, so no value carries over from the step before.
            PlanStep step;
            const QString sp = QStringLiteral("steps/%1").arg(i);
            // Success here means that step.kind is not null, which the next check relies on. That
            // check catches both mistakes at once: a first step that does not connect and a later
            // one that does.
            if (!ReadStep(r, steps.toArray().at(i), sp, step))
                return false;
            // Every command needs the link: the plan connects first, and only there.
            if ((i == 0) != step.kind->connects)
                return r.fail(sp, i == 0 ? QStringLiteral("第一个步骤须是 \"connect\"")
                                         : QStringLiteral("\"connect\" 只能是第一个步骤"));
            plan.steps << step;
        }
        return true;
    }();
    // The reader knows a mistake by its path, such as steps/3/source; the text is passed along so
    // that the line can be given too.
    if (r.error) {
        out.error = instruments::MistakeWithLine(json, *r.error, out.line);
        return out;
    }
    // Kept byte for byte, because PlanTextHash and IsFactoryPlan work on the exact text and not on
    // its meaning.
    plan.text = json;
    out.plan = plan;
    return out;
}

// A mistake in the plan keeps the line that ParsePlan found and gets the path put before it; when
// the file cannot be read, the line stays 0.
PlanParse LoadPlanFile(const QString& path)
{
    PlanParse out;
    auto refuse = [&](const QString& why) {
        out.error = QStringLiteral("无法读取计划文件 %1：%2").arg(path, why);
        return out;
    };
    const instruments::SmallFile file = instruments::ReadSmallRegularFile(path, kMaxPlanBytes);
    if (!file.error.isEmpty())
        return refuse(file.error);
    out = ParsePlan(file.text);
    if (!out.plan)
        out.error = QStringLiteral("计划文件 %1 %2").arg(path, out.error);
    return out;
}

// IsFactoryPlan compares with these exact bytes, so even a change of spacing means that copies of
// the former text no longer count as the factory plan. The phase compensation's reference_power
// follows from its source: 1.0 × 1.0 × 0.5 = 0.5.
QByteArray DefaultPlanJson()
{
    return QByteArrayLiteral(R"({
  "plan": "KV3370-5 出厂标定",
  "stability": { "readings": 5, "min_s": 3, "limit_s": 60 },
  "adjustment": { "gain_percent": 10, "compensation_deg": 2, "code_percent": 10 },
  "source_check": { "voltage_percent": 3, "current_percent": 3, "power_factor": 0.03 },
  "verification": {
    "readouts": 8,
    "points": [
      { "name": "额定值 功率因数1.0", "voltage": 1.0, "current": 1.0, "power_factor": 1.0 },
      { "name": "额定值 功率因数0.5滞后", "voltage": 1.0, "current": 1.0, "power_factor": 0.5 }
    ]
  },
  "steps": [
    { "step": "connect", "mode": "search" },
    { "step": "as_found" },
    { "step": "clear_gains" },
    { "step": "vipc", "source": { "voltage": 1.0, "current": 1.0, "power_factor": 1.0 },
      "prompt": "请将标准源设为额定电压、额定电流，进行VIPC标定" },
    { "step": "reactive", "source": { "voltage": 1.0, "current": 1.0, "power_factor": 1.0 },
      "prompt": "VIPC标定完成，请将功率因数设置为1.0进行无功标定" },
    { "step": "clear_compensation", "source": { "voltage": 1.0, "current": 1.0, "power_factor": 0.5 },
      "prompt": "无功标定完成，请将功率因数置成0.5后清除补偿" },
    { "step": "reset", "prompt": "清除补偿完成,请复位后进行相位补偿" },
    { "step": "phase_compensation", "source": { "voltage": 1.0, "current": 1.0, "power_factor": 0.5 },
      "reference_power": 0.5 },
    { "step": "verification", "prompt": "相位补偿完成，请检查数据" },
    { "step": "analog_outputs", "channels": [1, 2], "code": 3000 }
  ]
}
)");
}

// Takes the plan out of the optional without a test, so the built-in text must pass every check in
// ParsePlan. Check this after changing the text, a range or a step's fields.
Plan DefaultPlan()
{
    return *ParsePlan(DefaultPlanJson()).plan;
}

// ParsePlan and FromJournal both compare with these keys. If one changed, plan files that use the
// old word would be refused.
QString AcceptanceKey(Acceptance a)
{
    return a == Acceptance::GuardBand ? QStringLiteral("guard_band") : QStringLiteral("simple");
}

QString AcceptanceText(Acceptance a)
{
    return a == Acceptance::GuardBand ? QStringLiteral("保护带判定") : QStringLiteral("简单判定");
}

// Works on the raw bytes, so two plans that differ only in spacing have different hashes.
QString PlanTextHash(const QByteArray& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

bool IsFactoryPlan(const QByteArray& text)
{
    return text == DefaultPlanJson();
}

QString SourceText(const SourceSetting& s, double ratedVoltage, double ratedCurrent)
{
    // 1.0 is written out because arg would print the number as 1, and at that factor there is no
    // lag to mention.
    const QString pf = s.powerFactor >= 1.0 ? QStringLiteral("功率因数 1.0")
                                            : QStringLiteral("功率因数 %1（滞后）").arg(s.powerFactor);
    // The settings are fractions: 0.5 at 220 V rated reads as 110 V and 50 %. The percent sign
    // after %2 and %4 has no digit behind it, so arg leaves it in the text.
    return QStringLiteral("电压 %1 V（%2% Un），电流 %3 A（%4% In），%5")
        .arg(s.voltage * ratedVoltage)
        .arg(s.voltage * 100)
        .arg(s.current * ratedCurrent)
        .arg(s.current * 100)
        .arg(pf);
}

} // namespace kv::station
