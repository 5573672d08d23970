/*
 * Turns a bench's JSON text into a checked Bench, or into one message naming the line of the first
 * mistake. LoadBenchFile hands the file's bytes to ParseBench, which checks the syntax and then
 * lets ReadBench walk the sections with a Reader. The Reader fills the caller's structures as it
 * goes and stops at the first failure, so a Bench is handed out only after the whole walk
 * succeeds. The command templates it holds are completed by FillTemplate when a command is sent.
 */
#include "instruments/bench_file.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include "instruments/json_reader.h"
#include "instruments/json_text.h"

namespace kv::instruments {

namespace {

// A command the bench may give, its default and the placeholder it must hold.
struct DefaultCommand {
    const char* key;
    const char* fallback;
    const char* needs; // "{value}", "{phase}", both ("{phase}{value}") or ""
};

// ScpiClient::setFrom cuts the ending _phase off a key to find its limit, so voltage_phase is held
// to the voltage range. The base names here must therefore stay equal to those in kSourceLimits.
constexpr DefaultCommand kSourceCommands[] = {
    {"voltage", "SOUR:VOLT {value}", "{value}"},
    {"voltage_phase", "SOUR:VOLT{phase} {value}", "{phase}{value}"},
    {"current", "SOUR:CURR {value}", "{value}"},
    {"current_phase", "SOUR:CURR{phase} {value}", "{phase}{value}"},
    {"power_factor", "SOUR:PF {value}", "{value}"},
    {"power_factor_phase", "SOUR:PF{phase} {value}", "{phase}{value}"},
    {"phase_angle", "SOUR:PHAS {value}", "{value}"},
    {"phase_angle_phase", "SOUR:PHAS{phase} {value}", "{phase}{value}"},
    {"output_on", "OUTP ON", ""},
    {"output_off", "OUTP OFF", ""},
};
constexpr DefaultCommand kVoltmeterCommands[] = {
    {"read", "MEAS:VOLT:DC?", ""},
    {"switch", "ROUT:CLOS (@{output})", "{output}"},
};
constexpr DefaultCommand kReferenceCommands[] = {
    {"voltage", "MEAS:VOLT? (@{phase})", "{phase}"},
    {"current", "MEAS:CURR? (@{phase})", "{phase}"},
    {"active_power", "MEAS:POW? (@{phase})", "{phase}"},
    {"reactive_power", "MEAS:POW:REAC? (@{phase})", "{phase}"},
};
constexpr DefaultCommand kResetCommands[] = {
    {"off", "OUTP OFF", ""},
    {"on", "OUTP ON", ""},
};

struct DefaultLimit {
    const char* key;
    Range fallback;
};
constexpr DefaultLimit kSourceLimits[] = {
    {"voltage", {0, 300}},
    {"current", {0, 20}},
    {"power_factor", {-1, 1}},
    {"phase_angle", {-180, 180}},
};

// The keys a table of defaults allows.
template <typename Row, size_t N>
QSet<QString> KeysOf(const Row (&rows)[N])
{
    QSet<QString> keys;
    for (const Row& r : rows)
        keys << QLatin1String(r.key);
    return keys;
}

// Reads a bench file field by field; the first mistake is kept with the path of its value.
class Reader : public JsonReader {
public:
    // A missing key fails too, because value() then yields an undefined value that is no object.
    // Callers test contains() first where the section is optional.
    bool member(const QJsonObject& o, const QString& path, const QString& key, QJsonObject& out)
    {
        if (!o.value(key).isObject())
            return fail(join(path, key), QStringLiteral("\"%1\" 须是对象 {...}").arg(key));
        out = o.value(key).toObject();
        return true;
    }
    // Tries the TCP form first, then the serial form, and sets only the fields of the form that
    // matched. An omitted port keeps the 5025 of Connection.
    bool connection(const QJsonObject& o, const QString& path, Connection& c)
    {
        if (!o.contains("connection"))
            return fail(path, QStringLiteral("缺少字段 \"connection\""));
        QString text;
        if (!this->text(o, path, "connection", text))
            return false;
        const QString at = join(path, "connection");
        static const QRegularExpression tcp(
            QStringLiteral("^tcp://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?)(?::([0-9]{1,5}))?$"));
        static const QRegularExpression serial(QStringLiteral("^serial:(/[^\\s]+)$"));
        if (const auto m = tcp.match(text); m.hasMatch()) {
            c.kind = Connection::Kind::Tcp;
            c.host = m.captured(1);
            if (c.host.startsWith('['))
                c.host = c.host.mid(1, c.host.size() - 2);
            if (m.hasCaptured(2)) {
                // At most five digits matched, so toInt cannot overflow, but 0 and 65536 to 99999
                // have to be refused before the cast to quint16 would wrap them.
                const int port = m.captured(2).toInt();
                if (port < 1 || port > 65535)
                    return fail(at, QStringLiteral("端口须在 1 到 65535 之间"));
                c.port = quint16(port);
            }
            if (o.contains("line"))
                return fail(join(path, "line"), QStringLiteral("\"line\" 只用于串口连接"));
            return true;
        }
        if (const auto m = serial.match(text); m.hasMatch()) {
            c.kind = Connection::Kind::Serial;
            c.device = m.captured(1);
            return line(o, path, c.line);
        }
        return fail(at, QStringLiteral("\"connection\" 须是 tcp://主机:端口 或 serial:/dev/设备"));
    }
    // A missing "line" is accepted and leaves the 9600 8N1 that LineSetting starts with. l is
    // written only after the whole text has passed.
    bool line(const QJsonObject& o, const QString& path, LineSetting& l)
    {
        QString text;
        if (!o.contains("line"))
            return true;
        if (!this->text(o, path, "line", text))
            return false;
        static const QRegularExpression form(QStringLiteral("^([0-9]{3,7}) ([5-8])([NOE])([12])$"));
        const auto m = form.match(text);
        if (!m.hasMatch() || m.captured(1).toInt() < 300 || m.captured(1).toInt() > 1000000)
            return fail(join(path, "line"),
                        QStringLiteral("\"line\" 须形如 \"9600 8N1\"（波特率 300 到 1000000，数据位、校验 N/O/E、停止位）"));
        // "19200 7E2" gives 19200 baud, 7 data bits, even parity and 2 stop bits.
        l.baud = m.captured(1).toInt();
        l.dataBits = m.captured(2).toInt();
        l.parity = m.captured(3).at(0).toLatin1();
        l.stopBits = m.captured(4).toInt();
        return true;
    }
    // A template goes to the instrument as it is: one line of printable ASCII, holding the
    // placeholders its command needs and no others.
    bool command(const QString& path, const QString& key, const QString& tmpl, const char* needs)
    {
        static const QRegularExpression printable(QStringLiteral("^[\\x20-\\x7e]+$"));
        static const QRegularExpression placeholder(QStringLiteral("\\{[^}]*\\}"));
        const QString at = join(path, key);
        if (!printable.match(tmpl).hasMatch() || tmpl.trimmed().isEmpty())
            return fail(at, QStringLiteral("\"%1\" 须是一行可打印的 ASCII 文本").arg(key));
        // need is the plain run of the required placeholders, so a substring test decides: with
        // "{phase}{value}" both of these pass and {output} is refused. With an empty need no
        // placeholder passes.
        const QString need = QLatin1String(needs);
        for (auto it = placeholder.globalMatch(tmpl); it.hasNext();) {
            const QString p = it.next().captured();
            if (!need.contains(p))
                return fail(at, QStringLiteral("\"%1\" 中不能有 %2").arg(key, p));
        }
        // The other direction: a template that lost its placeholder would send the same text
        // whatever the value or phase.
        for (const QString& p : {QStringLiteral("{value}"), QStringLiteral("{phase}"), QStringLiteral("{output}")})
            if (need.contains(p) && !tmpl.contains(p))
                return fail(at, QStringLiteral("\"%1\" 须含 %2").arg(key, p));
        return true;
    }

    // Puts the defaults into in, then what the object gives. extraKeys names the fields the caller
    // reads itself, such as "limits"; without them keys() would refuse those as unknown. After a
    // failure in may be half filled and must be dropped.
    template <size_t N>
    bool instrument(const QJsonObject& o, const QString& path, const QString& role,
                    const DefaultCommand (&defaults)[N], const QSet<QString>& extraKeys, Instrument& in)
    {
        in.role = role;
        in.identify = QStringLiteral("*IDN?");
        in.errorQuery = QStringLiteral("SYST:ERR?");
        QSet<QString> allowed{"connection", "line", "timeout_ms", "identify", "error_query", "commands"};
        allowed += extraKeys;
        double timeout = in.timeoutMs;
        // Order counts: the chain stops at the first failure, and the two queries are checked as
        // templates only after they have been read. Their empty need bars placeholders, since
        // nothing fills them in later.
        if (!keys(o, path, allowed) || !connection(o, path, in.connection)
            || !number(o, path, "timeout_ms", 10, 60000, timeout) || !text(o, path, "identify", in.identify)
            || !text(o, path, "error_query", in.errorQuery)
            || !command(path, "identify", in.identify, "") || !command(path, "error_query", in.errorQuery, ""))
            return false;
        in.timeoutMs = int(timeout);
        QJsonObject given;
        const QString cp = join(path, "commands");
        if (o.contains("commands") && !member(o, path, "commands", given))
            return false;
        if (!keys(given, cp, KeysOf(defaults)))
            return false;
        for (const DefaultCommand& s : defaults) {
            QString tmpl = QLatin1String(s.fallback);
            if (!text(given, cp, QLatin1String(s.key), tmpl) || !command(cp, QLatin1String(s.key), tmpl, s.needs))
                return false;
            // Each row is stored, given or not, so a lookup by a key of the table finds a
            // template.
            in.commands.insert(QLatin1String(s.key), tmpl);
        }
        return true;
    }

    // Only the source is read through here. The limits of the other instruments stay empty, and
    // ScpiClient::setFrom then sends their values without a range check.
    bool limits(const QJsonObject& o, const QString& path, Instrument& in)
    {
        QJsonObject given;
        const QString lp = join(path, "limits");
        if (o.contains("limits") && !member(o, path, "limits", given))
            return false;
        if (!keys(given, lp, KeysOf(kSourceLimits)))
            return false;
        for (const DefaultLimit& s : kSourceLimits) {
            Range r = s.fallback;
            const QString key = QLatin1String(s.key);
            if (given.contains(key)) {
                // toArray() gives an empty array for any other type, so the size test has to come
                // before a[0] and a[1] are read. Equal bounds pass: [5, 5] admits only 5.
                const QJsonArray a = given.value(key).toArray();
                if (!given.value(key).isArray() || a.size() != 2 || !a[0].isDouble() || !a[1].isDouble()
                    || a[0].toDouble() > a[1].toDouble())
                    return fail(join(lp, key), QStringLiteral("\"%1\" 须是 [下限, 上限]").arg(key));
                r = {a[0].toDouble(), a[1].toDouble()};
            }
            in.limits.insert(key, r);
        }
        return true;
    }
};

bool ReadPositions(Reader& r, const QJsonValue& v, QList<PositionPort>& out)
{
    const QJsonArray list = v.toArray();
    if (!v.isArray() || list.isEmpty() || list.size() > kMaxPositions)
        return r.fail(QStringLiteral("positions"),
                      QStringLiteral("\"positions\" 须是 1 到 %1 个表位的列表 [...]").arg(kMaxPositions));
    for (int k = 0; k < list.size(); ++k) {
        // Counted from 0, as JsonLocator counts array elements; otherwise a mistake would be
        // reported at the line of a neighbour.
        const QString path = QStringLiteral("positions/%1").arg(k);
        if (!list[k].isObject())
            return r.fail(path, QStringLiteral("表位须是对象 {...}"));
        const QJsonObject o = list[k].toObject();
        PositionPort p;
        if (!r.keys(o, path, {"port", "address"}))
            return false;
        if (!o.contains("port"))
            return r.fail(path, QStringLiteral("缺少字段 \"port\""));
        if (!r.text(o, path, "port", p.port))
            return false;
        if (const QString problem = PositionPortProblem(p.port); !problem.isEmpty())
            return r.fail(Reader::join(path, "port"), problem);
        for (const PositionPort& before : out)
            if (before.port == p.port)
                return r.fail(Reader::join(path, "port"), QStringLiteral("端口 %1 已用于另一表位").arg(p.port));
        const QJsonValue a = o.value("address");
        if (a.isString() && a.toString() == "search")
            p.address.reset();
        else if (o.contains("address")) {
            // The cast to int drops the fraction, so 12.5 differs from 12 and is refused, while
            // 12.0 passes.
            if (!a.isDouble() || a.toDouble() != int(a.toDouble()))
                return r.fail(Reader::join(path, "address"), QStringLiteral("\"address\" 须是站地址（整数）或 \"search\""));
            if (const QString problem = PositionAddressProblem(int(a.toDouble())); !problem.isEmpty())
                return r.fail(Reader::join(path, "address"), problem);
            p.address = int(a.toDouble());
        }
        out << p;
    }
    return true;
}

// Checks the top-level keys before the sections, so that a misspelt section is reported as unknown
// rather than as missing. Of several mistakes, the order of reading decides which is reported.
bool ReadBench(Reader& r, const QJsonDocument& doc, Bench& bench)
{
    if (!doc.isObject())
        return r.fail(QString(), QStringLiteral("测试台文件须是一个 JSON 对象 {...}"));
    const QJsonObject top = doc.object();
    QJsonObject o;
    if (!r.keys(top, QString(), {"bench", "source", "voltmeter", "reference_meter", "reset", "positions"})
        || !r.text(top, QString(), "bench", bench.name))
        return false;
    for (const char* required : {"source", "voltmeter"})
        if (!top.contains(QLatin1String(required)))
            return r.fail(QString(), QStringLiteral("缺少字段 \"%1\"").arg(QLatin1String(required)));
    QString setBy = QStringLiteral("power_factor"), inductive = QStringLiteral("positive");
    if (!r.member(top, QString(), "source", o)
        || !r.instrument(o, "source", QStringLiteral("标准源"), kSourceCommands,
                         {"limits", "set_by", "inductive_angle"}, bench.source)
        || !r.limits(o, "source", bench.source) || !r.text(o, "source", "set_by", setBy)
        || !r.text(o, "source", "inductive_angle", inductive))
        return false;
    if (setBy != "power_factor" && setBy != "phase_angle")
        return r.fail(QStringLiteral("source/set_by"), QStringLiteral("\"set_by\" 须是 \"power_factor\" 或 \"phase_angle\""));
    if (inductive != "positive" && inductive != "negative")
        return r.fail(QStringLiteral("source/inductive_angle"),
                      QStringLiteral("\"inductive_angle\" 须是 \"positive\" 或 \"negative\""));
    // Tested by presence and not by value, since "positive" is also the default. An inductiveSign
    // of -1 therefore occurs only together with PhaseAngle.
    if (o.contains("inductive_angle") && setBy != "phase_angle")
        return r.fail(QStringLiteral("source/inductive_angle"),
                      QStringLiteral("\"inductive_angle\" 只用于 \"set_by\": \"phase_angle\""));
    bench.setBy = setBy == "phase_angle" ? SourceAngle::PhaseAngle : SourceAngle::PowerFactor;
    bench.inductiveSign = inductive == "negative" ? -1 : +1;

    if (!r.member(top, QString(), "voltmeter", o))
        return false;
    QString wiring = QStringLiteral("one");
    // Read ahead of the rest because the wiring decides which other keys may appear.
    if (!r.text(o, "voltmeter", "wiring", wiring))
        return false;
    if (wiring == "per_output") {
        bench.wiring = VoltmeterWiring::PerOutput;
        // With two meters, connection and commands belong to each entry of "outputs"; given beside
        // "wiring" they are unknown keys.
        if (!r.keys(o, "voltmeter", {"wiring", "outputs"}))
            return false;
        const QJsonArray outputs = o.value("outputs").toArray();
        if (!o.value("outputs").isArray() || outputs.size() != 2)
            return r.fail(o.contains("outputs") ? QStringLiteral("voltmeter/outputs") : QStringLiteral("voltmeter"),
                          QStringLiteral("\"outputs\" 须是两个电压表的列表 [...]（输出1、输出2）"));
        for (int i = 0; i < 2; ++i) {
            const QString path = QStringLiteral("voltmeter/outputs/%1").arg(i);
            if (!outputs[i].isObject())
                return r.fail(path, QStringLiteral("电压表须是对象 {...}"));
            Instrument meter;
            if (!r.instrument(outputs[i].toObject(), path, QStringLiteral("电压表%1").arg(i + 1),
                              kVoltmeterCommands, {}, meter))
                return false;
            bench.voltmeters << meter;
        }
    } else if (wiring == "one" || wiring == "switched") {
        bench.wiring = wiring == "one" ? VoltmeterWiring::One : VoltmeterWiring::Switched;
        Instrument meter;
        if (!r.instrument(o, "voltmeter", QStringLiteral("电压表"), kVoltmeterCommands, {"wiring"}, meter))
            return false;
        bench.voltmeters << meter;
    } else {
        return r.fail(QStringLiteral("voltmeter/wiring"),
                      QStringLiteral("\"wiring\" 须是 \"one\"、\"switched\" 或 \"per_output\""));
    }

    if (top.contains("reference_meter")) {
        Instrument meter;
        if (!r.member(top, QString(), "reference_meter", o)
            || !r.instrument(o, "reference_meter", QStringLiteral("标准表"), kReferenceCommands, {}, meter))
            return false;
        bench.referenceMeter = meter;
    }
    if (top.contains("reset")) {
        Instrument relay;
        if (!r.member(top, QString(), "reset", o)
            || !r.instrument(o, "reset", QStringLiteral("复位继电器"), kResetCommands, {"off_s", "on_s"}, relay)
            || !r.number(o, "reset", "off_s", 0.1, 60, bench.resetOffSeconds)
            || !r.number(o, "reset", "on_s", 0, 60, bench.resetOnSeconds))
            return false;
        bench.reset = relay;
    }
    // An absent list is a success and leaves positions empty. ReadPositions refuses an empty list
    // in the file, so after a good parse empty means absent.
    return !top.contains("positions") || ReadPositions(r, top.value("positions"), bench.positions);
}

} // namespace

QString PositionPortProblem(const QString& port)
{
    // COM1 to COM999 match; COM0 and COM07 do not, since the first digit must be 1 to 9.
    static const QRegularExpression com(QStringLiteral("^COM[1-9][0-9]{0,2}$"));
    static const QRegularExpression path(QStringLiteral("^/[^\\s]+$"));
    if (com.match(port).hasMatch() || path.match(port).hasMatch())
        return {};
    return QStringLiteral("端口 \"%1\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）").arg(port);
}

QString PositionAddressProblem(int address)
{
    return address >= 1 && address <= 255 ? QString() : QStringLiteral("站地址须在 1 到 255 之间");
}

BenchParse ParseBench(const QByteArray& json)
{
    BenchParse out;
    const JsonText text = ParseJsonText(json);
    if (!text.error.isEmpty()) {
        out.line = text.line;
        out.error = text.error;
        return out;
    }
    Reader r;
    Bench bench;
    if (!ReadBench(r, text.doc, bench)) {
        // Each false from ReadBench has gone through fail(), so error is set here. The line is
        // found by scanning the same json again.
        out.error = MistakeWithLine(json, *r.error, out.line);
        return out;
    }
    out.bench = bench;
    return out;
}

BenchParse LoadBenchFile(const QString& path)
{
    BenchParse out;
    const SmallFile file = ReadSmallRegularFile(path, kMaxBenchBytes);
    if (!file.error.isEmpty()) {
        // Both texts go into one arg() call, so a "%2" inside the path is not taken for a
        // placeholder.
        out.error = QStringLiteral("无法读取测试台文件 %1：%2").arg(path, file.error);
        return out;
    }
    out = ParseBench(file.text);
    if (!out.bench)
        out.error = QStringLiteral("测试台文件 %1 %2").arg(path, out.error);
    return out;
}

// A power factor of 0.5 gives 60 degrees, or -60 with a sign of -1; 1 gives 0, and negative
// factors lie between 90 and 180 before the sign. The clamp keeps a factor that rounding pushed
// just past 1 from making acos return NaN.
double PhaseAngleFor(double powerFactor, int inductiveSign)
{
    return inductiveSign * std::acos(std::clamp(powerFactor, -1.0, 1.0)) * 180 / std::numbers::pi;
}

// Without a value, {value} stays in the text. Twelve significant digits hide the binary tail, so
// 0.1 + 0.2 is written as 0.3. Phase and output are filled in even when left at 0, so callers must
// set the one their template uses.
QString FillTemplate(const QString& tmpl, const TemplateArgs& args)
{
    QString s = tmpl;
    if (args.value)
        s.replace(QLatin1String("{value}"), QString::number(*args.value, 'g', 12));
    s.replace(QLatin1String("{phase}"), QString::number(args.phase));
    s.replace(QLatin1String("{output}"), QString::number(args.output));
    return s;
}

} // namespace kv::instruments
