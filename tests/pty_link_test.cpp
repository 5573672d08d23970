// The real Qt SerialPort path against kv3370-sim on a pseudo-terminal.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

#include "device/register_map.h"
#include "link/port_discovery.h"
#include "link/serial_link.h"
#include "tests/fixtures.h"
#include "tests/sim_process.h"

using namespace kv;
using kv::test::SimProcess;

namespace {

class PtyLinkTest : public ::testing::Test {
protected:
    void TearDown() override { ClosePort(); }
};

// The tool's end of the simulator's line, for raw bytes.
class RawLine {
public:
    RawLine(const QString& path, int rate, int stopBits = 1)
    {
        port_.setPortName(path);
        open_ = port_.open(QIODevice::ReadWrite) && port_.setBaudRate(rate)
                && port_.setStopBits(stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    }
    bool isOpen() const { return open_; }
    void send(const QByteArray& bytes)
    {
        port_.write(bytes);
        port_.waitForBytesWritten(5000);
    }
    void send(const Frame& f) { send(QByteArray(reinterpret_cast<const char*>(f.data()), 8)); }
    // Collects bytes until `size` have come or `ms` have passed; `firstMs` tells when the
    // first of them came (from the start of the call).
    QByteArray receive(int size, int ms, qint64* firstMs = nullptr)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < size && t.elapsed() < ms) {
            if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(static_cast<int>(ms - t.elapsed())))
                break;
            if (got.isEmpty() && firstMs)
                *firstMs = t.elapsed();
            got += port_.read(size - got.size());
        }
        return got;
    }
    void clear() { port_.clear(); }
    // Reads until the line has been quiet for `quietMs`, then drops what the port still holds;
    // false if it is still talking after `withinMs`.
    bool drain(int quietMs = 200, int withinMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!receive(4096, quietMs).isEmpty())
            if (t.elapsed() > withinMs)
                return false;
        clear();
        return true;
    }

private:
    QSerialPort port_;
    bool open_ = false;
};

QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Requests enough for 252 000 bytes of replies, far more than the line holds.
QByteArray Flood()
{
    const Frame read = BuildFrame(1, FnReadRegisters, 0, 29);
    QByteArray flood;
    for (int i = 0; i < 4000; ++i)
        flood.append(reinterpret_cast<const char*>(read.data()), 8);
    return flood;
}

} // namespace

TEST_F(PtyLinkTest, ReadsTheMeasurementBlock)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    RegisterBlock words{};
    int count = 0;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    const qint64 ms = t.elapsed();
    EXPECT_EQ(count, 29);
    EXPECT_EQ(words[8], 10000);
    if (QuickLink()) {
        EXPECT_LT(ms, 400); // ends with the reply, long before its time-out
    } else {
        // The reply is shorter than the read size, so the read lasts its full 612 ms.
        EXPECT_GE(ms, 600);
        EXPECT_LT(ms, 2500);
    }
    EXPECT_TRUE(sim.wireLog().contains("RX 01 03 00 00 00 1D 85 C3"));
}

TEST_F(PtyLinkTest, SecondOpenOfAHeldPortFails)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    QSerialPort other(sim.linkPath());
    EXPECT_FALSE(other.open(QIODevice::ReadWrite));
    ASSERT_TRUE(ClosePort());
    EXPECT_TRUE(OpenPort(1, 6, 1, 1));
}

TEST_F(PtyLinkTest, SilentDeviceLastsItsReadTimeout)
{
    SimProcess sim({"--fault", "silent"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    uint16_t v = 0;
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    // Quick: no first byte within 12.5 characters and 50 ms.
    EXPECT_GE(t.elapsed(), QuickLink() ? 60 : 340);
    EXPECT_LT(t.elapsed(), QuickLink() ? 300 : 2000);
}

TEST_F(PtyLinkTest, WrongLineSettingGetsNoAnswer)
{
    SimProcess sim({"--baud", "19200", "--stop", "2"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 7, 1, 1));
    uint16_t v = 0;
    EXPECT_FALSE(ReadParameter(0, Param::Comm_Cfg, v));
    ASSERT_TRUE(ClosePort());
    ASSERT_TRUE(OpenPort(1, 7, 1, 2));
    ASSERT_TRUE(ReadParameter(0, Param::Comm_Cfg, v));
    EXPECT_EQ(v, 0x0600);
}

TEST_F(PtyLinkTest, SplitReplyIsCollectedAndLateReplyPurged)
{
    SimProcess sim({"--fault", "late", "--fault-from", "0"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    uint16_t v = 0;
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    ASSERT_TRUE(ClosePort());

    SimProcess split({"--fault", "split"});
    ASSERT_TRUE(split.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    RegisterBlock words{};
    int count = 0;
    EXPECT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(count, 29);
}

TEST_F(PtyLinkTest, DeviceGoingAwayMidTransactionFailsCleanly)
{
    SimProcess sim({"--vanish-after", "1"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    uint16_t v = 0;
    ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    EXPECT_FALSE(WriteParameter(1, Param::Wire_Cfg, 3));
    EXPECT_LT(t.elapsed(), 3000);
    EXPECT_TRUE(ClosePort());
}

// The simulator on its own, over a raw line: the tool's link plays no part here.

TEST(SimulatorWire, PartialFrameIsDroppedAfterSilenceAtTheLinesRate)
{
    // At 300 bit/s the frame gap is 117 ms.
    SimProcess sim({"--baud", "300"});
    ASSERT_TRUE(sim.ready());
    RawLine line(sim.linkPath(), 300);
    ASSERT_TRUE(line.isOpen());
    const QByteArray read = Hex("0103000100 01D5CA"); // measurement register 1
    QElapsedTimer pieces;
    pieces.start();
    line.send(read.left(4));
    QThread::msleep(20);
    line.send(read.mid(4));
    const bool close = pieces.elapsed() < 100; // else the machine was too busy to tell
    const QByteArray joined = line.receive(7, 2000);
    if (close) {
        EXPECT_EQ(joined.toHex(' '), "01 03 02 00 00 b8 44");
    }

    // A write frame short of its last byte, then the read after a silence: the read gets its
    // own answer, and the write is not carried out.
    line.send(Hex("01060001001B98"));
    QThread::msleep(400);
    line.send(read);
    EXPECT_EQ(line.receive(8, 2000).toHex(' '), "01 03 02 00 00 b8 44");
    EXPECT_TRUE(sim.wireLog().contains("no answer, partial frame dropped after a silence: 01 06 00 01 00 1B 98"));
}

TEST(SimulatorWire, WireLogStampsEachLineAndSaysWhyARequestGotNoAnswer)
{
    struct Row {
        QStringList args;
        QByteArray bytes;
        QString says;
    };
    const Row rows[] = {
        {{"--baud", "19200"}, Hex("0132002D0001 69C7"),
         "no answer, wrong line setting: heard at 9600 bit/s, 1 stop bit(s); own setting 19200 bit/s none 1"},
        {{}, Hex("0232002D0001 69F4"), "no answer, request for another station (2)"},
        {{}, Hex("0132002D0001 69C6"), "no answer, bad CRC: 01 32 00 2D 00 01 69 C6"},
        {{"--fault", "silent"}, Hex("0132002D0001 69C7"), "no answer, silent fault"},
        {{"--fault", "split"}, Hex("0132002D0001 69C7"),
         "TX 01 32 00 2D 00 01 69 C7 (in two parts, 4 bytes first, then 150 ms of silence)"},
    };
    const QRegularExpression stamped("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\S");
    for (const Row& r : rows) {
        SimProcess sim(r.args);
        ASSERT_TRUE(sim.ready());
        RawLine line(sim.linkPath(), 9600);
        ASSERT_TRUE(line.isOpen());
        line.send(r.bytes);
        EXPECT_TRUE(sim.waitForLog(r.says)) << r.says.toStdString() << "\n" << sim.wireLog().toStdString();
        sim.stop();
        for (const QString& l : sim.wireLog().split('\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(stamped.match(l).hasMatch()) << l.toStdString();
    }
}

TEST(SimulatorWire, RepliesNobodyReadsAreDroppedAndTheLineRecovers)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    RawLine line(sim.linkPath(), 9600);
    ASSERT_TRUE(line.isOpen());
    line.send(Flood());
    ASSERT_TRUE(sim.waitForLog("TX dropped after", 10000));
    ASSERT_TRUE(line.drain());
    line.send(BuildFrame(1, FnReadRegisters, 1, 1));
    EXPECT_EQ(line.receive(8, 2000).toHex(' '), "01 03 02 00 00 b8 44");
}

TEST(SimulatorWire, StopSignalEndsTheSimulatorWithinASecondWhateverItIsDoing)
{
    const QByteArray flood = Flood();
    struct Row {
        const char* state;
        QStringList args;
        QByteArray bytes;
        QString waitFor;
        int signal;
    };
    const Row rows[] = {
        {"idle", {}, {}, {}, SIGTERM},
        {"holding back a late reply", {"--baud", "300", "--fault", "late"}, flood.left(8), "RX", SIGINT},
        {"pacing a reply out", {"--baud", "300", "--pace"}, flood.left(8), "RX", SIGTERM},
        {"on a full line", {}, flood, "TX dropped after", SIGINT},
    };
    for (const Row& r : rows) {
        SimProcess sim(r.args);
        ASSERT_TRUE(sim.ready());
        RawLine line(sim.linkPath(), r.args.contains("300") ? 300 : 9600);
        ASSERT_TRUE(line.isOpen());
        if (!r.bytes.isEmpty()) {
            line.send(r.bytes);
            ASSERT_TRUE(sim.waitForLog(r.waitFor, 10000)) << r.state;
        }
        const qint64 ms = sim.endBy(r.signal);
        EXPECT_GE(ms, 0) << r.state;
        EXPECT_LT(ms, 1000) << r.state;
    }
}

TEST(SimulatorWire, PacedRepliesTakeTheirTimeOnTheWire)
{
    struct Row {
        QStringList args;
        qint64 atLeastMs; // 8 characters in, 3.5 of turnaround, 63 out
        qint64 below;
    };
    const Row rows[] = {
        {{"--baud", "1200"}, 0, 300},
        {{"--baud", "1200", "--pace"}, 620, 3000},                    // 10 bits a character
        {{"--baud", "1200", "--parity", "odd", "--pace"}, 682, 3000}, // 11 bits
        {{"--baud", "1200", "--stop", "2", "--pace"}, 682, 3000},
    };
    for (const Row& r : rows) {
        const std::string name = r.args.join(' ').toStdString();
        SimProcess sim(r.args);
        ASSERT_TRUE(sim.ready());
        RawLine line(sim.linkPath(), 1200, r.args.contains("--stop") ? 2 : 1);
        ASSERT_TRUE(line.isOpen());
        QElapsedTimer t;
        t.start();
        line.send(BuildFrame(1, FnReadRegisters, 0, 29));
        qint64 firstMs = -1;
        const QByteArray reply = line.receive(63, 5000, &firstMs);
        const qint64 ms = t.elapsed();
        ASSERT_EQ(reply.size(), 63) << name;
        EXPECT_GE(ms, r.atLeastMs) << name;
        EXPECT_LT(ms, r.below) << name;
        if (r.atLeastMs > 0) { // byte by byte, not all at once
            EXPECT_LT(firstMs, ms / 2) << name;
        }
        sim.stop();
        // Paced, the reply still makes one line of the log.
        EXPECT_TRUE(sim.wireLog().contains("TX 01 03 3A 04 B0")) << name;
    }
}

TEST(SimulatorWire, BytesAtARateTheSimulatorDoesNotKnowDoNotHoldUpPacedReplies)
{
    SimProcess sim({"--pace"});
    ASSERT_TRUE(sim.ready());
    {
        RawLine stranger(sim.linkPath(), 230400);
        ASSERT_TRUE(stranger.isOpen());
        stranger.send(QByteArray(64, '\x55'));
        ASSERT_TRUE(sim.waitForLog("RX 55"));
    }
    RawLine line(sim.linkPath(), 9600);
    ASSERT_TRUE(line.isOpen());
    QElapsedTimer t;
    t.start();
    line.send(BuildFrame(1, FnReadParameter, Param::Addr, 1));
    EXPECT_EQ(line.receive(8, 2000).size(), 8);
    EXPECT_LT(t.elapsed(), 1000);
}

TEST_F(PtyLinkTest, APortChosenByItsByIdNameKeepsWorkingAfterAReplug)
{
    // The adapter comes back as another pseudo-terminal (a second simulator); udev moves its
    // by-id link, and the port reopened by that name finds it.
    SimProcess first({"--address", "7"});
    SimProcess second({"--address", "9"});
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    QTemporaryDir serial;
    ASSERT_TRUE(serial.isValid());
    ASSERT_TRUE(QDir(serial.path()).mkpath("by-id"));
    const QString byId = serial.filePath("by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    auto plugInto = [&](const SimProcess& sim) {
        QFile::remove(byId);
        return QFile::link(QFileInfo(sim.linkPath()).canonicalFilePath(), byId);
    };
    ASSERT_TRUE(plugInto(first));
    const test::EnvVar com1("KV3370_COM1", byId.toLocal8Bit());
    EXPECT_EQ(StableNames(byId.toStdString(), serial.path().toStdString()),
              std::vector<std::string>{byId.toStdString()});
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    EXPECT_EQ(Link().DeviceName(), byId.toStdString());
    uint16_t address = 0;
    ASSERT_TRUE(ReadParameter(0, Param::Addr, address));
    EXPECT_EQ(address, 7);

    first.stop(); // unplugged
    EXPECT_FALSE(ReadParameter(0, Param::Addr, address));
    ASSERT_TRUE(ClosePort());
    ASSERT_TRUE(plugInto(second)); // back, as another tty
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    ASSERT_TRUE(ReadParameter(0, Param::Addr, address));
    EXPECT_EQ(address, 9);
}

TEST_F(PtyLinkTest, EchoRemovalAgainstAnEchoingSimulator)
{
    // kv3370-sim --echo sends each request's bytes back before it answers, as a two-wire
    // adapter does. Without echo removal the readout fails as before; with it, every
    // transaction works, the single-register write taking the second copy as its reply.
    struct Row {
        QStringList args;
        bool option;
        bool readOk;
    };
    const Row rows[] = {
        {{"--echo"}, false, false},
        {{"--echo"}, true, true},
        {{"--echo", "--pace"}, true, true},
        {{}, true, false}, // removal on a line that does not echo: the reply is no echo
    };
    const bool was = EchoLink();
    for (const Row& r : rows) {
        const std::string what = r.args.join(' ').toStdString() + (r.option ? " with removal" : "");
        SimProcess sim(r.args);
        ASSERT_TRUE(sim.ready()) << what;
        SetEchoLink(r.option);
        ASSERT_TRUE(OpenPort(1, 6, 1, 1)) << what;
        RegisterBlock words{};
        int count = 0;
        EXPECT_EQ(ReadRegisters(1, 0, 29, words, count) && count == 29, r.readOk) << what;
        if (r.readOk) {
            EXPECT_EQ(words[8], 10000) << what;
            uint16_t v = 0;
            EXPECT_TRUE(ReadParameter(1, Param::Addr, v)) << what;
            EXPECT_EQ(v, 1) << what;
            EXPECT_TRUE(WriteParameter(1, Param::Wire_Cfg, 3)) << what;
            EXPECT_TRUE(WriteRegister(1, 0, 0)) << what;
        } else if (r.option) {
            EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::EchoMismatch) << what;
        }
        ClosePort();
    }
    SetEchoLink(was);
}
