#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QSerialPortInfo>

#include "commands/commands.h"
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
        // The quick link wants a byte count of twice the count asked, and just that many bytes.
        {"64-byte reply", WithCrc(longer), !QuickLink(), 29},
        {"5-byte reply", WithCrc({0x01, 0x03, 0x00}), !QuickLink(), 0},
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
        // The quick link ends with the reply; the chatter after it goes before the next request.
        {"block, then chatter", false, 1, true, QuickLink(), 512 + 100},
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
        EXPECT_EQ(WriteRegister(1, 44, 0x1234), r.writeRegOk) << r.what;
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
    // Each transaction purges, each read purges after; the saved setting, which the port still
    // holds, went on at the open only.
    EXPECT_EQ(line->purgesAll, 1 + 5);
    EXPECT_EQ(line->purgesInput, 5);
    EXPECT_EQ(line->settings.size(), 1u);
    EXPECT_EQ(line->settings.back(), (LineSettings{300, Parity::None, 1}));
}

TEST_F(InProcessTest, TheLineSettingIsAppliedOnlyWhereThePortNoLongerHoldsIt)
{
    // A run of readouts at one setting: at the open only.
    openAtDefault();
    RegisterBlock words{};
    int count = 0;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(line->settings, std::vector<LineSettings>{(LineSettings{9600, Parity::None, 1})});

    // The search: once for each attempt, at its open, however many probes it makes.
    ClosePort();
    line->clearRecord();
    model().params_[Param::Comm_Cfg] = 0x0703; // 38400 bit/s: found at attempt 8
    const SearchResult found = Search(Link(), 1);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(line->settings.size(), 8u);
    EXPECT_EQ(line->settings.front(), (LineSettings{300, Parity::None, 1}));
    EXPECT_EQ(line->settings.back(), (LineSettings{38400, Parity::None, 1}));
    EXPECT_EQ(line->frames.size(), 7u + 2u); // seven silent probes, then both probes answered
}

TEST_F(InProcessTest, QuickReadsAskForWhatIsStillMissing)
{
    const LinkMode quick(true);
    openAtDefault(); // 9600 bit/s, 10 bits a character
    struct Row {
        const char* what;
        Fault fault;
        std::function<bool()> call;
        std::vector<size_t> sizes; // the link's reads, the last one for what came with the reply
        uint32_t lastTimeoutMs;    // 0: it takes only what has come
    };
    RegisterBlock words{};
    int count = 0;
    uint16_t v = 0;
    const Row rows[] = {
        {"block", Fault::None, [&] { return ReadRegisters(1, 0, 29, words, count) && count == 29; }, {1, 1, 1, 60, 1},
         0},
        // Read to the end its byte count gives, then refused: 56 bytes are not the 58 asked.
        {"short block", Fault::ShortReply, [&] { return !ReadRegisters(1, 0, 29, words, count); }, {1, 1, 1, 58, 1},
         0},
        {"parameter", Fault::None, [&] { return ReadParameter(1, Param::Addr, v) && v == 1; }, {1, 1, 6, 1}, 0},
        {"trailing byte", Fault::TrailingByte, [&] { return !ReadParameter(1, Param::Addr, v); }, {1, 1, 6, 1, 1},
         0},
        {"exception", Fault::Exception, [&] { return !ReadParameter(1, Param::Addr, v); }, {1, 1, 3, 1}, 0},
        // Refused at its station byte, then drained byte by byte until the line is quiet: the
        // rest of 3.65 ms is waited out before the next request.
        {"other station", Fault::OtherStation, [&] { return !ReadParameter(1, Param::Addr, v); },
         std::vector<size_t>(9, 1), 3},
        // Quiet for longer than 3.5 characters already.
        {"silent", Fault::Silent, [&] { return !ReadParameter(1, Param::Addr, v); }, {1}, 0},
    };
    for (const Row& r : rows) {
        model().setFault(r.fault);
        line->readSizes.clear();
        line->readTimeouts.clear();
        EXPECT_TRUE(r.call()) << r.what;
        EXPECT_EQ(line->readSizes, r.sizes) << r.what;
        // No first byte within 12.5 characters and 50 ms: silent.
        EXPECT_EQ(line->readTimeouts.front(), 14 + 50) << r.what;
        if (r.fault != Fault::Silent) {
            EXPECT_EQ(line->readTimeouts.back(), r.lastTimeoutMs) << r.what;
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

// A termination signal ends the program between the transactions of the command the
// interface thread is running: the process-wide link sends nothing more, a station's own link
// goes on until its run is stopped.
TEST_F(InProcessTest, AnEndingProgramsLinkSendsNothingMoreWhileAStationsLinkGoesOn)
{
    openAtDefault();
    RegisterBlock words{};
    int count = 0;
    uint16_t v = 0;
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    const size_t sent = line->frames.size();

    SetLinkEnding(true);
    EXPECT_FALSE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_FALSE(ReadRawRegisters(1, 0, 15, words, count));
    EXPECT_FALSE(ReadParameter(1, 7, v));
    EXPECT_FALSE(WriteParameter(1, 7, 0));
    EXPECT_FALSE(WriteRegister(1, 0, 0));
    EXPECT_EQ(line->frames.size(), sent);
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::PortNotOpen);

    // The line is one: the program's port let go, a station's link takes it.
    ASSERT_TRUE(ClosePort());
    SerialLink station;
    station.SetDeviceFactory([l = line] { return std::unique_ptr<SerialDevice>(new sim::ModelPort(l)); });
    ASSERT_TRUE(station.Open(1, 6, 1, 1));
    EXPECT_TRUE(station.ReadParameter(1, 7, v));
    EXPECT_EQ(line->frames.size(), sent + 1);
    station.Close();
    SetLinkEnding(false);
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
    // plain link (the caller sees fewer words), not the quick one; a short single reply fails its CRC.
    const Row rows[] = {
        {Fault::None, true, true},          {Fault::Silent, false, false},
        {Fault::BadCrc, false, false},      {Fault::Exception, false, false},
        {Fault::ShortReply, !QuickLink(), false},   {Fault::TrailingByte, false, false},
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
    // that CRC's high byte followed by 0x00, so the check one byte later still holds. The
    // quick link counts a block reply's bytes and refuses the 64.
    model().setFault(Fault::TrailingByte);
    model().trailingByte = 0x00;
    RegisterBlock words{};
    int count = 0;
    EXPECT_EQ(ReadRegisters(1, 0, 29, words, count), !QuickLink());
    if (!QuickLink()) {
        EXPECT_EQ(count, 29);
    }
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

TEST_F(ScriptedReplyTest, QuickLinkRefusesRepliesToAnotherRequest)
{
    // Taken by the default link (length and CRC hold), refused by the quick one.
    enum class Call { Block, Raw, Read, WriteParam, WriteReg };
    struct Row {
        const char* what;
        Call call;
        std::vector<uint8_t> reply;
    };
    auto block = [](uint8_t byteCount, int words) {
        std::vector<uint8_t> b{0x01, 0x03, byteCount};
        for (int i = 0; i < words; ++i)
            b.insert(b.end(), {0x00, static_cast<uint8_t>(i)});
        return WithCrc(b);
    };
    std::vector<uint8_t> noise{0x01, 0x03, 0xC4};
    uint32_t seed = 17;
    while (noise.size() < 253) {
        seed = seed * 1103515245u + 12345u;
        noise.push_back(static_cast<uint8_t>(seed >> 16));
    }
    const Row rows[] = {
        {"byte count 2 carrying 29 words", Call::Block, block(2, 29)},
        {"255 random bytes with a valid CRC", Call::Block, WithCrc(noise)},
        {"byte count 58 carrying 30 words", Call::Block, block(58, 30)},
        {"raw samples: byte count 16 for 15 words asked", Call::Raw,
         [&] { auto b = block(16, 15); b[1] = FnReadRaw; return WithCrc({b.begin(), b.end() - 2}); }()},
        {"0x32 reply naming register 0x99", Call::Read, WithCrc({0x01, 0x32, 0x00, 0x99, 0xBE, 0xEF})},
        {"0x31 reply naming register 0x99", Call::WriteParam, WithCrc({0x01, 0x31, 0x00, 0x99, 0x12, 0x34})},
        {"0x06 reply naming register 0x99", Call::WriteReg, WithCrc({0x01, 0x06, 0x00, 0x99, 0x12, 0x34})},
    };
    for (const Row& r : rows) {
        answerWith(r.reply);
        RegisterBlock words{};
        int count = 0;
        uint16_t value = 0;
        bool ok = false;
        switch (r.call) {
        case Call::Block: ok = ReadRegisters(1, 0, 29, words, count); break;
        case Call::Raw: ok = ReadRawRegisters(1, 0, 15, words, count); break;
        case Call::Read: ok = ReadParameter(1, 44, value); break;
        case Call::WriteParam: ok = WriteParameter(1, 44, 0x1234); break;
        case Call::WriteReg: ok = WriteRegister(1, 0, 0x1234); break;
        }
        EXPECT_EQ(ok, !QuickLink()) << r.what;
        if (ok && r.call == Call::Read) {
            EXPECT_EQ(value, 48879) << r.what;
        }
    }
    // The same replies with the right byte count and register are taken by both.
    answerWith(block(58, 29));
    RegisterBlock words{};
    int count = 0;
    EXPECT_TRUE(ReadRegisters(1, 0, 29, words, count));
    EXPECT_EQ(count, 29);
    answerWith(WithCrc({0x01, 0x32, 0x00, 0x2C, 0xBE, 0xEF}));
    uint16_t value = 0;
    EXPECT_TRUE(ReadParameter(1, 44, value));
    EXPECT_EQ(value, 48879);
}

namespace {

// A line that hears every request: its own bytes come back at once, then (with `answers`)
// the transducer's reply after a turnaround.
sim::Responder Echoing(sim::InProcessLine* line, bool answers)
{
    // The line holds its responder: a pointer, not a share, or neither would ever go.
    return [line, answers](const LineSettings& wire, const uint8_t* data, size_t size) {
        std::vector<sim::Arrival> out;
        for (size_t i = 0; i < size; ++i)
            out.push_back({data[i], 0});
        if (answers) {
            for (const sim::Reply& r : line->model.feed(sim::Wire{wire, true}, data, size))
                for (uint8_t b : r.bytes)
                    out.push_back({b, 5});
        }
        return out;
    };
}

} // namespace

TEST_F(InProcessTest, ReadoutOverAnEchoingLine)
{
    // Without echo removal. A loopback plug: the request's own bytes are a well-formed block
    // reply of one word to the default link, which takes it (the readout then counts too few
    // words); the quick link refuses its byte count. In front of a transducer the echo and
    // the reply make one frame whose CRC fails on both links.
    for (const bool answers : {false, true}) {
        ClosePort();
        line->respond = Echoing(line.get(), answers);
        openAtDefault();
        RegisterBlock words{};
        int count = 0;
        const bool ok = ReadRegisters(1, 0, 29, words, count);
        EXPECT_EQ(ok, !answers && !QuickLink()) << answers;
        if (ok) {
            EXPECT_EQ(count, 1);
        }
        EXPECT_EQ(ReadRawRegisters(1, 3, 1, words, count), !answers && !QuickLink()) << answers;
    }
}

namespace {

// The in-process port, until `refuse` is set: then its line settings are refused.
class RefusingPort final : public SerialDevice {
public:
    RefusingPort(std::shared_ptr<sim::InProcessLine> line, const bool& refuse) : port_(std::move(line)), refuse_(refuse) {}
    bool open(const std::string& name) override { return port_.open(name); }
    void close() override { port_.close(); }
    bool applySettings(const LineSettings& s) override { return !refuse_ && port_.applySettings(s); }
    void purgeAll() override { port_.purgeAll(); }
    void purgeInput() override { port_.purgeInput(); }
    bool startWrite(const uint8_t* data, size_t size) override { return port_.startWrite(data, size); }
    bool finishWrite(int timeoutMs) override { return port_.finishWrite(timeoutMs); }
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override
    {
        return port_.read(buffer, size, timeoutMs, received);
    }

private:
    sim::ModelPort port_;
    const bool& refuse_;
};

} // namespace

TEST_F(InProcessTest, APortThatRefusesItsLineSettingsFailsTheTransaction)
{
    bool refuse = false;
    SetDeviceFactory([&] { return std::unique_ptr<SerialDevice>(new RefusingPort(line, refuse)); });
    openAtDefault();
    uint16_t v = 0;
    ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
    refuse = true;
    line->frames.clear();
    EXPECT_FALSE(ReadParameter(1, Param::Addr, v));
    EXPECT_FALSE(WriteRegister(1, 0, 0));
    EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::IoError);
    EXPECT_TRUE(line->frames.empty()); // as after a failed write: nothing more is tried
    refuse = false;
    EXPECT_TRUE(ReadParameter(1, Param::Addr, v));
    // And an open whose line setting is refused holds no port.
    ClosePort();
    refuse = true;
    EXPECT_FALSE(OpenPort(1, 6, 1, 1));
    EXPECT_EQ(LastLinkResult().openError, OpenError::Settings);
}

TEST_F(InProcessTest, QuickLinkEndsWithTheReplyAndWaitsTheQuietOutBeforeTheNextRequest)
{
    const LinkMode quick(true);
    struct Row {
        int baudIndex;
        uint32_t quietMs; // 3.5 characters on the millisecond clock, 1.75 ms at least above 19200
    };
    for (const Row r : {Row{6, 4}, Row{7, 2}, Row{10, 2}}) {
        ClosePort();
        model().params_[Param::Comm_Cfg] = static_cast<uint16_t>((r.baudIndex - 1) << 8 | 3);
        std::vector<uint32_t> requests; // when each request had gone out
        line->respond = [&](const LineSettings& wire, const uint8_t* data, size_t size) {
            requests.push_back(clock.now);
            std::vector<sim::Arrival> out;
            for (const sim::Reply& reply : line->model.feed(sim::Wire{wire, true}, data, size))
                for (size_t i = 0; i < reply.bytes.size(); ++i)
                    out.push_back({reply.bytes[i], 5 + static_cast<int64_t>(i) / 16});
            return out;
        };
        ASSERT_TRUE(OpenPort(1, r.baudIndex, 1, 1));
        RegisterBlock words{};
        int count = 0;
        ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count)) << static_cast<int>(LastLinkResult().outcome);
        // 63 bytes: the last one 5 + 3 ms after the request.
        const uint32_t last = requests.at(0) + 8;
        EXPECT_EQ(clock.now, last) << r.baudIndex; // the readout ends with its reply
        uint16_t v = 0;
        ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
        ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_GE(requests[1] - last, r.quietMs) << r.baudIndex;
        EXPECT_GE(requests[2] - (requests[1] + 5), r.quietMs) << r.baudIndex;
        // The wait is not added to a gap the caller has already left.
        clock.now += 50;
        const uint32_t before = clock.now;
        ASSERT_TRUE(ReadParameter(1, Param::Addr, v));
        EXPECT_EQ(requests.back(), before) << r.baudIndex;
    }
}

namespace {

// Echo removal on for a scope.
class EchoMode {
public:
    explicit EchoMode(bool on) : was_(EchoLink()) { SetEchoLink(on); }
    ~EchoMode() { SetEchoLink(was_); }
    EchoMode(const EchoMode&) = delete;
    EchoMode& operator=(const EchoMode&) = delete;

private:
    bool was_;
};

} // namespace

TEST_F(InProcessTest, EchoOfATwoWireAdapterWithAndWithoutEchoRemoval)
{
    enum class Echo { Same, Differs, None };
    struct Row {
        const char* what;
        bool option;
        Echo echo;
        bool answers;
        bool otherValue;      // the write's reply carries another value than the one written
        bool readOk[2];       // ReadRegisters of 29, on the default and on the quick link
        bool writeOk[2];      // WriteRegister
        LinkOutcome outcome;  // of the read, with the option
    };
    const Row rows[] = {
        {"echo, reply", true, Echo::Same, true, false, {true, true}, {true, true}, LinkOutcome::Answered},
        {"echo that differs, reply", true, Echo::Differs, true, false, {false, false}, {false, false},
         LinkOutcome::EchoMismatch},
        {"echo, then silence", true, Echo::Same, false, false, {false, false}, {false, false}, LinkOutcome::NoReply},
        // The write's reply is the second copy of the request, not the first.
        {"echo, reply with another value", true, Echo::Same, true, true, {true, true}, {false, false},
         LinkOutcome::Answered},
        // A line that does not echo: the reply is taken for the echo and differs from it.
        {"no echo, reply", true, Echo::None, true, false, {false, false}, {false, false}, LinkOutcome::EchoMismatch},
        // Without the option, as before: the echo is read as (the start of) the reply.
        {"no option: echo, reply", false, Echo::Same, true, false, {false, false}, {true, true}, {}},
        {"no option: echo that differs", false, Echo::Differs, true, false, {false, false}, {false, false}, {}},
        {"no option: echo, then silence", false, Echo::Same, false, false, {true, false}, {true, true}, {}},
    };
    const int quick = QuickLink() ? 1 : 0;
    for (const Row& r : rows) {
        const EchoMode echo(r.option);
        ClosePort();
        line->respond = [&](const LineSettings& wire, const uint8_t* data, size_t size) {
            std::vector<sim::Arrival> out;
            for (size_t i = 0; r.echo != Echo::None && i < size; ++i)
                out.push_back({static_cast<uint8_t>(r.echo == Echo::Differs && i == 4 ? data[i] ^ 0x10 : data[i]), 0});
            if (!r.answers)
                return out;
            for (const sim::Reply& reply : line->model.feed(sim::Wire{wire, true}, data, size)) {
                std::vector<uint8_t> b = reply.bytes;
                if (r.otherValue && b[1] == FnWriteRegister)
                    b = WithCrc({b[0], b[1], b[2], b[3], b[4], static_cast<uint8_t>(b[5] + 1)});
                for (uint8_t byte : b)
                    out.push_back({byte, 5});
            }
            return out;
        };
        openAtDefault();
        RegisterBlock words{};
        int count = 0;
        const bool read = ReadRegisters(1, 0, 29, words, count);
        EXPECT_EQ(read, r.readOk[quick]) << r.what;
        if (read && r.option) {
            EXPECT_EQ(count, 29) << r.what;
            EXPECT_EQ(words[8], 10000) << r.what;
        }
        if (r.option) {
            EXPECT_EQ(LastLinkResult().outcome, r.outcome) << r.what;
        }
        EXPECT_EQ(WriteRegister(1, 0, 0), r.writeOk[quick]) << r.what;
    }
}
