// The wire monitor against kv3370-sim on a pseudo-terminal: every byte the simulator's wire
// log says it sent is in the monitor's rows and the trace, and the times mean what they say.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "monitor/wire_row.h"
#include "monitor/wire_row_model.h"
#include "tests/fixtures.h"
#include "tests/monitor_attach.h"
#include "tests/sim_process.h"

namespace kv::monitor {
namespace {

using test::SimProcess;

// Two-digit hex words from the start of `text` on, up to the first that is none.
QByteArray LeadingHex(const QString& text)
{
    QByteArray bytes;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (word.size() != 2)
            break;
        bool ok = false;
        const int b = word.toInt(&ok, 16);
        if (!ok)
            break;
        bytes.append(static_cast<char>(b));
    }
    return bytes;
}

// What the simulator put on the line, echoes included, in its log's order.
QByteArray SimulatorSent(const QString& log)
{
    static const QRegularExpression tx(QStringLiteral("^\\S+ TX (?:echo )?(.*)$"));
    QByteArray sent;
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = tx.match(line);
        if (m.hasMatch())
            sent += LeadingHex(m.captured(1));
    }
    return sent;
}

int SimulatorReplies(const QString& log)
{
    static const QRegularExpression tx(QStringLiteral("^\\S+ TX [0-9A-F]"), QRegularExpression::MultilineOption);
    return static_cast<int>(log.count(tx));
}

// What the rows show came off the line: received, echoed and thrown-away bytes, and those
// drained after a reply.
QByteArray RowsReceived(const WireRowModel& rows)
{
    static const QRegularExpression drained(QStringLiteral("丢弃迟到字节 \\d+ 个：([0-9A-F ]+)"));
    QByteArray got;
    for (int i = 0; i < rows.rowCount(); ++i) {
        const WireRow& r = rows.row(i);
        const QString event = r.columns[WireRow::Event];
        if (event == QStringLiteral("接收") || event == QStringLiteral("回显") || event == QStringLiteral("丢弃"))
            got += LeadingHex(r.columns[WireRow::Bytes]);
        const QRegularExpressionMatch m = drained.match(r.columns[WireRow::Outcome]);
        if (m.hasMatch())
            got += LeadingHex(m.captured(1));
    }
    return got;
}

// The simulator, the monitor's window and trace on the process-wide link, and the link in
// the mode of the run.
class MonitorOnSimulator : public ::testing::Test {
protected:
    // Each case with a simulator and a monitor of its own.
    void start(const QStringList& simArgs)
    {
        TearDown();
        sim.emplace(simArgs);
        ASSERT_TRUE(sim->ready());
        AttachWithTrace(dir, monitor);
    }
    void TearDown() override
    {
        ClosePort();
        SetEchoLink(false);
        monitor.reset();
        sim.reset();
    }
    // Until the simulator has answered `replies` requests, and a little for the last byte to
    // reach the port.
    void waitForReplies(int replies)
    {
        for (int i = 0; i < 500 && SimulatorReplies(sim->wireLog()) < replies; ++i)
            QThread::msleep(10);
        QThread::msleep(30);
    }
    const WireRowModel& rows()
    {
        QCoreApplication::processEvents();
        return *monitor->window()->model();
    }
    QStringList lines()
    {
        QStringList out;
        for (int i = 0; i < rows().rowCount(); ++i)
            out << rows().row(i).Line();
        return out;
    }
    QString trace() const
    {
        QFile f(dir.filePath(QStringLiteral("trace.txt")));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QTemporaryDir dir;
    std::optional<SimProcess> sim;
    std::unique_ptr<WireMonitor> monitor;
};

TEST_F(MonitorOnSimulator, EveryByteTheSimulatorSentIsInTheRowsAndTheTrace)
{
    const bool quick = QuickLink();
    const struct {
        const char* name;
        QStringList args;
        bool answers;    // the simulator answers each request
        const char* shown; // what the rows say, somewhere
    } cases[] = {
        {"late", {"--fault", "late"}, true, "无应答.*\\n.*丢弃.*站 1  读参数 45  01 32 00 2D 00 01 69 C7  迟到的应答"},
        {"trailing", {"--fault", "trailing"}, true,
         "读参数 45  01 32 00 2D 00 01 69 C7 FF  .*应答过长 \\(9 字节\\)|读参数 45  01 32 00 2D 00 01 69 C7  .*(丢弃迟到字节 1 个：FF|\\n.*丢弃.*  FF  )"},
        {"other station", {"--fault", "other-station"}, true,
         quick ? "02 32  .*其他站 2 的应答；丢弃迟到字节 6 个：00 2D 00 01 69 F4\\n.*\\n.*02 03  .*其他站 2 的应答；丢弃迟到字节 61 个"
               : "02 32 00 2D 00 01 69 F4  .*其他站 2 的应答"},
        {"bad CRC", {"--fault", "bad-crc"}, true, "01 32 00 2D 00 01 69 38  .*CRC 错误：收到 0x6938，应为 0x69C7"},
        {"short", {"--fault", "short"}, true, "01 32 00 2D 00 01 69  .*应答过短 \\(7 字节\\)"},
        {"split", {"--fault", "split"}, true, "01 32 00 2D 00 01 69 C7  .*正确，值 1；帧内停顿 1[45]\\d\\.\\d ms，超过 1.5 个字符：帧错误"},
        {"exception", {"--fault", "exception"}, true, "01 B2 04 .*异常应答 0x04"},
        {"silent", {"--fault", "silent"}, false, "超时.*读参数 45  无应答"},
        {"echo", {"--echo"}, true, "回显.*读参数 45  01 32 00 2D 00 01 69 C7  回显，已丢弃\\n.*接收.*正确，值 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.args);
        SetEchoLink(c.args.contains("--echo"));
        ASSERT_TRUE(OpenPort(1, 6, 1, 1));
        uint16_t v = 0;
        RegisterBlock words{};
        int count = 0;
        ReadParameter(1, Param::Addr, v);
        if (c.answers)
            waitForReplies(1);
        ReadRegisters(1, 0, 29, words, count);
        if (c.answers)
            waitForReplies(2);
        ClosePort(); // what is still on the line is seen here
        const QByteArray sent = SimulatorSent(sim->wireLog());
        EXPECT_EQ(RowsReceived(rows()).toHex(' ').toStdString(), sent.toHex(' ').toStdString());
        EXPECT_EQ(c.answers, !sent.isEmpty());
        const QString said = lines().join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(QRegularExpression(QString::fromUtf8(c.shown)))) << said.toStdString();
        // The trace holds the same rows, hex for hex.
        EXPECT_EQ(trace(), said + QLatin1Char('\n'));
    }
}

// The time columns of one row: "首字节 x ms，完成 y ms".
bool Times(const WireRow& row, double& first, double& complete)
{
    static const QRegularExpression times(QStringLiteral("^首字节 (-?[0-9.]+) ms，完成 (-?[0-9.]+) ms$"));
    const QRegularExpressionMatch m = times.match(row.columns[WireRow::Timing]);
    if (!m.hasMatch())
        return false;
    first = m.captured(1).toDouble();
    complete = m.captured(2).toDouble();
    return true;
}

TEST_F(MonitorOnSimulator, TimesCountFromTheRequestsLastBitAtEveryRate)
{
    // The paced simulator answers 3.5 characters after the request's last bit and sends each
    // byte in its character time: the first byte is complete 4.5 characters after the request,
    // the 8-byte reply 11.5. The median of five readings is held to 1 ms; a shared machine's
    // late wake-up moves single readings either way (the tool's own end of write too), so a
    // round that misses is measured again, up to three rounds.
    const struct {
        int rate;
        int baudIndex;
    } rates[] = {{1200, 3}, {9600, 6}, {115200, 10}};
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        start({"--pace", "--baud", QString::number(r.rate)});
        ASSERT_TRUE(OpenPort(1, r.baudIndex, 1, 1));
        const double firstMs = 4.5 * 10 * 1000.0 / r.rate;
        const double completeMs = 11.5 * 10 * 1000.0 / r.rate;
        double first = 0, complete = 0;
        for (int round = 0; round < 3; ++round) {
            std::vector<double> firsts, completes;
            for (int i = 0; i < 5; ++i) {
                uint16_t v = 0;
                ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
                const WireRowModel& m = rows();
                ASSERT_TRUE(Times(m.row(m.rowCount() - 1), first, complete))
                    << m.row(m.rowCount() - 1).Line().toStdString();
                firsts.push_back(first);
                completes.push_back(complete);
            }
            std::sort(firsts.begin(), firsts.end());
            std::sort(completes.begin(), completes.end());
            first = firsts[2];
            complete = completes[2];
            if (std::abs(first - firstMs) <= 1.0 && std::abs(complete - completeMs) <= 1.0)
                break;
        }
        EXPECT_NEAR(first, firstMs, 1.0);
        EXPECT_NEAR(complete, completeMs, 1.0);
    }
}

} // namespace
} // namespace kv::monitor
