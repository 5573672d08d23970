/*
 * Feeds bench descriptions in JSON to ParseBench, or to LoadBenchFile when they come from disk,
 * and checks the BenchParse that comes back. A good description must give a bench in which omitted
 * fields hold their defaults; a bad one must give no bench, but the line and the reason. The
 * expected messages are compared as text, so rewording one in the parser breaks its row here. The
 * last tests take PhaseAngleFor and FillTemplate alone, which turn numbers and a command template
 * into the text to send.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "instruments/bench_file.h"

using namespace kv::instruments;

namespace {

// The smallest bench: every field not given takes its default.
const char* kSmallest = R"({
  "source": { "connection": "tcp://10.0.0.7" },
  "voltmeter": { "connection": "serial:/dev/ttyUSB1" }
})";

} // namespace

// The defaults are pinned as literal values, so changing one in the parser means changing it here
// too. Only the two connections are given, which makes everything else checked below a default or
// derived from the connection text.
TEST(BenchFile, DefaultsFilledWhereTheFileIsSilent)
{
    const BenchParse p = ParseBench(kSmallest);
    // ASSERT rather than EXPECT: the next line dereferences the bench, so the test must stop here
    // if parsing failed, with the parser's message as the explanation.
    ASSERT_TRUE(p.bench) << p.error.toStdString();
    const Bench& b = *p.bench;
    EXPECT_EQ(b.source.connection.kind, Connection::Kind::Tcp);
    EXPECT_EQ(b.source.connection.host, "10.0.0.7");
    // The connection names no port, so 5025 is filled in; the next test gives 6000 and must get
    // that instead.
    EXPECT_EQ(b.source.connection.port, 5025);
    EXPECT_EQ(b.source.identify, "*IDN?");
    EXPECT_EQ(b.source.errorQuery, "SYST:ERR?");
    EXPECT_EQ(b.source.timeoutMs, 2000);
    EXPECT_EQ(b.source.commands.value("output_off"), "OUTP OFF");
    EXPECT_EQ(b.source.limits.value("voltage").hi, 300);
    EXPECT_EQ(b.wiring, VoltmeterWiring::One);
    // Must stop the test on a wrong count, since element 0 is indexed next.
    ASSERT_EQ(b.voltmeters.size(), 1);
    const Instrument& v = b.voltmeters[0];
    EXPECT_EQ(v.connection.kind, Connection::Kind::Serial);
    EXPECT_EQ(v.connection.device, "/dev/ttyUSB1");
    // A serial connection without "line" still gets complete line settings, here 9600 baud and no
    // parity.
    EXPECT_EQ(v.connection.line.baud, 9600);
    EXPECT_EQ(v.connection.line.parity, 'N');
    EXPECT_EQ(v.commands.value("read"), "MEAS:VOLT:DC?");
    // An absent optional section stays empty; it is not replaced by an instrument made of
    // defaults.
    EXPECT_FALSE(b.referenceMeter);
    EXPECT_FALSE(b.reset);
    EXPECT_EQ(b.setBy, SourceAngle::PowerFactor);
    EXPECT_EQ(b.resetOnSeconds, 2.0) << "a unit's start after its supply is switched on";
}

TEST(BenchFile, EveryInstrumentAndItsOwnSettings)
{
    // Nearly every setting differs from its default, so a field that the parser read but dropped
    // would show up as the default value below.
    const BenchParse p = ParseBench(R"({
      "bench": "线2",
      "source": { "connection": "tcp://[::1]:6000", "timeout_ms": 500, "error_query": "SYST:ERR:NEXT?",
                  "set_by": "phase_angle", "inductive_angle": "negative",
                  "commands": { "voltage_phase": "U{phase} {value}" },
                  "limits": { "current": [0, 5] } },
      "voltmeter": { "wiring": "per_output", "outputs": [
        { "connection": "serial:/dev/ttyS1", "line": "19200 7E2" },
        { "connection": "tcp://dmm-2.lab:5025", "commands": { "read": "READ?" } } ] },
      "reference_meter": { "connection": "tcp://127.0.0.1:5027", "identify": "ID?" },
      "reset": { "connection": "tcp://127.0.0.1:5028", "off_s": 2.5, "on_s": 0, "commands": { "off": "OUT0" } }
    })");
    ASSERT_TRUE(p.bench) << p.error.toStdString();
    const Bench& b = *p.bench;
    EXPECT_EQ(b.name, "线2");
    // The brackets only separate the IPv6 address from the port: "[::1]:6000" must give host "::1"
    // and port 6000, although the address itself contains colons.
    EXPECT_EQ(b.source.connection.host, "::1");
    EXPECT_EQ(b.source.connection.port, 6000);
    EXPECT_EQ(b.source.timeoutMs, 500);
    EXPECT_EQ(b.source.errorQuery, "SYST:ERR:NEXT?");
    EXPECT_EQ(b.source.commands.value("voltage_phase"), "U{phase} {value}");
    // Overriding works per command: the file replaces "voltage_phase" only, and "voltage" keeps
    // its default. The limits behave alike below, where "current" becomes 5 and "voltage" stays at
    // 300.
    EXPECT_EQ(b.source.commands.value("voltage"), "SOUR:VOLT {value}");
    EXPECT_EQ(b.source.limits.value("current").hi, 5);
    EXPECT_EQ(b.source.limits.value("voltage").hi, 300);
    EXPECT_EQ(b.wiring, VoltmeterWiring::PerOutput);
    ASSERT_EQ(b.voltmeters.size(), 2);
    // "19200 7E2" is taken apart into 19200 baud, 7 data bits, even parity and 2 stop bits.
    EXPECT_EQ(b.voltmeters[0].connection.line.baud, 19200);
    EXPECT_EQ(b.voltmeters[0].connection.line.dataBits, 7);
    EXPECT_EQ(b.voltmeters[0].connection.line.parity, 'E');
    EXPECT_EQ(b.voltmeters[0].connection.line.stopBits, 2);
    EXPECT_EQ(b.voltmeters[1].connection.host, "dmm-2.lab");
    EXPECT_EQ(b.voltmeters[1].commands.value("read"), "READ?");
    // The role is numbered from 1 in the order of "outputs", so index 1 is meter 2.
    EXPECT_EQ(b.voltmeters[1].role, "电压表2");
    ASSERT_TRUE(b.referenceMeter);
    EXPECT_EQ(b.referenceMeter->identify, "ID?");
    EXPECT_EQ(b.referenceMeter->commands.value("active_power"), "MEAS:POW? (@{phase})");
    ASSERT_TRUE(b.reset);
    EXPECT_EQ(b.resetOffSeconds, 2.5);
    // A given 0 must be told apart from an absent field, which would give 2.0. Zero is allowed for
    // "on_s" but not for "off_s", whose lower bound is 0.1.
    EXPECT_EQ(b.resetOnSeconds, 0.0);
    EXPECT_EQ(b.setBy, SourceAngle::PhaseAngle);
    // "negative" becomes the factor -1, the same kind of sign that PhaseAngleFor takes in the
    // template tests.
    EXPECT_EQ(b.inductiveSign, -1);
    EXPECT_EQ(b.reset->commands.value("off"), "OUT0");
    EXPECT_EQ(b.reset->commands.value("on"), "OUTP ON");
}

TEST(BenchFile, TheShippedSimulatorBenchAndItsFile)
{
    // KV3370_SOURCE_DIR has to be defined as a string literal by the build, because it is joined
    // to the path by literal concatenation.
    const BenchParse p = LoadBenchFile(KV3370_SOURCE_DIR "/docs/bench-sim.json");
    ASSERT_TRUE(p.bench) << p.error.toStdString();
    EXPECT_EQ(p.bench->wiring, VoltmeterWiring::Switched);
    EXPECT_EQ(p.bench->source.connection.port, 5025);
    // On an empty Qt list value(0) returns a default-constructed element, so a missing voltmeter
    // fails the comparison instead of indexing out of range.
    EXPECT_EQ(p.bench->voltmeters.value(0).connection.port, 5026);
    ASSERT_TRUE(p.bench->referenceMeter);
    EXPECT_EQ(p.bench->referenceMeter->connection.port, 5027);

    QTemporaryDir dir;
    // Declared after the temporary directory and therefore destroyed before it, so the file object
    // is gone when the directory is removed.
    QFile f(dir.filePath("bench.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\n  \"source\": {},\n  \"voltmeter\": { \"connection\": \"tcp://b\" }\n}\n");
    // Closing flushes QFile's buffer; without it LoadBenchFile, which opens the file by name,
    // might find it still empty.
    f.close();
    const BenchParse bad = LoadBenchFile(f.fileName());
    EXPECT_FALSE(bad.bench);
    EXPECT_EQ(bad.error.toStdString(),
              QStringLiteral("测试台文件 %1 第 2 行：缺少字段 \"connection\"").arg(f.fileName()).toStdString());
    // A directory, a FIFO or a device is no bench file, and is not waited on.
    EXPECT_EQ(LoadBenchFile(dir.path()).error.toStdString(),
              QStringLiteral("无法读取测试台文件 %1：不是普通文件").arg(dir.path()).toStdString());
}

// Each mistake refused with its line and what is wrong.
TEST(BenchFileMistakes, RefusedWithTheLineAndTheReason)
{
    // The line counts from 1 in the JSON text. The error is the start of the message after its
    // line prefix, not necessarily the whole of it.
    struct Case {
        const char* json;
        int line;
        const char* error;
    };
    const Case cases[] = {
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n}",
         4, "JSON 格式错误"},
        {"[]", 1, "测试台文件须是一个 JSON 对象 {...}"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"}\n}", 1, "缺少字段 \"voltmeter\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"relay\": {}\n}",
         4, "未知的字段 \"relay\""},
        {"{\n \"source\": {\"connection\": \"http://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         2, "\"connection\" 须是 tcp://主机:端口 或 serial:/dev/设备"},
        {"{\n \"source\": {\"connection\": \"tcp://a:70000\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         2, "端口须在 1 到 65535 之间"},
        {"{\n \"source\": {\"connection\": \"tcp://a b\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         2, "\"connection\" 须是 tcp://主机:端口 或 serial:/dev/设备"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"serial:/dev/ttyS0\",\n"
         "   \"line\": \"9600 9N1\"}\n}",
         4, "\"line\" 须形如 \"9600 8N1\"（波特率 300 到 1000000，数据位、校验 N/O/E、停止位）"},
        {"{\n \"source\": {\"connection\": \"tcp://a\", \"line\": \"9600 8N1\"},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         2, "\"line\" 只用于串口连接"},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"commands\": {\"voltage\": \"SOUR:VOLT 230\"}},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"voltage\" 须含 {value}"},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"commands\": {\"voltage_phase\": \"SOUR:VOLT {value}\"}},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"voltage_phase\" 须含 {phase}"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\",\n"
         "  \"commands\": {\"read\": \"MEAS{output}?\"}}\n}",
         4, "\"read\" 中不能有 {output}"},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"commands\": {\"output_on\": \"OUTP ON\\nOUTP OFF\"}},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"output_on\" 须是一行可打印的 ASCII 文本"},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"commands\": {\"volts\": \"V {value}\"}},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "未知的字段 \"volts\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"limits\": {\"voltage\": [300, 0]}},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"voltage\" 须是 [下限, 上限]"},
        {"{\n \"source\": {\"connection\": \"tcp://a\", \"timeout_ms\": 0},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         2, "\"timeout_ms\" 须在 10 到 60000 之间"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\",\n"
         "  \"wiring\": \"two\"}\n}",
         4, "\"wiring\" 须是 \"one\"、\"switched\" 或 \"per_output\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"wiring\": \"per_output\",\n"
         "  \"outputs\": [{\"connection\": \"tcp://b\"}]}\n}",
         4, "\"outputs\" 须是两个电压表的列表 [...]（输出1、输出2）"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"wiring\": \"per_output\",\n"
         "  \"outputs\": [{\"connection\": \"tcp://b\"},\n   {\"read\": \"READ?\"}]}\n}",
         5, "未知的字段 \"read\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"reset\": {\"connection\": \"tcp://c\", \"off_s\": 0}\n}",
         4, "\"off_s\" 须在 0.1 到 60 之间"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"reset\": {\"connection\": \"tcp://c\",\n  \"on_s\": 61}\n}",
         5, "\"on_s\" 须在 0 到 60 之间"},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"set_by\": \"angle\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"set_by\" 须是 \"power_factor\" 或 \"phase_angle\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\", \"set_by\": \"phase_angle\",\n  \"inductive_angle\": \"lagging\"},\n"
         " \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"inductive_angle\" 须是 \"positive\" 或 \"negative\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\",\n  \"inductive_angle\": \"negative\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"}\n}",
         3, "\"inductive_angle\" 只用于 \"set_by\": \"phase_angle\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": []\n}",
         4, "\"positions\" 须是 1 到 16 个表位的列表 [...]"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": [{\"port\": \"COM1\"},\n  {\"port\": \"ttyUSB0\"}]\n}",
         5, "端口 \"ttyUSB0\" 须是 COMn 或设备路径（如 /dev/ttyUSB0）"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": [{\"port\": \"COM1\"},\n  {\"port\": \"COM1\"}]\n}",
         5, "端口 COM1 已用于另一表位"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": [{\"port\": \"COM1\",\n  \"address\": 256}]\n}",
         5, "站地址须在 1 到 255 之间"},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": [{\"port\": \"COM1\",\n  \"address\": \"auto\"}]\n}",
         5, "\"address\" 须是站地址（整数）或 \"search\""},
        {"{\n \"source\": {\"connection\": \"tcp://a\"},\n \"voltmeter\": {\"connection\": \"tcp://b\"},\n"
         " \"positions\": [{\"address\": 1}]\n}",
         4, "缺少字段 \"port\""},
    };
    for (const Case& c : cases) {
        // Adds the row's JSON to any failure below, which otherwise would not say which row it
        // came from.
        SCOPED_TRACE(c.json);
        const BenchParse p = ParseBench(c.json);
        EXPECT_FALSE(p.bench);
        EXPECT_EQ(p.line, c.line);
        // Only the beginning is compared, so the parser may append details. The line number is
        // filled in first; as it contains no place marker, the second arg can only replace %2.
        EXPECT_TRUE(p.error.startsWith(QStringLiteral("第 %1 行：%2").arg(c.line).arg(QString::fromUtf8(c.error))))
            << p.error.toStdString();
    }
}

// The positions of a bench of several units: each port as given, its address or the search.
TEST(BenchFile, PositionsWithTheirPortsAndAddresses)
{
    const BenchParse p = ParseBench(R"({
  "source": {"connection": "tcp://a"},
  "voltmeter": {"wiring": "switched", "connection": "tcp://b"},
  "positions": [{"port": "COM1"}, {"port": "/dev/ttyUSB3", "address": 7}, {"port": "COM12", "address": "search"}]
})");
    ASSERT_TRUE(p.bench) << p.error.toStdString();
    // No address and "search" both become nullopt, while 7 is kept as a number. The comparison
    // also fixes the order of the positions.
    const QList<PositionPort> expected{{"COM1", std::nullopt}, {"/dev/ttyUSB3", 7}, {"COM12", std::nullopt}};
    EXPECT_EQ(p.bench->positions, expected);
    // Without the section the station's settings say.
    EXPECT_TRUE(ParseBench(R"({"source": {"connection": "tcp://a"}, "voltmeter": {"connection": "tcp://b"}})")
                    .bench->positions.isEmpty());
}

// The plan's power factors lag: the angle by which the current lags, with the source's sign.
TEST(BenchFileTemplates, PhaseAngleFromThePlansPowerFactor)
{
    // The sign is that of an inductive angle, +1 or -1 as in the bench's inductiveSign.
    struct Case {
        double pf;
        int sign;
        const char* sent;
    };
    // The angle is the arc cosine in degrees: 0.5 gives 60, or -60 with sign -1, and 0 gives 90.
    // The row for 0.8 expects 12 significant digits, which also keeps the tiny rounding errors of
    // double arithmetic out of the round angles.
    for (const Case c : {Case{1.0, +1, "SOUR:PHAS 0"}, Case{0.5, +1, "SOUR:PHAS 60"}, Case{0.5, -1, "SOUR:PHAS -60"},
                         Case{0.8, +1, "SOUR:PHAS 36.8698976458"}, Case{0.0, +1, "SOUR:PHAS 90"}})
        EXPECT_EQ(FillTemplate("SOUR:PHAS {value}", {PhaseAngleFor(c.pf, c.sign), 0, 0}), c.sent) << c.pf << " " << c.sign;
}

// The braces hold the value, the phase and the output, in that order. A placeholder takes its
// number without added spaces or padding, and the rest of the template passes through unchanged.
TEST(BenchFileTemplates, PlaceholdersFilledWithPlainNumbers)
{
    EXPECT_EQ(FillTemplate("SOUR:VOLT{phase} {value}", {230.5, 2, 0}), "SOUR:VOLT2 230.5");
    EXPECT_EQ(FillTemplate("SOUR:PF {value}", {-0.5, 0, 0}), "SOUR:PF -0.5");
    // Five digits before the point must produce neither an exponent nor a thousands separator.
    EXPECT_EQ(FillTemplate("SOUR:CURR {value}", {12345.678, 0, 0}), "SOUR:CURR 12345.678");
    // A template without {value} can be filled with no value at all; here only the output, 2, is
    // used.
    EXPECT_EQ(FillTemplate("ROUT:CLOS (@{output})", {std::nullopt, 0, 2}), "ROUT:CLOS (@2)");
    EXPECT_EQ(FillTemplate("MEAS:VOLT:DC?", {}), "MEAS:VOLT:DC?");
}
