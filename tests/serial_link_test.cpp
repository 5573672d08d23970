#include <gtest/gtest.h>

#include <functional>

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
        FakeClock::uninstall();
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
        // The quick link does not take an answer to another request.
        {"foreign address and function", withCrc({0x09, 0x04, 0x02, 0x12, 0x34}), !QuickLink(), 1},
        {"foreign address", withCrc({0x09, 0x03, 0x02, 0x12, 0x34}), !QuickLink(), 1},
        {"foreign function", withCrc({0x01, 0x04, 0x02, 0x12, 0x34}), !QuickLink(), 1},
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

TEST_F(ScriptedReplyTest, AddressWriteMayBeAnsweredFromTheNewAddress)
{
    answerWith(withCrc({0x09, 0x31, 0x00, 0x2D, 0x00, 0x09}));
    EXPECT_TRUE(WriteParameter(7, 45, 9));
    answerWith(withCrc({0x08, 0x31, 0x00, 0x2D, 0x00, 0x09})); // neither the old nor the new address
    EXPECT_EQ(WriteParameter(7, 45, 9), !QuickLink());
}

TEST_F(ScriptedReplyTest, SingleRegisterTransactionsCheckByteFiveAndTheEcho)
{
    // Byte 1 of a reply: kOwn is the function of the transaction that reads it, kOwnException
    // that function | 0x80.
    constexpr uint8_t kOwn = 0x00, kOwnException = 0x80;
    struct Row {
        const char* what;
        std::vector<uint8_t> reply; // without its CRC
        bool crcOk;
        bool readOk, writeParamOk, writeRegOk;
    };
    const bool plain = !QuickLink();
    const std::vector<Row> rows = {
        {"echo of 0x1234", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x34}, true, true, true, true},
        {"echo mismatch", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x35}, true, false, false, false},
        {"five bytes", {0x01, kOwn, 0x12}, true, false, false, false},
        {"exception", {0x01, kOwnException, 0x12, 0x34, 0x12, 0x34}, true, false, false, false},
        {"swapped CRC", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x34}, false, false, false, false},
        // Only the length, the CRC and the echo count on the plain link.
        {"another function", {0x01, 0x04, 0x00, 0x2C, 0x12, 0x34}, true, plain, plain, plain},
        {"another function's exception", {0x01, 0xB1, 0x00, 0x2C, 0x12, 0x34}, true, plain, false, plain},
        {"another station", {0x02, kOwn, 0x00, 0x2C, 0x12, 0x34}, true, plain, plain, plain},
    };
    auto replyTo = [](const Row& r, uint8_t function) {
        std::vector<uint8_t> b = r.reply;
        if (b[1] == kOwn || b[1] == kOwnException)
            b[1] |= function;
        if (r.crcOk)
            return withCrc(b);
        b.insert(b.end(), {0x00, 0x00});
        return b;
    };
    for (const Row& r : rows) {
        uint16_t value = 0;
        answerWith(replyTo(r, FnReadParameter));
        EXPECT_EQ(ReadParameter(1, 44, value) && value == 0x1234, r.readOk) << r.what;
        answerWith(replyTo(r, FnWriteParameter));
        EXPECT_EQ(WriteParameter(1, 44, 0x1234), r.writeParamOk) << r.what;
        answerWith(replyTo(r, FnWriteRegister));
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
    uint16_t v = 0;
    ASSERT_TRUE(ReadParameter(1, 45, v));
    ASSERT_TRUE(WriteRegister(1, 0, 0));
    EXPECT_EQ(line->writeTimeouts, (std::vector<int>{148, 148, 148}));
    if (!QuickLink()) { // the quick link's reads: QuickReadsAskForWhatIsStillMissing
        EXPECT_EQ(line->readTimeouts, (std::vector<int>{6 * 512 + 100, 6 * 256 + 100, 6 * 8 + 100}));
        EXPECT_EQ(line->readSizes, (std::vector<size_t>{512, 256, 8}));
    }
    // Each transaction purges and re-applies the saved setting; each read purges after.
    EXPECT_EQ(line->purgesAll, 1 + 3);
    EXPECT_EQ(line->purgesInput, 3);
    EXPECT_EQ(line->settings.size(), 1u + 3u);
    EXPECT_EQ(line->settings.back(), (LineSettings{300, Parity::None, 1}));
}

TEST_F(InProcessTest, QuickReadsAskForWhatIsStillMissing)
{
    const LinkMode quick(true);
    openAtDefault(); // 9600 bit/s, 10 bits a character
    struct Row {
        const char* what;
        Fault fault;
        std::function<bool()> call;
        std::vector<size_t> sizes; // the link's reads, the last one for 3.5 characters of quiet
    };
    RegisterBlock words{};
    int count = 0;
    uint16_t v = 0;
    const Row rows[] = {
        {"block", Fault::None, [&] { return ReadRegisters(1, 0, 29, words, count) && count == 29; }, {1, 1, 1, 60, 1}},
        {"short block", Fault::ShortReply, [&] { return ReadRegisters(1, 0, 29, words, count) && count == 28; },
         {1, 1, 1, 58, 1}},
        {"parameter", Fault::None, [&] { return ReadParameter(1, Param::Addr, v) && v == 1; }, {1, 1, 6, 1}},
        {"trailing byte", Fault::TrailingByte, [&] { return !ReadParameter(1, Param::Addr, v); }, {1, 1, 6, 1, 1}},
        {"exception", Fault::Exception, [&] { return !ReadParameter(1, Param::Addr, v); }, {1, 1, 3, 1}},
        // Refused at its station byte, then drained byte by byte until the line is quiet.
        {"other station", Fault::OtherStation, [&] { return !ReadParameter(1, Param::Addr, v); },
         std::vector<size_t>(9, 1)},
        // Quiet for longer than 3.5 characters already.
        {"silent", Fault::Silent, [&] { return !ReadParameter(1, Param::Addr, v); }, {1}},
    };
    for (const Row& r : rows) {
        model().setFault(r.fault);
        line->readSizes.clear();
        line->readTimeouts.clear();
        EXPECT_TRUE(r.call()) << r.what;
        EXPECT_EQ(line->readSizes, r.sizes) << r.what;
        // No first byte within 12.5 characters and 50 ms: silent. Quiet: 3.5 characters.
        EXPECT_EQ(line->readTimeouts.front(), 14 + 50) << r.what;
        if (r.fault != Fault::Silent) {
            EXPECT_EQ(line->readTimeouts.back(), 3) << r.what; // the rest of 3.65 ms before the next request
        }
    }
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

TEST_F(InProcessTest, OpenPortArgumentsOutOfRange)
{
    struct Row {
        int port, baud, parity, stop;
        std::string device;
        LineSettings settings;
    };
    qputenv("KV3370_COM1", "/dev/kv-one");
    qputenv("KV3370_COM4", "/dev/kv-four");
    const Row rows[] = {
        {0, 0, 0, 0, "/dev/kv-one", {9600, Parity::None, 1}},
        {5, 11, 4, 3, "/dev/kv-one", {9600, Parity::None, 1}},
        {4, 10, 3, 1, "/dev/kv-four", {115200, Parity::Even, 1}},
        {1, 2, 2, 2, "/dev/kv-one", {600, Parity::Odd, 2}},
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(OpenPort(r.port, r.baud, r.parity, r.stop));
        EXPECT_EQ(line->openedNames.back(), r.device);
        EXPECT_EQ(PortState.savedSettings, r.settings);
        ClosePort();
    }
    qunsetenv("KV3370_COM1");
    qunsetenv("KV3370_COM4");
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
    // A foreign station (on the plain link) and a split reply are accepted; a short block reply passes the
    // link (the caller sees fewer words); a short single reply fails its CRC.
    const Row rows[] = {
        {Fault::None, true, true},          {Fault::Silent, false, false},
        {Fault::BadCrc, false, false},      {Fault::Exception, false, false},
        {Fault::ShortReply, true, false},   {Fault::TrailingByte, false, false},
        {Fault::SplitPause, true, true},    {Fault::LateReply, false, false},
        {Fault::OtherStation, !QuickLink(), !QuickLink()},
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
    for (bool quick : {false, true}) {
        const LinkMode mode(quick);
        uint32_t now = 0xFFFFFFFFu - 50;
        int reads = 0;
        uint32_t slept = 0;
        SetTickCounter([&] { return ++reads, now++; });
        SetSleeper([&](uint32_t ms) { slept += ms, now += ms; });
        const int32_t elapsed = BusyWait(100);
        EXPECT_GE(elapsed, 100) << quick;
        EXPECT_LE(elapsed, 101) << quick;
        EXPECT_LT(now, 60u) << quick; // wrapped past zero
        if (quick) { // slept, not spun
            EXPECT_LE(reads, 4);
            EXPECT_GE(slept, 98u);
        } else {
            EXPECT_EQ(slept, 0u);
        }
        EXPECT_LE(BusyWait(-5), 1);
    }
    FakeClock::uninstall();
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
