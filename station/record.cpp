/*
 * Turns a finished run's Record into its three written forms: a JSON object, a certificate as HTML
 * and PDF, and one CSV line. RecordJson, ReportHtml and PartlyCalibratedText share Summarise,
 * which reduces the steps' writes to the values the unit was left with, so the three agree on
 * them. ReportPdf lays out what ReportHtml returns, moves headings that would end a page, then
 * paints page by page into memory. Numbers pass through RoundTo in the JSON and Fixed in the
 * report, with DecimalsFor choosing the digits of measured quantities in both. Nothing here writes
 * to disk; callers receive objects, strings or bytes.
 */
#include "station/record.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "formlib/csv.h"

namespace kv::station {

namespace {

// Machine keys for the JSON, kept apart from the Chinese wording in StatusText so that the
// report's text can change without altering stored records. The switch has no default, so a
// compiler that checks enum switches can point out a newly added status; until it has a case it
// would come out as an empty string.
QString StatusKey(StepStatus s)
{
    switch (s) {
    case StepStatus::Passed: return QStringLiteral("passed");
    case StepStatus::Failed: return QStringLiteral("failed");
    case StepStatus::Stopped: return QStringLiteral("stopped");
    }
    return {};
}

QString StatusText(StepStatus s)
{
    switch (s) {
    case StepStatus::Passed: return QStringLiteral("完成");
    case StepStatus::Failed: return QStringLiteral("失败");
    case StepStatus::Stopped: return QStringLiteral("停止");
    }
    return {};
}

// An absent value becomes an explicit JSON null, so the key stays in the object and a reader can
// tell "not entered" from zero or false.
QJsonValue Optional(const std::optional<double>& v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonValue Optional(const std::optional<bool>& v)
{
    return v ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QJsonObject SourceJson(const SourceSetting& s)
{
    return {{"voltage", s.voltage}, {"current", s.current}, {"power_factor", s.powerFactor}};
}

// Errors, limits and uncertainties are known to the registers' resolution in % of rated.
QJsonValue Percent(const std::optional<double>& v)
{
    return v ? QJsonValue(RoundTo(*v, kRegisterResolutionPercent)) : QJsonValue(QJsonValue::Null);
}

// Builds one object per point with its quantity rows nested inside. Optional parts are handled in
// two ways: expected, error and uncertainty stay as null when absent, while "nominal" and
// "reference_meter" are left out altogether, so readers must allow for missing keys as well as
// nulls.
QJsonArray PointsJson(const QList<PointResult>& points)
{
    QJsonArray out;
    for (const PointResult& p : points) {
        QJsonArray rows;
        for (const QuantityRow& q : p.rows) {
            // A measured value is known to one count of its register: 1/10000 of its base.
            const double res = q.rated * 1e-4;
            // With a rated 220 the resolution is 0.022, DecimalsFor gives 3, and a measured
            // 219.98765 is stored as 219.988. The error goes through nullopt when the row is not
            // judged, because errorPercent is a plain number that would otherwise be stored as
            // though it had been assessed.
            QJsonObject row{{"quantity", q.name},
                            {"unit", q.unit},
                            {"measured", RoundTo(q.measured, res)},
                            {"expected", q.expected ? QJsonValue(RoundTo(*q.expected, res)) : QJsonValue()},
                            {"rated", RoundTo(q.rated, res)},
                            {"error_percent", Percent(q.judged() ? std::optional(q.errorPercent) : std::nullopt)},
                            {"limit_percent", q.limitPercent},
                            {"uncertainty_percent", Percent(q.uncertaintyPercent)},
                            {"guard_band", q.guardBand},
                            {"judged", q.judged()},
                            {"pass", q.pass}};
            // Only a run with a reference meter has a setting beside what it expected.
            if (q.nominal)
                row.insert("nominal", RoundTo(*q.nominal, res));
            rows.append(row);
        }
        QJsonObject point{{"name", p.name},
                          {"source", SourceJson(p.source)},
                          {"pass", p.pass()},
                          {"failures", p.failures},
                          {"quantities", rows}};
        // The meter's readings go in as they stand, without RoundTo: they come from another
        // instrument, so the resolution of the unit's registers does not apply to them. Each array
        // holds three values in phase order.
        if (p.reference) {
            auto phases = [](const std::array<double, 3>& v) { return QJsonArray{v[0], v[1], v[2]}; };
            point.insert("reference_meter", QJsonObject{{"voltage", phases(p.reference->voltage)},
                                                        {"current", phases(p.reference->current)},
                                                        {"active_power", phases(p.reference->active)},
                                                        {"reactive_power", phases(p.reference->reactive)}});
        }
        out.append(point);
    }
    return out;
}

// Keeps each write in order, repeats of a register included. The step key is added only when
// given: RecordJson calls this without it for the list nested in a step, and with it for the flat
// list, where the origin would otherwise be lost.
QJsonArray WrittenJson(const QList<Written>& written, const QString& step = QString())
{
    QJsonArray out;
    for (const Written& w : written) {
        QJsonObject o{{"name", w.name}, {"register", w.reg}, {"value", w.value}};
        if (!step.isEmpty())
            o.insert("step", step);
        out.append(o);
    }
    return out;
}

// The values the unit was left with, by kind: the last write of each register counts.
struct WrittenSummary {
    QMap<int, int> gains;     // register -> value
    QMap<int, int> phase;     // register -> value
    QMap<int, int> analog;    // channel -> code
};

// Walks the steps in the order they ran and overwrites by key, so a register written 5 and later
// 12 ends as 12. This relies on r.steps staying in run order. The maps are sorted by key, which
// gives the texts built from them a steady order.
WrittenSummary Summarise(const Record& r)
{
    WrittenSummary s;
    for (const StepRecord& step : r.steps)
        for (const Written& w : step.written) {
            // Matching is by exact name, and a write under any other name is passed over here,
            // though WrittenJson still lists it. The two output codes are keyed by channel, 1 and
            // 2, instead of by register; Out0 is channel 1. Renaming one of these where the writes
            // are recorded would drop it from the summary without an error.
            if (w.name == QLatin1String("Gain"))
                s.gains[w.reg] = w.value;
            else if (w.name == QLatin1String("Phase_Comp"))
                s.phase[w.reg] = w.value;
            else if (w.name == QLatin1String("Out0_Code"))
                s.analog[1] = w.value;
            else if (w.name == QLatin1String("Out1_Code"))
                s.analog[2] = w.value;
        }
    return s;
}

// Free text such as a serial or an operator's name has to pass through this before it joins the
// HTML, or a '<' in it would be read as markup. ReportHtml's field helper does it for its callers,
// so they hand over raw text; escaping twice would show the entities.
QString Esc(const QString& s)
{
    return s.toHtmlEscaped();
}

QString Num(double v, int decimals = 4)
{
    return Fixed(v, decimals);
}

QString PassText(bool pass)
{
    return pass ? QStringLiteral("合格") : QStringLiteral("不合格");
}

// One table per point: the source's setting, then per quantity the expected value, the
// measured value, the error beside its limit and uncertainty, and the result.
QString PointsHtml(const QString& title, const QList<PointResult>& points, double un, double in)
{
    // No points means no heading either, so a run that skipped the as-found or as-left check has
    // no empty section in the report.
    if (points.isEmpty())
        return {};
    QString h = QStringLiteral("<h3>%1</h3>").arg(Esc(title));
    for (const PointResult& p : points) {
        h += QStringLiteral("<h4>%1：%2</h4>").arg(Esc(p.name), PassText(p.pass()));
        // Both the source line and the column titles sit in thead, which Qt repeats when a table
        // breaks across pages, so a continued table still shows its setting. The source line spans
        // 7 columns; adding a column means changing that span and the cells of both kinds of row
        // below.
        h += QStringLiteral("<table border=1 cellspacing=0 cellpadding=1 width=100%><thead>"
                            "<tr><td colspan=7>标准源设置：%1</td></tr>"
                            "<tr><th>量</th><th>期望值</th><th>测量值</th><th>误差%</th><th>限值±%</th>"
                            "<th>不确定度U%（k=2）</th><th>结果</th></tr></thead>")
                 .arg(Esc(SourceText(p.source, un, in)));
        for (const QuantityRow& q : p.rows) {
            // Decimals follow one count of the register, as in PointsJson, so report and record
            // show the same digits: a rated 220 gives 0.022 and 3 decimals, a rated 10 gives 0.001
            // and 4.
            const int d = DecimalsFor(q.rated * 1e-4);
            const QString unit = q.unit.isEmpty() ? QString() : QStringLiteral(" ") + Esc(q.unit);
            h += QStringLiteral("<tr><td>%1</td><td align=right>%2</td><td align=right>%3</td>")
                     .arg(Esc(q.name), q.expected ? Num(*q.expected, d) + unit : QStringLiteral("-"),
                          Num(q.measured, d) + unit);
            // Either branch adds four cells to the three above, filling the seven columns. A
            // judged result is bold unless it passed with no guard-band remark, so a pass inside
            // the guard band stands out just as a failure does.
            if (q.judged())
                h += QStringLiteral("<td align=right>%1</td><td align=right>%2</td><td align=right>%3</td><td>%4</td>")
                         .arg(Num(q.errorPercent, 3), Num(q.limitPercent, 3),
                              q.uncertaintyPercent ? Num(*q.uncertaintyPercent, 3) : QStringLiteral("-"),
                              q.pass && !q.guardBand ? JudgementText(q.pass, q.guardBand)
                                                     : QStringLiteral("<b>%1</b>").arg(JudgementText(q.pass, q.guardBand)));
            else
                h += QStringLiteral("<td>-</td><td>-</td><td>-</td><td>不判定</td>");
            h += QStringLiteral("</tr>");
        }
        h += QStringLiteral("</table>");
    }
    return h;
}

// Works on the text of IsoWithOffset: "2026-12-26T08:58:06.469+08:00" becomes "2026-12-26
// 08:58:06+08:00". The pattern expects exactly three digits after the dot, so it depends on the
// millisecond format there. An invalid time stays empty.
QString Stamp(const QDateTime& t)
{
    return IsoWithOffset(t).replace('T', ' ').remove(QRegularExpression(QStringLiteral("\\.\\d{3}")));
}

// Three states in one CSV column: an empty field means the check gave no result, which is not the
// same as "fail".
QString PassKey(const std::optional<bool>& v)
{
    return v ? (*v ? QStringLiteral("pass") : QStringLiteral("fail")) : QString();
}

} // namespace

// One digit more than the resolution needs: 0.01 has log10 -2, so 1 + 2 rounds up to 3 decimals,
// and 0.022 gives 2.66, also 3.
int DecimalsFor(double resolution)
{
    // Written as a negated comparison so that NaN is caught along with zero and negatives. A
    // quantity whose rated value is 0 arrives here with resolution 0 and gets six decimals.
    if (!(resolution > 0) || !std::isfinite(resolution))
        return 6;
    // The 1e-9 keeps an exact power of ten from being pushed up a digit: if floating-point error
    // made 3 into 3.0000000001, ceil would return 4. The clamp keeps large resolutions from giving
    // a negative count; a resolution of 100 would yield -1 and becomes 0.
    return std::clamp(int(std::ceil(1.0 - std::log10(resolution) - 1e-9)), 0, 12);
}

double RoundTo(double v, double resolution)
{
    // NaN and infinity are handed back unchanged, as there is nothing to round.
    if (!std::isfinite(v))
        return v;
    const double scale = std::pow(10.0, DecimalsFor(resolution));
    // + 0.0: no "-0" for a value that rounds to nothing.
    return std::round(v * scale) / scale + 0.0;
}

QString IsoWithOffset(const QDateTime& t)
{
    if (!t.isValid())
        return {};
    // The sign is taken from the offset in seconds and the digits from its absolute value. An
    // offset of -12600 s gives 210 minutes and "-03:30"; dividing the signed number would put a
    // minus into both parts.
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
        + QStringLiteral("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(minutes / 60, 2, 10, QLatin1Char('0'))
              .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// Whether a plan is the factory one is decided by its text, so the factory text under another name
// still counts as such. Only after that is the name compared: the default plan's name on a
// differing text is reported as modified. Any other plan shows just its name and hash, which lets
// two edits under one name be told apart.
QString PlanIdentityText(const QString& name, const QByteArray& text)
{
    const QString hash = PlanTextHash(text);
    QString said = QStringLiteral("%1（SHA-256 %2）").arg(name.isEmpty() ? QStringLiteral("未命名") : name, hash);
    if (IsFactoryPlan(text))
        return said + QStringLiteral("，出厂计划");
    if (name == DefaultPlan().name)
        return said + QStringLiteral("，与出厂计划不同（已修改）");
    return said;
}

QString Fixed(double v, int decimals)
{
    // No "-0.000" for an error that rounds to nothing.
    const QString t = QString::number(v, 'f', decimals);
    // Formatting comes first, since only the finished text shows whether the value rounded to
    // zero. "-0.000" has 6 characters and 4 zeros, everything but the sign and the point, so the
    // sign is dropped; "-0.001" has 3 zeros and keeps it.
    return t.startsWith('-') && t.count('0') == t.size() - 2 ? t.mid(1) : t;
}

// These keys go into both the JSON record and the production log's verdict column, so changing one
// alters what readers of either have to match.
QString VerdictKey(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return QStringLiteral("pass");
    case Verdict::Fail: return QStringLiteral("fail");
    case Verdict::Incomplete: return QStringLiteral("incomplete");
    case Verdict::Unverified: return QStringLiteral("unverified");
    case Verdict::Error: return QStringLiteral("error");
    }
    return {};
}

QString VerdictText(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return QStringLiteral("合格");
    case Verdict::Fail: return QStringLiteral("不合格");
    case Verdict::Incomplete: return QStringLiteral("未完成");
    case Verdict::Unverified: return QStringLiteral("未验证");
    case Verdict::Error: return QStringLiteral("出错");
    }
    return {};
}

// Returns text only if the run stopped early and Summarise found something written. ReportHtml
// tests for the empty string and then leaves the paragraph out. The result is plain text, so a
// caller placing it in HTML has to escape it.
QString PartlyCalibratedText(const Record& r)
{
    if (r.stoppedStep.isEmpty())
        return {};
    const WrittenSummary sum = Summarise(r);
    QStringList held;
    // Adds one group per kind, skipping a kind with no writes. Gains 20=0 and 21=5 become "增益 20=0
    // 21=5"; the prefix puts "通道" before analog channel numbers, which are not register addresses.
    auto add = [&held](const QString& what, const QMap<int, int>& values, const QString& prefix) {
        if (values.isEmpty())
            return;
        QStringList v;
        for (auto it = values.begin(); it != values.end(); ++it)
            v << QStringLiteral("%1%2=%3").arg(prefix).arg(it.key()).arg(it.value());
        held << what + ' ' + v.join(' ');
    };
    add(QStringLiteral("增益"), sum.gains, QString());
    add(QStringLiteral("相位补偿"), sum.phase, QString());
    add(QStringLiteral("模拟量输出码"), sum.analog, QStringLiteral("通道"));
    if (held.isEmpty())
        return {};
    return QStringLiteral("单元已部分标定，现存：%1；其余参数未写入").arg(held.join(QStringLiteral("；")));
}

// Collects the arrays first, then builds the object in one initializer, and last adds the keys
// that exist only for some runs. A changed meaning or a removed key affects whoever reads stored
// records; kRecordSchema is the number they can go by.
QJsonObject RecordJson(const Record& r)
{
    QJsonArray steps, written, config, analog;
    for (const StepRecord& s : r.steps) {
        steps.append(QJsonObject{{"step", StepKey(s.kind)},
                                 {"title", StepTitle(s.kind)},
                                 {"status", StatusKey(s.status)},
                                 {"started", IsoWithOffset(s.started)},
                                 {"finished", IsoWithOffset(s.finished)},
                                 {"failure", s.failure},
                                 {"lines", QJsonArray::fromStringList(s.lines)},
                                 {"written", WrittenJson(s.written)}});
        // Gathers the writes of every step into one flat list, each tagged with its step.
        // "written" is thus the full history, while "left_with" further down holds the final value
        // per register or channel.
        for (const QJsonValue& w : WrittenJson(s.written, StepKey(s.kind)))
            written.append(w);
    }
    for (const auto& [name, value] : r.asFoundConfig)
        config.append(QJsonObject{{"name", name}, {"value", value}});
    for (const AnalogResult& a : r.analog)
        analog.append(QJsonObject{{"channel", a.channel},
                                  {"code", a.code},
                                  {"first_voltage", a.firstVoltage},
                                  {"corrected_code", a.correctedCode},
                                  {"verified_voltage", Optional(a.verifiedVoltage)},
                                  {"error_percent", RoundTo(a.errorPercent, kRegisterResolutionPercent)},
                                  {"uncertainty_percent", Percent(a.uncertaintyPercent)},
                                  {"guard_band", a.guardBand},
                                  {"pass", a.pass}});
    // JSON object keys must be strings, so register and channel numbers are turned into text here.
    const WrittenSummary sum = Summarise(r);
    QJsonObject gains, phase, codes;
    for (auto it = sum.gains.begin(); it != sum.gains.end(); ++it)
        gains.insert(QString::number(it.key()), it.value());
    for (auto it = sum.phase.begin(); it != sum.phase.end(); ++it)
        phase.insert(QString::number(it.key()), it.value());
    for (auto it = sum.analog.begin(); it != sum.analog.end(); ++it)
        codes.insert(QString::number(it.key()), it.value());
    // The rule is worked out again from the acceptance and the equipment stored in the record, so
    // the accuracies written beside the results belong to this run. Where the rule has no accuracy
    // for a role, null is written.
    const DecisionRule rule = DecisionRuleFor(r.acceptance, r.unit.equipment);
    auto accuracy = [](const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); };
    QJsonObject json{
        {"schema", kRecordSchema},
        {"certificate", r.certificate},
        {"serial", r.unit.serial},
        {"operator", r.unit.operatorName},
        {"bench", r.unit.bench},
        {"accuracy_class", r.unit.accuracyClass},
        {"rated_voltage", r.unit.ratedVoltage},
        {"rated_current", r.unit.ratedCurrent},
        {"equipment", EquipmentSummary(r.unit.equipment)},
        {"reference_equipment", EquipmentJson(r.unit.equipment)},
        {"decision_rule", QJsonObject{{"acceptance", AcceptanceKey(r.acceptance)},
                                      {"coverage_factor", kCoverageFactor},
                                      {"reference_accuracy_percent", accuracy(rule.referencePercent)},
                                      {"voltmeter_accuracy_percent", accuracy(rule.voltmeterPercent)}}},
        {"ambient_temperature", Optional(r.unit.ambient)},
        {"ambient_humidity", Optional(r.unit.humidity)},
        {"plan", r.planName},
        {"plan_hash", PlanTextHash(r.planText)},
        {"plan_factory", IsFactoryPlan(r.planText)},
        {"plan_text", QString::fromUtf8(r.planText)},
        {"tool_version", r.toolVersion},
        {"started", IsoWithOffset(r.started)},
        {"finished", IsoWithOffset(r.finished)},
        {"line_setting", r.lineSetting},
        {"station", r.station},
        {"as_found", QJsonObject{{"configuration", config},
                                 {"points", PointsJson(r.asFound)},
                                 {"pass", Optional(r.asFoundPass)}}},
        {"as_left", QJsonObject{{"points", PointsJson(r.asLeft)}, {"pass", Optional(r.asLeftPass)}}},
        {"analog_outputs", analog},
        {"steps", steps},
        {"written", written},
        {"left_with", QJsonObject{{"gains", gains}, {"phase_compensation", phase}, {"analog_codes", codes}}},
        {"verdict", VerdictKey(r.verdict)},
        {"stopped_step", r.stoppedStep.isEmpty() ? QJsonValue() : QJsonValue(r.stoppedStep)},
        {"stop_reason", r.stopReason},
    };
    // A hands-free run's instruments; a manual run's record stays as it was.
    if (!r.instruments.isEmpty()) {
        QJsonArray instruments;
        for (const InstrumentIdentity& i : r.instruments)
            instruments.append(QJsonObject{{"role", i.role}, {"connection", i.connection}, {"identity", i.identity}});
        json.insert("instruments", instruments);
    }
    // Present only when switching the source off failed, so the key's mere existence signals the
    // problem.
    if (!r.sourceOffFailure.isEmpty())
        json.insert("source_off_failure", r.sourceOffFailure);
    // A unit of a pass of several names its position; one alone's record stays as it was.
    if (r.unit.position > 0)
        json.insert("position", r.unit.position);
    return json;
}

QString ReportTitle()
{
    return QStringLiteral("KV3370-5 校准证书");
}

// Builds the certificate top to bottom as one string: identity and rule, equipment, verdict,
// as-found errors, written data, as-left errors, analog outputs, uncertainty, steps, signatures.
// Sections with no data are either left out or say so in words. The h2 to h4 headings matter
// beyond looks, as ReportPdf finds them by heading level when it arranges the pages.
QString ReportHtml(const Record& r)
{
    const UnitInfo& u = r.unit;
    QString h = QStringLiteral("<html><body style='font-size:7pt'>");
    h += QStringLiteral("<h2>%1</h2>").arg(ReportTitle());
    h += QStringLiteral("<table cellpadding=1>");
    auto field = [&h](const QString& k, const QString& v) {
        h += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(Esc(k), Esc(v));
    };
    // Shows "-" for a condition that was not entered, so a blank is not mistaken for 0 °C or 0
    // %RH.
    auto optional = [](const std::optional<double>& v, const QString& unit) {
        return v ? QStringLiteral("%1 %2").arg(*v).arg(unit) : QStringLiteral("-");
    };
    field(QStringLiteral("证书编号"), r.certificate);
    field(QStringLiteral("被测设备"), QStringLiteral("KV3370-5 三相电力变送器，序列号 %1").arg(u.serial));
    if (u.position > 0)
        field(QStringLiteral("表位"), QString::number(u.position));
    field(QStringLiteral("操作员"), u.operatorName);
    field(QStringLiteral("工位"), u.bench);
    field(QStringLiteral("开始"), Stamp(r.started));
    field(QStringLiteral("结束"), Stamp(r.finished));
    field(QStringLiteral("软件版本"), r.toolVersion);
    field(QStringLiteral("标定计划"), PlanIdentityText(r.planName, r.planText));
    field(QStringLiteral("准确度等级"), QString::number(u.accuracyClass));
    field(QStringLiteral("额定值"), QStringLiteral("%1 V, %2 A").arg(u.ratedVoltage).arg(u.ratedCurrent));
    field(QStringLiteral("通讯"), QStringLiteral("%1, 地址 %2").arg(r.lineSetting).arg(r.station));
    for (const InstrumentIdentity& i : r.instruments)
        field(i.role, QStringLiteral("%1（%2）").arg(i.identity, i.connection));
    field(QStringLiteral("环境温度"), optional(u.ambient, QStringLiteral("°C")));
    field(QStringLiteral("环境湿度"), optional(u.humidity, QStringLiteral("%RH")));
    // Prints the rule that the results were judged by; it does no judging itself. With a limit of
    // 0.2 and U of 0.05 the guarded range is ±0.15, so an error of 0.17 is a failure under the
    // guard-band rule and a marked pass under the simple one.
    field(QStringLiteral("判定规则"),
          r.acceptance == Acceptance::GuardBand
              ? QStringLiteral("保护带判定：误差须在 ±(限值 − U) 以内；限值内而超出保护带的量判为不合格")
              : QStringLiteral("简单判定：误差须在 ±限值以内；限值内而超出保护带（±(限值 − U)）的量予以标明"));
    h += QStringLiteral("</table>");

    h += QStringLiteral("<h3>标准设备</h3>");
    // Without equipment there is no accuracy to derive an uncertainty from, and the certificate
    // says this outright instead of showing an empty table.
    if (u.equipment.isEmpty()) {
        h += QStringLiteral("<p>未选用标准设备，不确定度未评定。</p>");
    } else {
        h += QStringLiteral("<table border=1 cellspacing=0 cellpadding=1 width=100%><thead><tr><th>用途</th><th>名称</th>"
                            "<th>型号</th><th>编号</th><th>证书编号</th><th>有效期至</th><th>准确度±%</th></tr></thead>");
        for (const ReferenceEquipment& e : u.equipment)
            h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td align=right>%7</td></tr>")
                     .arg(RoleText(e.role), Esc(e.name), Esc(e.model), Esc(e.serial), Esc(e.certificate),
                          e.due.toString(Qt::ISODate))
                     .arg(e.accuracyPercent);
        h += QStringLiteral("</table>");
    }

    h += QStringLiteral("<h1>结论：%1</h1>").arg(VerdictText(r.verdict));
    // stoppedStep holds a key, not a title, so the step type is looked up to get the wording the
    // operator knows.
    if (!r.stoppedStep.isEmpty())
        h += QStringLiteral("<p><b>序列在“%1”停止：</b>%2</p>")
                 .arg(Esc(StepTitle(FindStepType(r.stoppedStep))),
                      Esc(r.stopReason));
    if (const QString partly = PartlyCalibratedText(r); !partly.isEmpty())
        h += QStringLiteral("<p><b>%1</b></p>").arg(Esc(partly));

    if (!r.asFoundConfig.isEmpty()) {
        h += QStringLiteral("<h3>来样配置</h3><p>");
        for (const auto& [name, value] : r.asFoundConfig)
            h += QStringLiteral("%1 = %2&nbsp;&nbsp; ").arg(Esc(name)).arg(value);
        h += QStringLiteral("</p>");
    }
    h += PointsHtml(QStringLiteral("来样误差"), r.asFound, u.ratedVoltage, u.ratedCurrent);

    const WrittenSummary sum = Summarise(r);
    h += QStringLiteral("<h3>写入的数据</h3><p>");
    if (!sum.gains.isEmpty()) {
        h += QStringLiteral("增益：");
        for (auto it = sum.gains.begin(); it != sum.gains.end(); ++it)
            h += QStringLiteral("%1=%2 ").arg(it.key()).arg(it.value());
        h += QStringLiteral("<br>");
    }
    if (!sum.phase.isEmpty()) {
        h += QStringLiteral("相位补偿：");
        for (auto it = sum.phase.begin(); it != sum.phase.end(); ++it)
            h += QStringLiteral("%1=%2 ").arg(it.key()).arg(it.value());
        h += QStringLiteral("<br>");
    }
    if (!sum.analog.isEmpty()) {
        h += QStringLiteral("模拟量输出码：");
        for (auto it = sum.analog.begin(); it != sum.analog.end(); ++it)
            h += QStringLiteral("通道%1=%2 ").arg(it.key()).arg(it.value());
    }
    // States "无" when nothing was written, so the section is not left blank and open to doubt.
    if (sum.gains.isEmpty() && sum.phase.isEmpty() && sum.analog.isEmpty())
        h += QStringLiteral("无");
    h += QStringLiteral("</p>");

    h += PointsHtml(QStringLiteral("标定后误差"), r.asLeft, u.ratedVoltage, u.ratedCurrent);
    if (!r.analog.isEmpty()) {
        h += QStringLiteral("<h3>模拟量输出</h3><table border=1 cellspacing=0 cellpadding=1 width=100%><thead>"
                            "<tr><th>通道</th><th>初始码</th><th>输出电压</th><th>校准码</th><th>期望值</th>"
                            "<th>验证电压</th><th>误差%</th><th>限值±%</th><th>不确定度U%（k=2）</th><th>结果</th></tr></thead>");
        // The expected voltage is the constant kAnalogTarget and the limit is the unit's accuracy
        // class, the same for each channel. A channel whose output was not verified shows "-" for
        // that voltage.
        for (const AnalogResult& a : r.analog)
            h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td>"
                                "<td>%8</td><td>%9</td>")
                     .arg(a.channel)
                     .arg(a.code)
                     .arg(Num(a.firstVoltage, 3))
                     .arg(a.correctedCode)
                     .arg(Num(kAnalogTarget, 3))
                     .arg(a.verifiedVoltage ? Num(*a.verifiedVoltage, 3) : QStringLiteral("-"))
                     .arg(Num(a.errorPercent, 3))
                     .arg(Num(u.accuracyClass, 3))
                     .arg(a.uncertaintyPercent ? Num(*a.uncertaintyPercent, 3) : QStringLiteral("-"))
                + QStringLiteral("<td>%1</td></tr>").arg(JudgementText(a.pass, a.guardBand));
        h += QStringLiteral("</table>");
    }
    // The factor 2 is fixed text here and in the table headings, while the JSON record writes
    // kCoverageFactor; a change to that constant has to be carried into these strings by hand. As
    // an example, a = 0.05 and r = 0.01 give 2·√(0.0289² + 0.0029²), about 0.058 %.
    h += QStringLiteral("<h3>测量不确定度</h3><p>扩展不确定度 U = k·√((a/√3)² + (r/√12)²)，k = 2，以额定值的 % 计："
                        "a 为标准设备的准确度（用于电量的为标准源或标准表中最大者，用于模拟量输出的为电压表），"
                        "r 为示值的分辨力（测量寄存器一个字为额定值的 0.01 %，模拟量输出一个码为其输出的 100/码 %）。</p>");
    h += QStringLiteral("<h3>步骤</h3><p>");
    for (const StepRecord& s : r.steps) {
        h += QStringLiteral("%1：%2").arg(Esc(StepTitle(s.kind)), StatusText(s.status));
        if (!s.failure.isEmpty())
            h += QStringLiteral("（%1）").arg(Esc(s.failure));
        h += QStringLiteral("；");
    }
    h += QStringLiteral("</p>");
    h += QStringLiteral("<h3>签字</h3><table cellpadding=6 width=100%><tr>"
                        "<td>标定员：%1</td><td>批准人（签字）：____________________</td>"
                        "<td>日期：____________</td></tr></table>")
             .arg(Esc(u.operatorName));
    h += QStringLiteral("</body></html>");
    return h;
}

namespace {

// Pushes to the next page every heading that the page would otherwise end with, until none
// does; each move can only push what follows further down.
void KeepHeadingsWithTheirText(QTextDocument& doc)
{
    // The document's page size has to be set before this runs, since page numbers below come from
    // dividing a position by this height.
    const qreal pageHeight = doc.pageSize().height();
    QAbstractTextDocumentLayout* layout = doc.documentLayout();
    // The page a block's first or last line stands on: a line that does not fit is moved
    // to the next page inside its block.
    auto pageOf = [&](const QTextBlock& b, bool first) {
        // A block's own top is not enough: with pages 1000 high, a block at 950 whose first line
        // was moved down to y 60 stands at 1010, which is page 1 counting from 0.
        const QTextLayout* l = b.layout();
        const qreal y = l->lineCount() == 0 ? 0 : l->lineAt(first ? 0 : l->lineCount() - 1).y();
        return int((layout->blockBoundingRect(b).top() + y) / pageHeight);
    };
    auto heading = [](const QTextBlock& b) { return b.isValid() && b.blockFormat().headingLevel() > 0; };
    // Merging changes just the page-break policy and leaves the heading's other block formatting
    // as it was.
    auto breakBefore = [](const QTextBlock& b, bool on) {
        QTextBlockFormat f;
        f.setPageBreakPolicy(on ? QTextFormat::PageBreak_AlwaysBefore : QTextFormat::PageBreak_Auto);
        QTextCursor(b).mergeBlockFormat(f);
    };
    // Headings in a row go together with the first line of the text under them.
    for (int moves = 0; moves < 200; ++moves) {
        layout->documentSize(); // lays the whole document out: a block is laid out lazily
        bool moved = false;
        for (QTextBlock b = doc.begin(); b.isValid() && !moved; b = b.next()) {
            // Work starts from the first heading of a row of headings; the later ones are handled
            // with it, as when a section's h3 is followed directly by a point's h4.
            if (!heading(b) || heading(b.previous()))
                continue;
            QTextBlock last = b;
            while (heading(last.next()))
                last = last.next();
            // The block after the headings may be a table's first cell, since blocks inside tables
            // are visited in document order too.
            const QTextBlock text = last.next();
            const bool starts = b.blockFormat().pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore;
            // Left alone are headings at the very end of the document, groups that already begin a
            // page, and groups whose text starts on the same page. Without the second test, a
            // heading whose text still falls on another page after the move would be picked again
            // each round.
            if (!text.isValid() || starts || pageOf(text, true) == pageOf(b, true))
                continue;
            breakBefore(b, true);
            // The break belongs to the first heading alone; one on an inner heading would tear the
            // group apart again.
            for (QTextBlock h = b.next(); h != text; h = h.next())
                breakBefore(h, false);
            moved = true;
        }
        if (!moved)
            return;
    }
}

} // namespace

// The inner scope is needed: painter and writer must be destroyed before the bytes are returned,
// because the PDF is completed when they finish. Declaring the painter last makes it the first to
// go, while its writer still exists.
QByteArray ReportPdf(const Record& r)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setResolution(300);
        writer.setPageMargins(QMarginsF(12, 8, 12, 8), QPageLayout::Millimeter);
        writer.setTitle(QStringLiteral("%1 %2 %3").arg(ReportTitle(), r.certificate, r.unit.serial));
        writer.setCreator(r.toolVersion);
        // Sizes are in device dots: at 300 dpi a millimetre is about 11.8, so the header takes
        // about 118 and the footer about 94. Height and width are read after page size, resolution
        // and margins are set, since they depend on them. A4 less its margins leaves 281 mm, of
        // which 263 mm is body.
        const qreal mm = writer.resolution() / 25.4;
        const qreal width = writer.width();
        const qreal header = 10 * mm, footer = 8 * mm;
        const qreal bodyHeight = writer.height() - header - footer;

        QTextDocument doc;
        // The layout has to know the writer before the HTML goes in, so that point sizes are
        // measured at the writer's resolution; with screen metrics the 7 pt text would come out
        // far too small.
        doc.documentLayout()->setPaintDevice(&writer);
        doc.setPageSize(QSizeF(width, bodyHeight));
        doc.setHtml(ReportHtml(r));
        KeepHeadingsWithTheirText(doc);

        QPainter painter(&writer);
        QFont small = painter.font();
        small.setPointSizeF(7);
        // Counted after the headings are moved, since an added break can create another page, and
        // the footer prints this total.
        const int pages = doc.pageCount();
        // The unit's identity above and the page's number below every page.
        const QString identity = QStringLiteral("%1　证书编号 %2　KV3370-5　序列号 %3")
                                     .arg(ReportTitle(), r.certificate, r.unit.serial);
        for (int i = 0; i < pages; ++i) {
            // The writer starts with a page already open, so asking for one before the first would
            // leave a blank sheet.
            if (i > 0)
                writer.newPage();
            painter.save();
            // The document is one long strip, and page i shows the part from i·bodyHeight to
            // (i+1)·bodyHeight. The shift brings the top of that part to just under the header: on
            // the second page, document position bodyHeight lands at y = header. The clip is set
            // after the shift, so it is in document coordinates and cuts off the neighbouring
            // pages.
            painter.translate(0, header - i * bodyHeight);
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.clip = QRectF(0, i * bodyHeight, width, bodyHeight);
            painter.setClipRect(ctx.clip);
            doc.documentLayout()->draw(&painter, ctx);
            // Shift and clip have to be undone before the identity line and page number are drawn,
            // as both lie outside the body area.
            painter.restore();
            painter.setFont(small);
            painter.drawText(QRectF(0, 0, width, header - 2 * mm), Qt::AlignLeft | Qt::AlignVCenter, identity);
            painter.drawLine(QPointF(0, header - 2 * mm), QPointF(width, header - 2 * mm));
            painter.drawText(QRectF(0, header + bodyHeight, width, footer), Qt::AlignRight | Qt::AlignVCenter,
                             QStringLiteral("第 %1 页 共 %2 页　page %1 of %2").arg(i + 1).arg(pages));
        }
    }
    return bytes;
}

// The column order here must match the nine fields CsvLine joins; nothing else ties the two
// together.
QString CsvHeader()
{
    return QStringLiteral("finished,serial,operator,class,verdict,as_found,as_left,stopped_step,record\n");
}

// Free text goes through CsvField because a comma in a name would shift the columns after it. Keys
// and numbers are joined as they are. The time is written without milliseconds, and the line
// carries its own newline, ready to be appended to the log.
QString CsvLine(const Record& r, const QString& recordFile)
{
    return QStringList{r.finished.toString(Qt::ISODate),
                       CsvField(r.unit.serial),
                       CsvField(r.unit.operatorName),
                       QString::number(r.unit.accuracyClass),
                       VerdictKey(r.verdict),
                       PassKey(r.asFoundPass),
                       PassKey(r.asLeftPass),
                       r.stoppedStep,
                       CsvField(recordFile)}
               .join(',')
        + '\n';
}

// Takes at most the first 64 characters, and an empty serial becomes "_", so the result is not
// empty. Letters of any script are kept. Different serials can give the same result: "A/1" and
// "A.1" both become "A_1", so a file name needs something more to be unique.
QString FileSafeSerial(const QString& serial)
{
    QString out;
    for (const QChar c : serial.left(64))
        out += (c.isLetterOrNumber() || c == '-' || c == '_') ? c : QChar('_');
    return out.isEmpty() ? QStringLiteral("_") : out;
}

} // namespace kv::station
