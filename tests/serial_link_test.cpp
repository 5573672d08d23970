#include <gtest/gtest.h>

#include "device/register_map.h"
#include "link/port_names.h"
#include "tests/fixtures.h"
#include "tests/scripted_device.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

std::vector<uint8_t> withCrc(std::vector<uint8_t> b)
{
    const uint16_t crc = Crc16(b.data(), static_cast<int>(b.size()));
    b.push_back(crc & 0xFF);
    b.push_back(crc >> 8);
    return b;
}

// The reply with its two CRC bytes in the wrong order.
std::vector<uint8_t> swapped(std::vector<uint8_t> b)
{
    std::swap(b[b.size() - 2], b[b.size() - 1]);
    return b;
}

class ScriptedReplyTest : public ::testing::Test {
protected:
    void answerWith(const std::vector<uint8_t>& reply)
    {
        ClosePort();
        auto shared = std::make_shared<const std::vector<uint8_t>>(reply);
        SetDeviceFactory([shared] { return std::unique_ptr<SerialDevice>(new ScriptedDevice(shared)); });
        ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    }
    void SetUp() override { clock.install(); }
    void TearDown() override
    {
        ClosePort();
        SetDeviceFactory(nullptr);
        SetTickCounter(nullptr);
    }
    FakeClock clock;
};

} // namespace

TEST_F(ScriptedReplyTest, BlockReadsTakeTheWordCountFromTheLength)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> reply;
        bool ok;
        int words;
    };
    std::vector<uint8_t> normal{0x01, 0x03, 58};
    for (int i = 0; i < 29; ++i) {
        normal.push_back(0);
        normal.push_back(static_cast<uint8_t>(i));
    }
    auto longer = normal;
    longer.push_back(0x77);
    std::vector<Row> rows = {
        {"63-byte reply", withCrc(normal), true, 29},
        {"64-byte reply", withCrc(longer), true, 29},
        {"5-byte reply", withCrc({0x01, 0x03, 0x00}), true, 0},
        {"foreign address and function", withCrc({0x09, 0x04, 0x02, 0x12, 0x34}), true, 1},
        {"4 bytes", withCrc({0x01, 0x03}), false, 0},
        {"exception reply", withCrc({0x01, 0x83, 0x02}), false, 0},
        {"nothing", {}, false, 0},
    };
    for (const Row& r : rows) {
        answerWith(r.reply);
        RegisterBlock words{};
        int count = -1;
        EXPECT_EQ(ReadRegisters(1, 0, 29, words, count), r.ok) << r.what;
        if (r.ok) {
            EXPECT_EQ(count, r.words) << r.what;
        }
    }
    answerWith(withCrc(normal));
    RegisterBlock words{};
    int count = 0;
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(words[28], 28);
}

TEST_F(ScriptedReplyTest, SingleRegisterTransactionsCheckByteFiveAndTheEcho)
{
    struct Row {
        const char* what;
        std::vector<uint8_t> reply;
        bool readOk, writeParamOk, writeRegOk;
    };
    const std::vector<Row> rows = {
        {"echo of 0x1234", withCrc({0x01, 0x31, 0x00, 0x2C, 0x12, 0x34}), true, true, true},
        {"byte 5 differs", withCrc({0x01, 0x31, 0x00, 0x2C, 0x12, 0x35}), false, false, false},
        {"byte 4 differs", withCrc({0x01, 0x31, 0x00, 0x2C, 0x13, 0x34}), false, false, false},
        {"five bytes", withCrc({0x01, 0x31, 0x12}), false, false, false},
        {"exception", withCrc({0x01, 0xB1, 0x12, 0x34, 0x12, 0x34}), true, false, true},
        {"swapped CRC", swapped(withCrc({0x01, 0x31, 0x00, 0x2D, 0x12, 0x34})), false, false, false},
        // The CRC of this echo is 0xB0B0: either order is the same two bytes.
        {"swapped equal CRC bytes", swapped(withCrc({0x01, 0x31, 0x00, 0x2C, 0x12, 0x34})), true, true, true},
    };
    for (const Row& r : rows) {
        answerWith(r.reply);
        uint16_t value = 0;
        EXPECT_EQ(ReadParameter(1, 44, value) && value == 0x1234, r.readOk) << r.what;
        EXPECT_EQ(WriteParameter(1, 44, 0x1234), r.writeParamOk) << r.what;
        EXPECT_EQ(WriteRegister(1, 0, 0x1234), r.writeRegOk) << r.what;
    }
}

TEST_F(InProcessTest, TransactionStepsAndTimeouts)
{
    ASSERT_TRUE(OpenPort(1, 1, 1, 1)); // 300 bit/s: multiplier 6
    model().params_[Param::Comm_Cfg] = 0x0003;
    RegisterBlock words{};
    int count = 0;
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(count, 29);
    ASSERT_TRUE(ReadRawRegisters(1, 0, 15, words, count));
    EXPECT_EQ(count, 15);
    uint16_t v = 0;
    ASSERT_TRUE(ReadParameter(1, 45, v));
    ASSERT_TRUE(WriteParameter(1, 44, 3));
    ASSERT_TRUE(WriteRegister(1, 0, 0));
    // The five requests on the wire, function code, data bytes and CRC.
    EXPECT_EQ(line->frames, (std::vector<Frame>{
                                {0x01, 0x03, 0x00, 0x00, 0x00, 0x1D, 0x85, 0xC3},
                                {0x01, 0x30, 0x00, 0x00, 0x00, 0x0F, 0x01, 0xCA},
                                {0x01, 0x32, 0x00, 0x2D, 0x00, 0x01, 0x69, 0xC7},
                                {0x01, 0x31, 0x00, 0x2C, 0x00, 0x03, 0xFD, 0xC6},
                                {0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x89, 0xCA},
                            }));
    EXPECT_EQ(line->writeTimeouts, std::vector<int>(5, 148));
    EXPECT_EQ(line->readTimeouts,
              (std::vector<int>{6 * 512 + 100, 6 * 256 + 100, 6 * 256 + 100, 6 * 256 + 100, 6 * 8 + 100}));
    EXPECT_EQ(line->readSizes, (std::vector<size_t>{512, 256, 256, 256, 8}));
    // Each transaction purges and re-applies the saved setting; each read purges after.
    EXPECT_EQ(line->purgesAll, 1 + 5);
    EXPECT_EQ(line->purgesInput, 5);
    EXPECT_EQ(line->settings.size(), 1u + 5u);
    EXPECT_EQ(line->settings.back(), (LineSettings{300, Parity::None, 1}));
}

TEST_F(InProcessTest, CommCfgWriteReturnsAfterTheWriteWithoutReading)
{
    openAtDefault();
    const uint32_t before = clock.now;
    EXPECT_TRUE(WriteParameter(1, Param::Comm_Cfg, 0x0903));
    EXPECT_GE(clock.now - before, 100u); // the 100 ms pause during the write
    EXPECT_TRUE(line->readTimeouts.empty());
    EXPECT_EQ(model().params_[Param::Comm_Cfg], 0x0903);
    // The reply it sent anyway is dropped by the next transaction's purge.
    model().params_[Param::Comm_Cfg] = 0x0503;
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(line->lateBytesDropped, 8);
}

TEST_F(InProcessTest, NoPortHeldSendsNothing)
{
    RegisterBlock words{};
    int count = 0;
    uint16_t v = 0;
    EXPECT_FALSE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_FALSE(ReadRawRegisters(1, 0, 15, words, count));
    EXPECT_FALSE(ReadParameter(1, 7, v));
    EXPECT_FALSE(WriteParameter(1, 7, 0));
    EXPECT_FALSE(WriteRegister(1, 0, 0));
    EXPECT_TRUE(line->frames.empty());
    openAtDefault();
    EXPECT_TRUE(ClosePort());
    EXPECT_FALSE(ClosePort());
    EXPECT_FALSE(WriteRegister(1, 0, 0));
    EXPECT_TRUE(line->frames.empty());
}

TEST(BaudTable, RatesAndMultipliers)
{
    struct Row {
        int index, rate;
        uint32_t multiplier;
    };
    const Row rows[] = {
        {0, 9600, 1},  {1, 300, 6},    {2, 600, 5},    {3, 1200, 4},   {4, 2400, 3},  {5, 4800, 2},
        {6, 9600, 1},  {7, 19200, 1},  {8, 38400, 1},  {9, 57600, 1},  {10, 115200, 1}, {11, 9600, 1},
        {-1, 9600, 1},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(BaudTableEntry(r.index).rate, r.rate) << r.index;
        EXPECT_EQ(BaudTableEntry(r.index).multiplier, r.multiplier) << r.index;
    }
}

TEST_F(InProcessTest, OpenPortArgumentsOutOfRange)
{
    struct Row {
        int port, baud, parity, stop;
        std::string device;
        LineSettings settings;
        uint32_t multiplier;
    };
    qputenv("KV3370_COM1", "/dev/kv-one");
    qputenv("KV3370_COM2", "/dev/kv-two");
    qputenv("KV3370_COM3", "/dev/kv-three");
    qputenv("KV3370_COM4", "/dev/kv-four");
    const Row rows[] = {
        {0, 0, 0, 0, "/dev/kv-one", {9600, Parity::None, 1}, 1},
        {5, 11, 4, 3, "/dev/kv-one", {9600, Parity::None, 1}, 1},
        {4, 10, 3, 1, "/dev/kv-four", {115200, Parity::Even, 1}, 1},
        {1, 2, 2, 2, "/dev/kv-one", {600, Parity::Odd, 2}, 5},
        {2, 1, 1, 1, "/dev/kv-two", {300, Parity::None, 1}, 6},
        {3, 5, 3, 2, "/dev/kv-three", {4800, Parity::Even, 2}, 2},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(OpenPort(r.port, r.baud, r.parity, r.stop));
        EXPECT_EQ(line->openedNames.back(), r.device);
        EXPECT_EQ(PortState.savedSettings, r.settings);
        EXPECT_EQ(PortState.writeMultiplier, r.multiplier);
        EXPECT_EQ(PortState.readMultiplier, r.multiplier);
        ClosePort();
    }
    for (const char* name : {"KV3370_COM1", "KV3370_COM2", "KV3370_COM3", "KV3370_COM4"})
        qunsetenv(name);
}

TEST_F(InProcessTest, OpenFailsOnAMissingOrHeldPort)
{
    line->present = false;
    EXPECT_FALSE(OpenPort(1, 6, 1, 1));
    EXPECT_EQ(PortState.handle, nullptr);
    line->present = true;
    line->heldElsewhere = true;
    EXPECT_FALSE(OpenPort(1, 6, 1, 1));
}

TEST_F(InProcessTest, TransducerFaultsFailTheTransaction)
{
    struct Row {
        Fault fault;
        bool readOk;  // ReadRegisters
        bool writeOk; // WriteParameter
    };
    // A foreign station and a split reply are accepted; a short block reply passes the
    // link (the caller sees fewer words); a short single reply fails its CRC.
    const Row rows[] = {
        {Fault::None, true, true},          {Fault::Silent, false, false},
        {Fault::BadCrc, false, false},      {Fault::Exception, false, false},
        {Fault::ShortReply, true, false},   {Fault::TrailingByte, false, false},
        {Fault::SplitPause, true, true},    {Fault::LateReply, false, false},
        {Fault::OtherStation, true, true},
    };
    openAtDefault();
    for (const Row& r : rows) {
        model().setFault(r.fault);
        RegisterBlock words{};
        int count = 0;
        EXPECT_EQ(ReadRegisters(1, 0, 29, words, count), r.readOk) << static_cast<int>(r.fault);
        if (r.readOk) {
            EXPECT_EQ(count, r.fault == Fault::ShortReply ? 28 : 29);
        }
        EXPECT_EQ(WriteParameter(1, Param::Wire_Cfg, 2), r.writeOk) << static_cast<int>(r.fault);
    }
    // A trailing 0x00 passes, though: the CRC of a message followed by its CRC low byte is
    // that CRC's high byte followed by 0x00, so the check one byte later still holds.
    model().setFault(Fault::TrailingByte);
    model().trailingByte = 0x00;
    RegisterBlock words{};
    int count = 0;
    EXPECT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(count, 29);
    EXPECT_TRUE(WriteParameter(1, Param::Wire_Cfg, 2));

    // After a late reply the next transaction starts clean.
    model().setFault(Fault::None);
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    EXPECT_EQ(v, 1);
}

TEST_F(InProcessTest, DeviceGoingAwayFailsCleanly)
{
    openAtDefault();
    line->vanishAfterFrames = 1;
    uint16_t v = 0;
    EXPECT_TRUE(ReadParameter(1, 45, v));
    EXPECT_FALSE(ReadParameter(1, 45, v));
    EXPECT_FALSE(WriteParameter(1, 44, 3));
    EXPECT_TRUE(ClosePort());
}

TEST(BusyWait, CountsAcrossTheWrapAround)
{
    uint32_t now = 0xFFFFFFFFu - 50;
    SetTickCounter([&now] { return now++; });
    EXPECT_EQ(BusyWait(100), 100);
    EXPECT_EQ(now, 50u); // wrapped past zero
    EXPECT_LE(BusyWait(-5), 1);
    SetTickCounter(nullptr);
}

TEST(PortNames, EnvironmentNamesTheDevice)
{
    qputenv("KV3370_COM3", "/dev/ttyUSB7");
    EXPECT_EQ(PortDeviceName(3), "/dev/ttyUSB7");
    qunsetenv("KV3370_COM3");
#ifndef Q_OS_WIN
    EXPECT_FALSE(PortDeviceName(3).empty());
#endif
}
