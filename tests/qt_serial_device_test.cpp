// Qt SerialPort as the link uses it, on a pseudo-terminal with a small peer at the other end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "device/register_map.h"
#include "link/qt_serial_device.h"
#include "tests/fixtures.h"
#include "tests/scripted_device.h"
#include "tests/pty_pair.h"

using namespace kv;
using namespace kv::test;

namespace {

// AddressSanitizer keeps freed memory back for a while: the resident size then says nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif
#else
constexpr bool kResidentSizeTells = true;
#endif

long residentKb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The peer's side: one 8-byte request from the master end; false when it did not come whole.
bool ReadRequest(int master, uint8_t (&request)[8])
{
    size_t got = 0;
    pollfd p{master, POLLIN, 0};
    while (got < 8 && poll(&p, 1, 3000) > 0) {
        const ssize_t n = ::read(master, request + got, 8 - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return got == 8;
}

} // namespace

TEST(QtSerialDevice, AStreamingLineBetweenCommandsIsNotHeld)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const EnvVar com1("KV3370_COM1", QByteArray::fromStdString(pty.name));
    SetDeviceFactory(nullptr);
    ASSERT_TRUE(OpenPort(1, 10, 1, 1));
    auto* port = dynamic_cast<QtSerialDevice*>(PortState.handle.get());
    ASSERT_NE(port, nullptr);

    // A device left streaming: 48 MB while the window's event loop runs, then quiet; then it
    // answers one request as a transducer would.
    constexpr size_t kStream = 48u << 20;
    std::atomic<bool> streamed{false};
    std::thread peer([&] {
        const std::vector<char> chunk(64 * 1024, 0x55);
        const int flags = fcntl(pty.master, F_GETFL);
        fcntl(pty.master, F_SETFL, flags | O_NONBLOCK);
        size_t sent = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (sent < kStream && std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::write(pty.master, chunk.data(), chunk.size());
            if (n > 0)
                sent += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        fcntl(pty.master, F_SETFL, flags);
        streamed = true;
        uint8_t request[8];
        const auto reply = WithCrc({0x01, 0x32, 0x00, 0x2D, 0x00, 0x01});
        if (ReadRequest(pty.master, request))
            (void)!::write(pty.master, reply.data(), reply.size());
    });
    const long before = residentKb();
    qint64 most = 0;
    QElapsedTimer t;
    t.start();
    while (!streamed && t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        most = std::max(most, port->bytesBuffered());
    }
    const long after = residentKb();
    EXPECT_LE(most, 64 * 1024);
    if (kResidentSizeTells) {
        EXPECT_LT(after - before, 16 * 1024) << before << " kB before, " << after << " kB after";
    }
    // The next command starts as after any purge.
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    EXPECT_EQ(v, 1);
    peer.join();
    ClosePort();
}

TEST(QtSerialDevice, CloseLetsTheOutputDrain)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    // More than the pseudo-terminal holds, so that Qt still has most of it when close comes.
    const std::vector<uint8_t> bytes(256 * 1024, 0xA5);
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        std::vector<char> buf(4096);
        pollfd p{pty.master, POLLIN, 0};
        while (received < bytes.size() && poll(&p, 1, 3000) > 0) {
            const ssize_t n = ::read(pty.master, buf.data(), buf.size());
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
    });
    QtSerialDevice device;
    ASSERT_TRUE(device.open(pty.name));
    ASSERT_TRUE(device.applySettings({115200, Parity::None, 1}));
    ASSERT_TRUE(device.startWrite(bytes.data(), bytes.size()));
    device.close();
    reader.join();
    EXPECT_EQ(received, bytes.size());
}

TEST(QtLineSettings, EverySettingOfTheSearch)
{
    // The search's four passes, every rate in each: what the port is told.
    const struct {
        int parityCode, stopCode;
        QSerialPort::Parity parity;
        QSerialPort::StopBits stopBits;
    } passes[] = {
        {1, 1, QSerialPort::NoParity, QSerialPort::OneStop},
        {2, 1, QSerialPort::OddParity, QSerialPort::OneStop},
        {1, 2, QSerialPort::NoParity, QSerialPort::TwoStop},
        {3, 1, QSerialPort::EvenParity, QSerialPort::OneStop},
    };
    const qint32 rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (const auto& pass : passes) {
        for (int baud = 1; baud <= 10; ++baud) {
            const LineSettings line{BaudTableEntry(baud).rate, ParityFromCode(pass.parityCode),
                                    StopBitsFromCode(pass.stopCode)};
            const QtLineSettings q = QtSettingsFor(line);
            const std::string what = std::to_string(baud) + "/" + std::to_string(pass.parityCode) + "/"
                                     + std::to_string(pass.stopCode);
            EXPECT_EQ(q.baudRate, rates[baud - 1]) << what;
            EXPECT_EQ(q.dataBits, QSerialPort::Data8) << what;
            EXPECT_EQ(q.parity, pass.parity) << what;
            EXPECT_EQ(q.stopBits, pass.stopBits) << what;
            EXPECT_EQ(q.flowControl, QSerialPort::NoFlowControl) << what;
        }
    }
}

TEST(QtSerialDevice, EchoRemovalOverARealPort)
{
    // A two-wire adapter in front of a transducer: each request comes back, then its reply.
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const EnvVar com1("KV3370_COM1", QByteArray::fromStdString(pty.name));
    SetDeviceFactory(nullptr);
    const bool was = EchoLink();
    SetEchoLink(true);
    ASSERT_TRUE(OpenPort(1, 10, 1, 1));
    std::thread peer([&] {
        for (int i = 0; i < 2; ++i) {
            uint8_t request[8];
            if (!ReadRequest(pty.master, request))
                return;
            (void)!::write(pty.master, request, 8);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto reply = request[1] == FnReadParameter ? WithCrc({0x01, 0x32, 0x00, 0x2D, 0x00, 0x07})
                                                             : std::vector<uint8_t>(request, request + 8);
            (void)!::write(pty.master, reply.data(), reply.size());
        }
    });
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    EXPECT_EQ(v, 7);
    EXPECT_TRUE(WriteRegister(1, 0, 0x1234)); // its reply: the second copy
    peer.join();
    ClosePort();
    SetEchoLink(was);
}

TEST(QtSerialDevice, TellsWhetherThePortStillHoldsItsLineSetting)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    QtSerialDevice device;
    ASSERT_TRUE(device.open(pty.name));
    const LineSettings plain{9600, Parity::None, 1};
    ASSERT_TRUE(device.applySettings({19200, Parity::None, 1}));
    EXPECT_FALSE(device.holdsSettings(plain));
    ASSERT_TRUE(device.applySettings(plain));
    EXPECT_TRUE(device.holdsSettings(plain));
    for (const LineSettings& other : {LineSettings{19200, Parity::None, 1}, LineSettings{9600, Parity::None, 2},
                                      LineSettings{9600, Parity::Odd, 1}})
        EXPECT_FALSE(device.holdsSettings(other)) << other.baudRate << " " << other.stopBits;
    // A pseudo-terminal takes odd parity and drops it: the port no longer holds it.
    const LineSettings odd{9600, Parity::Odd, 1};
    ASSERT_TRUE(device.applySettings(odd));
    EXPECT_FALSE(device.holdsSettings(odd));
    device.close();
    EXPECT_FALSE(device.holdsSettings(plain)); // closed
}

TEST(QtSerialDevice, APortThatDroppedItsParityFailsTheTransactionAsBefore)
{
    // Told by the port, not assumed: the setting is applied again and refused.
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    const EnvVar com1("KV3370_COM1", QByteArray::fromStdString(pty.name));
    SetDeviceFactory(nullptr);
    ASSERT_TRUE(OpenPort(1, 6, 2, 1)); // 9600 bit/s, odd parity
    uint16_t v = 0;
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::IoError);
    EXPECT_TRUE(ClosePort());
}
