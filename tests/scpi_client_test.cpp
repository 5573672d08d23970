/*
 * Runs ScpiClient against a scripted instrument, over TCP and over a pseudo-terminal, and checks
 * the answer parsers on their own. A test gives the peer a handler, opens a client on it and looks
 * at the outcome; where it matters what was sent, it also reads the peer's log. The client blocks
 * in the test's thread while the handler runs in the peer's, so variables a handler captures are
 * declared before the peer and changed by the test only between exchanges.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "instruments/scpi_client.h"
#include "tests/scpi_peer.h"

using namespace kv::instruments;
using namespace kv::test;

namespace {

// An instrument as a bench file gives it, on the peer's port.
Instrument OnTcp(quint16 port, int timeoutMs = 2000)
{
    // Goes through the real bench parser, so the limits and timeout reach the client as they would
    // from a file. Only the source is returned, and its voltage limit of 0 to 300 is what the
    // range tests lean on.
    const BenchParse p = ParseBench(QStringLiteral(R"({
      "source": { "connection": "tcp://127.0.0.1:%1", "timeout_ms": %2,
                  "limits": { "voltage": [0, 300] } },
      "voltmeter": { "connection": "tcp://127.0.0.1" } })")
                                        .arg(port)
                                        .arg(timeoutMs)
                                        .toUtf8());
    return p.bench->source;
}

// A source that knows its identity, takes settings and keeps one error queue entry.
PeerReply Source(const QByteArray& line, QByteArray& queue)
{
    if (line == "*IDN?")
        return {"KVTEST,SRC-3,SN1234,1.0\r\n"};
    if (line == "SYST:ERR?") {
        // Reading the queue empties it, so an error is reported once and the next query answers 0.
        const QByteArray e = queue.isEmpty() ? QByteArray("0,\"No error\"") : queue;
        queue.clear();
        return {e + '\n'};
    }
    // The 10 skips "SOUR:VOLT ". A phase command such as "SOUR:VOLT1 300" has a digit where the
    // space would be, so it does not match and raises no error even above 250.
    if (line.startsWith("SOUR:VOLT ") && line.mid(10).toDouble() > 250)
        queue = "-222,\"Data out of range\"";
    // Settings get no answer of their own; the client learns the result from the error query that
    // follows.
    return {};
}

} // namespace

TEST(ScpiOverTcp, IdentifiesSetsAndAsksTheErrorQueueAfterEachSetting)
{
    QByteArray queue;
    TcpScpiPeer peer([&](const QByteArray& l) { return Source(l, queue); });
    ScpiClient c(OnTcp(peer.port()));
    ASSERT_TRUE(c.open().ok());
    const ScpiOutcome id = c.identify();
    ASSERT_TRUE(id.ok()) << id.reason.toStdString();
    // The line end is stripped from the answer, CR included.
    EXPECT_EQ(id.answer, "KVTEST,SRC-3,SN1234,1.0");

    EXPECT_TRUE(c.setFrom("voltage", {230.0, 0, 0}).ok());
    EXPECT_TRUE(c.setFrom("current_phase", {5.0, 3, 0}).ok());
    // Each setting is followed by its own error query, while a query such as *IDN? is not. Whole
    // numbers go out without decimals, and the phase becomes part of the command: phase 3 gives
    // SOUR:CURR3.
    EXPECT_EQ(peer.log.lines(), (QList<QByteArray>{"*IDN?", "SOUR:VOLT 230", "SYST:ERR?", "SOUR:CURR3 5", "SYST:ERR?"}));

    // Within the bench's limits but not the instrument's: its own words end the setting.
    const ScpiOutcome e = c.setFrom("voltage", {260.0, 0, 0});
    EXPECT_EQ(e.failure, ScpiFailure::InstrumentError);
    EXPECT_EQ(e.reason.toStdString(),
              "标准源（127.0.0.1:" + std::to_string(peer.port())
                  + "）执行 \"SOUR:VOLT 260\" 报错：-222,\"Data out of range\"");
    // The entry was read out: the next setting starts clean.
    EXPECT_TRUE(c.setFrom("voltage", {220.0, 0, 0}).ok());
}

TEST(ScpiOverTcp, ASettingOutsideTheLimitsIsNeverSent)
{
    QByteArray queue;
    TcpScpiPeer peer([&](const QByteArray& l) { return Source(l, queue); });
    ScpiClient c(OnTcp(peer.port()));
    ASSERT_TRUE(c.open().ok());
    // NaN needs its own case: it compares false with both limits, so a test for "below or above"
    // alone would let it through.
    for (const double v : {300.5, -1.0, std::nan("")}) {
        // The bench file limits only "voltage", and the limit holds for a single phase as well.
        const ScpiOutcome o = c.setFrom("voltage_phase", {v, 1, 0});
        EXPECT_EQ(o.failure, ScpiFailure::OutOfRange) << v;
        EXPECT_TRUE(o.reason.contains(QStringLiteral("超出范围 0 到 300，未发送"))) << o.reason.toStdString();
    }
    EXPECT_TRUE(c.setFrom("voltage_phase", {300.0, 1, 0}).ok());
    // The limits are inclusive, so 300 is sent. The refused values leave no trace in the log, not
    // even an error query.
    EXPECT_EQ(peer.log.lines(), (QList<QByteArray>{"SOUR:VOLT1 300", "SYST:ERR?"}));
}

TEST(ScpiOverTcp, ReadsANumberInEachOfScpisForms)
{
    QByteArray answer;
    TcpScpiPeer peer([&](const QByteArray&) { return PeerReply{answer}; });
    ScpiClient c(OnTcp(peer.port()));
    ASSERT_TRUE(c.open().ok());
    struct Case {
        QByteArray answer;
        double value;
    };
    for (const Case& k : {Case{"+4.99812E+00\n", 4.99812}, Case{"5\r\n", 5}, Case{"-0.25\n", -0.25},
                          Case{" 1.5e-3 \n", 0.0015}}) {
        // Set while no query is under way; the handler reads it by reference when the next line
        // arrives.
        answer = k.answer;
        double v = 0;
        const ScpiOutcome o = c.queryNumber("MEAS:VOLT:DC?", v);
        ASSERT_TRUE(o.ok()) << k.answer.toStdString() << o.reason.toStdString();
        EXPECT_DOUBLE_EQ(v, k.value);
    }
}

// Each fault is a failure of its own kind with its own reason, and nothing else is taken
// for an answer.
TEST(ScpiOverTcp, EachFaultIsItsOwnFailure)
{
    struct Case {
        const char* name;
        PeerReply reply;
        bool number;
        ScpiFailure failure;
        const char* reason;
    };
    // "half a line" and "endless" both lack a line end, but only the second passes
    // kMaxAnswerBytes, so it must fail on size and not on time. 9.9E37 is how SCPI writes
    // infinity; it parses as a number and still must not pass for a reading.
    const Case cases[] = {
        {"silent", {}, false, ScpiFailure::Timeout, "在 300 ms 内未应答 \"MEAS:VOLT:DC?\""},
        {"half a line", {"4.99"}, false, ScpiFailure::Timeout, "在 300 ms 内未应答"},
        {"hung up", {"", true}, false, ScpiFailure::ConnectionLost, "等待 \"MEAS:VOLT:DC?\" 的应答时连接中断"},
        {"no number", {"OVLD\n"}, true, ScpiFailure::Malformed, "的应答不是数值：OVLD"},
        {"overload", {"9.9E37\n"}, true, ScpiFailure::Malformed, "的应答不是数值：9.9E37"},
        {"control bytes", {"4.9\x01\n"}, false, ScpiFailure::Malformed, "的应答含控制字符"},
        {"endless", {QByteArray(kMaxAnswerBytes + 10, '1')}, false, ScpiFailure::Malformed, "字节仍未结束"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TcpScpiPeer peer([&](const QByteArray&) { return k.reply; });
        // The short timeout keeps the silent cases quick, and it is the 300 ms quoted in the
        // expected reasons.
        ScpiClient c(OnTcp(peer.port(), 300));
        ASSERT_TRUE(c.open().ok());
        double v = 0;
        // Text that is no number is a fault only for queryNumber; plain query would return OVLD as
        // a valid answer.
        const ScpiOutcome o = k.number ? c.queryNumber("MEAS:VOLT:DC?", v) : c.query("MEAS:VOLT:DC?");
        EXPECT_EQ(o.failure, k.failure);
        EXPECT_TRUE(o.reason.contains(QString::fromUtf8(k.reason))) << o.reason.toStdString();
    }
}

TEST(ScpiOverTcp, ASettingWhoseErrorQueryIsNoEntryFails)
{
    // "OK" has neither a code nor a message, so nothing shows whether the setting was taken, and
    // it counts as failed.
    TcpScpiPeer peer([](const QByteArray& l) { return l == "SYST:ERR?" ? PeerReply{"OK\n"} : PeerReply{}; });
    ScpiClient c(OnTcp(peer.port()));
    ASSERT_TRUE(c.open().ok());
    const ScpiOutcome o = c.set("OUTP ON");
    EXPECT_EQ(o.failure, ScpiFailure::Malformed);
    EXPECT_TRUE(o.reason.contains("\"SYST:ERR?\" 的应答不是错误队列条目：OK")) << o.reason.toStdString();
}

TEST(ScpiOverTcp, NoInstrumentListening)
{
    // Borrows a port from a peer that is then destroyed, so that nothing listens on it when the
    // client connects.
    quint16 port = 0;
    {
        TcpScpiPeer gone([](const QByteArray&) { return PeerReply{}; });
        port = gone.port();
    }
    ScpiClient c(OnTcp(port));
    const ScpiOutcome o = c.open();
    EXPECT_EQ(o.failure, ScpiFailure::NoConnection);
    EXPECT_TRUE(o.reason.contains("无法连接")) << o.reason.toStdString();
    // A query on a client that never connected fails by itself, without a crash.
    EXPECT_EQ(c.query("*IDN?").failure, ScpiFailure::ConnectionLost);
}

TEST(ScpiOverSerial, SetsAndReadsOverALineAndNoticesItGoing)
{
    QByteArray queue;
    PtyScpiPeer peer([&](const QByteArray& l) {
        if (l == "MEAS:VOLT:DC?")
            return PeerReply{"+5.00100E+00\r\n"};
        if (l == "BYE")
            return PeerReply{"", true};
        return Source(l, queue);
    });
    // The name is empty if no pseudo-terminal could be opened.
    ASSERT_FALSE(peer.name().isEmpty());
    // Only the limits and the timeout are kept from this; the TCP connection with its dummy port
    // is replaced below.
    Instrument in = OnTcp(1);
    in.connection = {};
    in.connection.kind = Connection::Kind::Serial;
    in.connection.device = peer.name();
    in.connection.line.baud = 115200;
    ScpiClient c(in);
    const ScpiOutcome opened = c.open();
    ASSERT_TRUE(opened.ok()) << opened.reason.toStdString();
    EXPECT_EQ(c.identify().answer, "KVTEST,SRC-3,SN1234,1.0");
    double v = 0;
    EXPECT_TRUE(c.queryNumber("MEAS:VOLT:DC?", v).ok());
    EXPECT_DOUBLE_EQ(v, 5.001);
    EXPECT_EQ(c.setFrom("voltage", {280.0, 0, 0}).failure, ScpiFailure::InstrumentError);
    // The peer closes its end instead of answering, which must be told apart from an instrument
    // that is merely slow.
    const ScpiOutcome lost = c.query("BYE");
    EXPECT_NE(lost.failure, ScpiFailure::None);
    EXPECT_EQ(lost.failure, ScpiFailure::ConnectionLost)
        << lost.reason.toStdString();
}

TEST(ScpiAnswers, ErrorEntriesAndNumbers)
{
    // An entry needs a code, a comma and a message. A bare "-113" gives nullopt, which stays
    // distinct from 0, the code for no error.
    EXPECT_EQ(ParseErrorEntry("0,\"No error\""), 0);
    EXPECT_EQ(ParseErrorEntry("+0, \"No error\"\r"), 0);
    EXPECT_EQ(ParseErrorEntry("-113,\"Undefined header\""), -113);
    EXPECT_EQ(ParseErrorEntry("-113"), std::nullopt);
    EXPECT_EQ(ParseErrorEntry("No error"), std::nullopt);
    EXPECT_EQ(ParseScpiNumber("-1.25E+01"), -12.5);
    EXPECT_EQ(ParseScpiNumber(".5"), 0.5);
    // Refused whole, not read up to the first bad character: "5,0" must not become 5. "nan" and
    // the negative infinity -9.9E37 are no readings either.
    EXPECT_EQ(ParseScpiNumber("5,0"), std::nullopt);
    EXPECT_EQ(ParseScpiNumber("1e"), std::nullopt);
    EXPECT_EQ(ParseScpiNumber("nan"), std::nullopt);
    EXPECT_EQ(ParseScpiNumber("-9.9E37"), std::nullopt);
}
