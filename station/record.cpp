#include "station/record.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextDocument>

#include "formlib/csv.h"

namespace kv::station {

namespace {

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

QJsonArray PointsJson(const QList<PointResult>& points)
{
    QJsonArray out;
    for (const PointResult& p : points) {
        QJsonArray rows;
        for (const QuantityRow& q : p.rows) {
            QJsonObject row{{"quantity", q.name},
                            {"unit", q.unit},
                            {"measured", q.measured},
                            {"expected", Optional(q.expected)},
                            {"rated", q.rated},
                            {"error_percent", q.judged() ? QJsonValue(q.errorPercent) : QJsonValue()},
                            {"judged", q.judged()},
                            {"pass", q.pass}};
            // Only a run with a reference meter has a setting beside what it expected.
            if (q.nominal)
                row.insert("nominal", *q.nominal);
            rows.append(row);
        }
        QJsonObject point{{"name", p.name},
                          {"source", SourceJson(p.source)},
                          {"pass", p.pass()},
                          {"failures", p.failures},
                          {"quantities", rows}};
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

WrittenSummary Summarise(const Record& r)
{
    WrittenSummary s;
    for (const StepRecord& step : r.steps)
        for (const Written& w : step.written) {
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

QString PointsHtml(const QString& title, const QList<PointResult>& points)
{
    if (points.isEmpty())
        return {};
    QString h = QStringLiteral("<h3>%1</h3><table border=1 cellspacing=0 cellpadding=0 width=100%><tr><th>量</th>")
                    .arg(Esc(title));
    for (const PointResult& p : points)
        h += QStringLiteral("<th colspan=3>%1 (%2)</th>").arg(Esc(p.name), PassText(p.pass()));
    h += QStringLiteral("</tr><tr><th></th>");
    for (int i = 0; i < points.size(); ++i)
        h += QStringLiteral("<th>测量值</th><th>误差%</th><th>结果</th>");
    h += QStringLiteral("</tr>");
    for (int row = 0; row < points.first().rows.size(); ++row) {
        const QuantityRow& first = points.first().rows[row];
        h += QStringLiteral("<tr><td>%1 %2</td>").arg(Esc(first.name), Esc(first.unit));
        for (const PointResult& p : points) {
            const QuantityRow& q = p.rows[row];
            h += QStringLiteral("<td align=right>%1</td>").arg(Num(q.measured));
            if (q.judged())
                h += QStringLiteral("<td align=right>%1</td><td>%2</td>")
                         .arg(Num(q.errorPercent, 3),
                              q.pass ? QStringLiteral("合格") : QStringLiteral("<b>不合格</b>"));
            else
                h += QStringLiteral("<td>-</td><td>不判定</td>");
        }
        h += QStringLiteral("</tr>");
    }
    return h + QStringLiteral("</table>");
}

QString PassKey(const std::optional<bool>& v)
{
    return v ? (*v ? QStringLiteral("pass") : QStringLiteral("fail")) : QString();
}

} // namespace

QString Fixed(double v, int decimals)
{
    // No "-0.000" for an error that rounds to nothing.
    const QString t = QString::number(v, 'f', decimals);
    return t.startsWith('-') && t.count('0') == t.size() - 2 ? t.mid(1) : t;
}

QString VerdictKey(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return QStringLiteral("pass");
    case Verdict::Fail: return QStringLiteral("fail");
    case Verdict::Incomplete: return QStringLiteral("incomplete");
    case Verdict::Unverified: return QStringLiteral("unverified");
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
    }
    return {};
}

QJsonObject RecordJson(const Record& r)
{
    QJsonArray steps, written, config, analog;
    for (const StepRecord& s : r.steps) {
        steps.append(QJsonObject{{"step", StepKey(s.kind)},
                                 {"title", StepTitle(s.kind)},
                                 {"status", StatusKey(s.status)},
                                 {"started", s.started.toString(Qt::ISODateWithMs)},
                                 {"finished", s.finished.toString(Qt::ISODateWithMs)},
                                 {"failure", s.failure},
                                 {"lines", QJsonArray::fromStringList(s.lines)},
                                 {"written", WrittenJson(s.written)}});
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
                                  {"error_percent", a.errorPercent},
                                  {"pass", a.pass}});
    const WrittenSummary sum = Summarise(r);
    QJsonObject gains, phase, codes;
    for (auto it = sum.gains.begin(); it != sum.gains.end(); ++it)
        gains.insert(QString::number(it.key()), it.value());
    for (auto it = sum.phase.begin(); it != sum.phase.end(); ++it)
        phase.insert(QString::number(it.key()), it.value());
    for (auto it = sum.analog.begin(); it != sum.analog.end(); ++it)
        codes.insert(QString::number(it.key()), it.value());
    QJsonObject json{
        {"schema", kRecordSchema},
        {"serial", r.unit.serial},
        {"operator", r.unit.operatorName},
        {"accuracy_class", r.unit.accuracyClass},
        {"rated_voltage", r.unit.ratedVoltage},
        {"rated_current", r.unit.ratedCurrent},
        {"equipment", r.unit.equipment},
        {"ambient_temperature", Optional(r.unit.ambient)},
        {"plan", r.planName},
        {"tool_version", r.toolVersion},
        {"started", r.started.toString(Qt::ISODateWithMs)},
        {"finished", r.finished.toString(Qt::ISODateWithMs)},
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
    if (!r.sourceOffFailure.isEmpty())
        json.insert("source_off_failure", r.sourceOffFailure);
    // A unit of a pass of several names its position; one alone's record stays as it was.
    if (r.unit.position > 0)
        json.insert("position", r.unit.position);
    return json;
}

QString ReportHtml(const Record& r)
{
    const UnitInfo& u = r.unit;
    QString h = QStringLiteral("<html><body style='font-size:7pt'>");
    h += QStringLiteral("<h2>KV3370-5 标定记录</h2>");
    h += QStringLiteral("<table cellpadding=1>");
    auto field = [&h](const QString& k, const QString& v) {
        h += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(Esc(k), Esc(v));
    };
    field(QStringLiteral("序列号"), u.serial);
    if (u.position > 0)
        field(QStringLiteral("工位"), QString::number(u.position));
    field(QStringLiteral("操作员"), u.operatorName);
    field(QStringLiteral("开始"), r.started.toString("yyyy-MM-dd HH:mm:ss"));
    field(QStringLiteral("结束"), r.finished.toString("yyyy-MM-dd HH:mm:ss"));
    field(QStringLiteral("软件版本"), r.toolVersion);
    field(QStringLiteral("标定计划"), r.planName);
    field(QStringLiteral("准确度等级"), QString::number(u.accuracyClass));
    field(QStringLiteral("额定值"), QStringLiteral("%1 V, %2 A").arg(u.ratedVoltage).arg(u.ratedCurrent));
    field(QStringLiteral("通讯"), QStringLiteral("%1, 地址 %2").arg(r.lineSetting).arg(r.station));
    field(QStringLiteral("标准设备"), u.equipment);
    for (const InstrumentIdentity& i : r.instruments)
        field(i.role, QStringLiteral("%1（%2）").arg(i.identity, i.connection));
    field(QStringLiteral("环境温度"), u.ambient ? QStringLiteral("%1 °C").arg(*u.ambient) : QStringLiteral("-"));
    h += QStringLiteral("</table>");

    h += QStringLiteral("<h1>结论：%1</h1>").arg(VerdictText(r.verdict));
    if (!r.stoppedStep.isEmpty())
        h += QStringLiteral("<p><b>序列在“%1”停止：</b>%2</p>")
                 .arg(Esc(StepTitle(FindStepType(r.stoppedStep))),
                      Esc(r.stopReason));

    if (!r.asFoundConfig.isEmpty()) {
        h += QStringLiteral("<h3>来样配置</h3><p>");
        for (const auto& [name, value] : r.asFoundConfig)
            h += QStringLiteral("%1 = %2&nbsp;&nbsp; ").arg(Esc(name)).arg(value);
        h += QStringLiteral("</p>");
    }
    h += PointsHtml(QStringLiteral("来样误差"), r.asFound);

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
    if (sum.gains.isEmpty() && sum.phase.isEmpty() && sum.analog.isEmpty())
        h += QStringLiteral("无");
    h += QStringLiteral("</p>");

    h += PointsHtml(QStringLiteral("标定后误差"), r.asLeft);
    if (!r.analog.isEmpty()) {
        h += QStringLiteral("<h3>模拟量输出</h3><table border=1 cellspacing=0 cellpadding=2>"
                            "<tr><th>通道</th><th>初始码</th><th>输出电压</th><th>校准码</th>"
                            "<th>验证电压</th><th>误差%</th><th>结果</th></tr>");
        for (const AnalogResult& a : r.analog)
            h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>")
                     .arg(a.channel)
                     .arg(a.code)
                     .arg(Num(a.firstVoltage, 3))
                     .arg(a.correctedCode)
                     .arg(a.verifiedVoltage ? Num(*a.verifiedVoltage, 3) : QStringLiteral("-"))
                     .arg(Num(a.errorPercent, 3))
                     .arg(PassText(a.pass));
        h += QStringLiteral("</table>");
    }
    h += QStringLiteral("<h3>步骤</h3><p>");
    for (const StepRecord& s : r.steps) {
        h += QStringLiteral("%1：%2").arg(Esc(StepTitle(s.kind)), StatusText(s.status));
        if (!s.failure.isEmpty())
            h += QStringLiteral("（%1）").arg(Esc(s.failure));
        h += QStringLiteral("；");
    }
    h += QStringLiteral("</p></body></html>");
    return h;
}

QByteArray ReportPdf(const Record& r)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(12, 10, 12, 10), QPageLayout::Millimeter);
        writer.setTitle(QStringLiteral("KV3370-5 标定记录 %1").arg(r.unit.serial));
        writer.setCreator(r.toolVersion);
        QTextDocument doc;
        doc.setHtml(ReportHtml(r));
        doc.print(&writer);
    }
    return bytes;
}

QString CsvHeader()
{
    return QStringLiteral("finished,serial,operator,class,verdict,as_found,as_left,stopped_step,record\n");
}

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

QString FileSafeSerial(const QString& serial)
{
    QString out;
    for (const QChar c : serial.left(64))
        out += (c.isLetterOrNumber() || c == '-' || c == '_') ? c : QChar('_');
    return out.isEmpty() ? QStringLiteral("_") : out;
}

} // namespace kv::station
