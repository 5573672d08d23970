#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QSerialPortInfo>

#include "device/register_map.h"
#include "link/port_names.h"
#include "tests/fixtures.h"
#include "tests/scripted_device.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

// The reply with its two CRC bytes in the wrong order.
std::vector<uint8_t> swapped(std::vector<uint8_t> b)
{
    std::swap(b[b.size() - 2], b[b.size() - 1]);
    return b;
}

// The reply to each request comes one byte every `gapMs`, and a chattering line goes on
// sending 0x55 after it (for 100 s, so that a read that never stops still ends).
sim::Responder Trickle(std::vector<uint8_t> reply, int64_t gapMs, bool chatters)
{
    return [=](const LineSettings&, const uint8_t*, size_t) {
        std::vector<sim::Arrival> out;
        for (size_t i = 0; i < reply.size(); ++i)
            out.push_back({reply[i], gapMs * static_cast<int64_t>(i + 1)});
        for (int64_t at = gapMs * static_cast<int64_t>(reply.size() + 1); chatters && at < 100000; at += gapMs)
            out.push_back({0x55, at});
        return out;
    };
}

class ScriptedReplyTest : public ::testing::Test {
protected:
    void answerWith(sim::Responder respond)
    {
        ClosePort();
        line->respond = std::move(respond);
        ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    }
    void answerWith(const std::vector<uint8_t>& reply) { answerWith(sim::AnswerAlways(reply)); }
    void SetUp() override
    {
        line->clock = &clock;
        sim::InstallInProcessLine(line);
        clock.install();
    }
    void TearDown() override
    {
        ClosePort();
        SetDeviceFactory(nullptr);
        FakeClock::uninstall();
    }
    FakeClock clock;
    std::shared_ptr<sim::InProcessLine> line = std::make_shared<sim::InProcessLine>();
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
        {"63-byte reply", WithCrc(normal), true, 29},
        {"64-byte reply", WithCrc(longer), true, 29},
        {"5-byte reply", WithCrc({0x01, 0x03, 0x00}), true, 0},
        // The quick link does not take an answer to another request.
        {"foreign address and function", WithCrc({0x09, 0x04, 0x02, 0x12, 0x34}), !QuickLink(), 1},
        {"foreign address", WithCrc({0x09, 0x03, 0x02, 0x12, 0x34}), !QuickLink(), 1},
        {"foreign function", WithCrc({0x01, 0x04, 0x02, 0x12, 0x34}), !QuickLink(), 1},
        {"4 bytes", WithCrc({0x01, 0x03}), false, 0},
        {"exception reply", WithCrc({0x01, 0x83, 0x02}), false, 0},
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
    answerWith(WithCrc(normal));
    RegisterBlock words{};
    int count = 0;
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(words[28], 28);
}

TEST_F(ScriptedReplyTest, ReadsEndByTheirTimeOutOnASlowOrChatteringLine)
{
    std::vector<uint8_t> block{0x01, 0x03, 58};
    block.resize(61, 0x00);
    struct Row {
        const char* what;
        bool write; // WriteRegister of 0x1234, else ReadRegisters of 29
        uint32_t gapMs;
        bool chatters;
        bool ok;
        uint32_t timeoutMs; // 9600 bit/s: multiplier 1
    };
    const Row rows[] = {
        // 50 ms a byte: 12 bytes by the time-out, a cut reply.
        {"slow block", false, 50, false, false, 512 + 100},
        {"block, then chatter", false, 1, true, false, 512 + 100},
        // The read of eight bytes ends with them.
        {"echo, then chatter", true, 1, true, true, 8 + 100},
    };
    for (const Row& r : rows) {
        const auto reply = r.write ? WithCrc({0x01, 0x06, 0x00, 0x00, 0x12, 0x34}) : WithCrc(block);
        answerWith(Trickle(reply, r.gapMs, r.chatters));
        RegisterBlock words{};
        int count = 0;
        const uint32_t before = clock.now;
        EXPECT_EQ(r.write ? WriteRegister(1, 0, 0x1234) : ReadRegisters(1, 0, 29, words, count), r.ok) << r.what;
        // The quick link's quiet wait may add its 3 ms, the tick reads a few more.
        EXPECT_LE(clock.now - before, r.timeoutMs + 20) << r.what;
    }
}

TEST_F(ScriptedReplyTest, AddressWriteMayBeAnsweredFromTheNewAddress)
{
    answerWith(WithCrc({0x09, 0x31, 0x00, 0x2D, 0x00, 0x09}));
    EXPECT_TRUE(WriteParameter(7, 45, 9));
    answerWith(WithCrc({0x08, 0x31, 0x00, 0x2D, 0x00, 0x09})); // neither the old nor the new address
    EXPECT_EQ(WriteParameter(7, 45, 9), !QuickLink());
    // Only the address write: another register's value is no station.
    answerWith(WithCrc({0x09, 0x31, 0x00, 0x2C, 0x00, 0x09}));
    EXPECT_EQ(WriteParameter(7, 44, 9), !QuickLink());
}

TEST_F(ScriptedReplyTest, SingleRegisterTransactionsCheckByteFiveAndTheEcho)
{
    // Byte 1 of a reply: kOwn is the function of the transaction that reads it, kOwnException
    // that function | 0x80.
    constexpr uint8_t kOwn = 0x00, kOwnException = 0x80;
    enum class Crc { Right, Zero, Swapped };
    constexpr int kRefused = -1;
    struct Row {
        const char* what;
        std::vector<uint8_t> reply; // without its CRC
        Crc crc;
        int readValue; // what ReadParameter delivers, or kRefused
        bool writeParamOk, writeRegOk;
    };
    const bool plain = !QuickLink();
    const int plainValue = plain ? 0x1234 : kRefused;
    const std::vector<Row> rows = {
        {"echo of 0x1234", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x34}, Crc::Right, 0x1234, true, true},
        // A read has no echo to compare: it delivers what came.
        {"byte 5 differs", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x35}, Crc::Right, 0x1235, false, false},
        {"byte 4 differs", {0x01, kOwn, 0x00, 0x2C, 0x13, 0x34}, Crc::Right, 0x1334, false, false},
        {"five bytes", {0x01, kOwn, 0x12}, Crc::Right, kRefused, false, false},
        {"exception", {0x01, kOwnException, 0x12, 0x34, 0x12, 0x34}, Crc::Right, kRefused, false, false},
        {"zero CRC", {0x01, kOwn, 0x00, 0x2C, 0x12, 0x34}, Crc::Zero, kRefused, false, false},
        // Register 0x2D: none of the three CRCs has two equal bytes, which either order would pass.
        {"swapped CRC", {0x01, kOwn, 0x00, 0x2D, 0x12, 0x34}, Crc::Swapped, kRefused, false, false},
        // Only the length, the CRC and the echo count on the plain link.
        {"another function", {0x01, 0x04, 0x00, 0x2C, 0x12, 0x34}, Crc::Right, plainValue, plain, plain},
        {"another function's exception", {0x01, 0xB1, 0x00, 0x2C, 0x12, 0x34}, Crc::Right, plainValue, false, plain},
        {"another station", {0x02, kOwn, 0x00, 0x2C, 0x12, 0x34}, Crc::Right, plainValue, plain, plain},
    };
    auto replyTo = [](const Row& r, uint8_t function) {
        std::vector<uint8_t> b = r.reply;
        if (b[1] == kOwn || b[1] == kOwnException)
            b[1] |= function;
        switch (r.crc) {
        case Crc::Right: return WithCrc(b);
        case Crc::Swapped: return swapped(WithCrc(b));
        case Crc::Zero: break;
        }
        b.insert(b.end(), {0x00, 0x00});
        return b;
    };
    for (const Row& r : rows) {
        uint16_t value = 0;
        answerWith(replyTo(r, FnReadParameter));
        EXPECT_EQ(ReadParameter(1, 44, value) ? value : kRefused, r.readValue) << r.what;
        answerWith(replyTo(r, FnWriteParameter));
        EXPECT_EQ(WriteParameter(1, 44, 0x1234), r.writeParamOk) << r.what;
        answerWith(replyTo(r, FnWriteRegister));
        EXPECT_EQ(WriteRegister(1, 0, 0x1234), r.writeRegOk) << r.what;
    }
    // A five-byte reply has no byte 5, not even when byte 4 (its CRC high byte) is the
    // value's high byte and the value's low byte is 0, as the buffer past the reply may be.
    for (uint8_t function : {FnWriteParameter, FnWriteRegister}) {
        const auto five = WithCrc({0x01, function, 0x00});
        answerWith(five);
        const uint16_t value = static_cast<uint16_t>(five[4] << 8);
        EXPECT_FALSE(function == FnWriteParameter ? WriteParameter(1, 44, value) : WriteRegister(1, 0, value))
            << int(function);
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
    if (!QuickLink()) { // the quick link's reads: QuickReadsAskForWhatIsStillMissing
        EXPECT_EQ(line->readTimeouts,
                  (std::vector<int>{6 * 512 + 100, 6 * 256 + 100, 6 * 256 + 100, 6 * 256 + 100, 6 * 8 + 100}));
        EXPECT_EQ(line->readSizes, (std::vector<size_t>{512, 256, 256, 256, 8}));
    }
    // Each transaction purges and re-applies the saved setting; each read purges after.
    EXPECT_EQ(line->purgesAll, 1 + 5);
    EXPECT_EQ(line->purgesInput, 5);
    EXPECT_EQ(line->settings.size(), 1u + 5u);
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
    const EnvVar com1("KV3370_COM1", "/dev/kv-one"), com2("KV3370_COM2", "/dev/kv-two"),
        com3("KV3370_COM3", "/dev/kv-three"), com4("KV3370_COM4", "/dev/kv-four");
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
    EnvVar com3("KV3370_COM3", "/dev/ttyUSB7");
    EXPECT_EQ(PortDeviceName(3), "/dev/ttyUSB7");
    com3.unset();
#ifndef Q_OS_WIN
    EXPECT_FALSE(PortDeviceName(3).empty());
    // Without it COMn is the n-th port present, in the order of the paths, else /dev/ttyS<n-1>.
    QStringList present;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        present << info.systemLocation();
    std::sort(present.begin(), present.end());
    for (int n = 1; n <= 4; ++n) {
        const EnvVar unset("KV3370_COM" + std::to_string(n));
        EXPECT_EQ(PortDeviceName(n), n <= present.size() ? present.at(n - 1).toStdString()
                                                         : "/dev/ttyS" + std::to_string(n - 1));
    }
#endif
}
