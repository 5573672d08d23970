/*
 * Checks the simulated transducer at the level of its bytes: requests go in with a line setting,
 * and the tests judge the reply, the silence or the reason for silence. Most requests are whole
 * frames passed straight to the model through one helper, while the framing tests hand over raw
 * bytes, so that garbage, fragments and quiet on the line come into play. Parameters, station,
 * line setting, pending fault and held bytes live in the model from one call to the next. Steps
 * inside a test therefore depend on their order, and table rows start from a fresh model.
 */
#include <gtest/gtest.h>

#include <map>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/transducer_model.h"

using namespace kv;
using namespace kv::sim;

namespace {

// The flag decides whether parity counts: an even-parity request to a no-parity unit is refused
// with true and answered with false.
const Wire at9600{{9600, Parity::None, 1}, true};

// Builds a frame with a valid CRC and gives it to handleFrame, past the byte assembly of feed and
// hear. An empty result means the model stayed silent.
std::optional<Reply> ask(TransducerModel& m, uint8_t station, uint8_t fn, uint16_t reg, uint16_t data,
                         const Wire& wire = at9600)
{
    const Frame f = BuildFrame(station, fn, reg, data);
    return m.handleFrame(wire, f.data());
}

// Copies a fixed-size frame into a vector, so that it can be cut short and compared with the bytes
// a Heard reports.
std::vector<uint8_t> bytesOf(const Frame& f)
{
    return {f.begin(), f.end()};
}

} // namespace

TEST(TransducerModel, BlockReadsAreStandardRepliesFromConsistentValues)
{
    TransducerModel m;
    const auto r = ask(m, 1, FnReadRegisters, 0, 29);
    ASSERT_TRUE(r);
    // 29 words make 58 data bytes; station, function, byte count and two CRC bytes bring the reply
    // to 63.
    ASSERT_EQ(r->bytes.size(), 63u);
    EXPECT_EQ(r->bytes[2], 58);
    EXPECT_TRUE(ReplyCrcValid(r->bytes.data(), r->bytes.size()));
    RegisterBlock w{};
    ASSERT_EQ(ParseWords(r->bytes.data(), r->bytes.size(), w), 29);
    // A calibrated unit at the rated voltage and current, power factor 1.
    EXPECT_EQ(w[8], 10000);
    EXPECT_EQ(w[14], 10000);
    EXPECT_EQ(w[17], 10000); // P = U I pf
    EXPECT_EQ(w[20], 0);
    EXPECT_EQ(w[26], 10000); // S = U I
    EXPECT_EQ(w[23], 10000);
    // 10000 times the square root of 3 is 17320.5, rounded up.
    EXPECT_EQ(w[11], 17321); // line voltages of a star at the rated phase voltage
    EXPECT_EQ(w[4], 10000);  // totals are of 3 x Un x In
    // Energies count with the time the power flows, not with the readouts.
    EXPECT_EQ(ask(m, 1, FnReadRegisters, 0, 1)->bytes[4], w[0] & 0xFF);
    // 36 s is a hundredth of an hour, so the 10 counts gained below mean 1000 counts an hour at
    // this load.
    m.advance(std::chrono::seconds(36));
    const auto again = ask(m, 1, FnReadRegisters, 0, 1);
    EXPECT_EQ(again->bytes[3] << 8 | again->bytes[4], w[0] + 10);
    const auto raw = ask(m, 1, FnReadRaw, 9, 3);
    ASSERT_EQ(raw->bytes.size(), 11u);
}

TEST(TransducerModel, AnswersItsStationAndZeroAtItsOwnLineSetting)
{
    TransducerModel m;
    // Only the low byte makes the station: 300 is 0x012C, and 0x2C is 44.
    m.params_[Param::Addr] = 300; // station 44
    EXPECT_TRUE(ask(m, 0, FnReadParameter, 45, 1));
    EXPECT_TRUE(ask(m, 44, FnReadParameter, 45, 1));
    EXPECT_FALSE(ask(m, 1, FnReadParameter, 45, 1));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::Even, 1}, true}));
    EXPECT_TRUE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::Even, 1}, false}));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::None, 2}, true}));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{19200, Parity::None, 1}, true}));
    // Station 0 was answered above, so the flipped bit in the last CRC byte is the one reason left
    // for silence.
    Frame bad = BuildFrame(0, FnReadParameter, 45, 1);
    bad[7] ^= 1;
    EXPECT_FALSE(m.handleFrame(at9600, bad.data()));
}

TEST(TransducerModel, ParameterWritesEchoAndSwitchLineAndStation)
{
    TransducerModel m;
    const auto r = ask(m, 1, FnWriteParameter, Param::Addr, 0x012C);
    ASSERT_TRUE(r);
    // The echo still carries station 1: a new address counts from the next request on, which is
    // why the following calls go to 44.
    const Frame echo = BuildFrame(1, FnWriteParameter, Param::Addr, 0x012C);
    EXPECT_EQ(r->bytes, std::vector<uint8_t>(echo.begin(), echo.end()));
    EXPECT_EQ(m.station(), 44);
    // Acknowledged at the old line setting; after it 9600 without parity gets no answer, and 19200
    // with two stop bits does.
    ASSERT_TRUE(ask(m, 44, FnWriteParameter, Param::Comm_Cfg, 0x0600));
    EXPECT_FALSE(ask(m, 44, FnReadParameter, 7, 1));
    const auto read = ask(m, 44, FnReadParameter, 7, 1, {{19200, Parity::None, 2}, true});
    ASSERT_TRUE(read);
    // A parameter reply repeats the register number in bytes 2 and 3, so the value starts at byte
    // 4, one later than in a block reply.
    EXPECT_EQ(read->bytes[4], 0x06);
    EXPECT_EQ(read->bytes[5], 0x00);
    ASSERT_TRUE(ask(m, 44, FnWriteRegister, 2, 0, {{19200, Parity::None, 2}, true}));
    EXPECT_EQ(m.measurements_[2], 0);
}

TEST(TransducerModel, FaultsShapeTheReply)
{
    struct Row {
        Fault fault;
        size_t size;
        bool crcOk;
    };
    // The undisturbed reply has 8 bytes. A split, a late or another station's reply keeps that
    // length and a valid CRC, so these two checks alone cannot tell it from a good one.
    const Row rows[] = {
        {Fault::BadCrc, 8, false},       {Fault::Exception, 5, true}, {Fault::ShortReply, 7, false},
        {Fault::TrailingByte, 9, false}, {Fault::SplitPause, 8, true}, {Fault::LateReply, 8, true},
        {Fault::OtherStation, 8, true},
    };
    for (const Row& r : rows) {
        TransducerModel m;
        m.setFault(r.fault);
        const auto reply = ask(m, 1, FnReadParameter, 45, 1);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->bytes.size(), r.size) << static_cast<int>(r.fault);
        EXPECT_EQ(ReplyCrcValid(reply->bytes.data(), reply->bytes.size()), r.crcOk) << static_cast<int>(r.fault);
    }
    TransducerModel m;
    // The second argument lets that many requests through before the fault sets in: the first
    // write is answered, the second is not.
    m.setFault(Fault::Silent, 1);
    EXPECT_TRUE(ask(m, 1, FnWriteParameter, 44, 2));
    EXPECT_FALSE(ask(m, 1, FnWriteParameter, 44, 3));
    EXPECT_EQ(m.params_[44], 2); // a silent device did not take the write
    m.setFault(Fault::ShortReply);
    const auto shortBlock = ask(m, 1, FnReadRegisters, 0, 29);
    // A short block reply lacks a whole word, 63 - 2 = 61, and its CRC is valid for what remains;
    // a short parameter reply lacks one byte and fails its CRC.
    EXPECT_EQ(shortBlock->bytes.size(), 61u);
    EXPECT_TRUE(ReplyCrcValid(shortBlock->bytes.data(), shortBlock->bytes.size()));
}

TEST(TransducerModel, FeedResynchronisesOnGarbage)
{
    TransducerModel m;
    const Frame f = BuildFrame(1, FnReadParameter, 45, 1);
    std::vector<uint8_t> bytes{0xFF, 0x00, 0x13};
    bytes.insert(bytes.end(), f.begin(), f.end());
    // These three bytes must stay held between calls: the five fed next complete them to a second
    // 8-byte frame.
    bytes.insert(bytes.end(), f.begin(), f.begin() + 3);
    EXPECT_EQ(m.feed(at9600, bytes.data(), bytes.size()).size(), 1u);
    EXPECT_EQ(m.feed(at9600, f.data() + 3, 5).size(), 1u);
}

TEST(TransducerModel, BlockReadCountsOutsideOneFrameAreIllegalValues)
{
    struct Row {
        uint8_t function;
        uint16_t first;
        uint16_t count;
        int exception; // 0: a normal reply
    };
    // The count is judged before the range: 126 words from 0 also run past the last register, yet
    // give 3, not 2. Register 28 is the last of the block and 14 the last raw one, so 28+1 passes
    // while 1+29 and 14+2 give 2.
    const Row rows[] = {
        {FnReadRegisters, 0, 0, 3},   {FnReadRegisters, 0, 126, 3}, {FnReadRegisters, 0, 0xFFFF, 3},
        {FnReadRegisters, 0, 125, 2}, {FnReadRegisters, 1, 29, 2},  {FnReadRegisters, 28, 1, 0},
        {FnReadRaw, 0, 0, 3},         {FnReadRaw, 14, 2, 2},        {FnReadRaw, 0, 15, 0},
    };
    for (const Row& r : rows) {
        TransducerModel m;
        const auto reply = ask(m, 1, r.function, r.first, r.count);
        ASSERT_TRUE(reply);
        const auto& b = reply->bytes;
        if (r.exception == 0) {
            EXPECT_EQ(b[1], r.function) << r.first << "+" << r.count;
            EXPECT_EQ(b.size(), 5u + 2 * r.count);
        } else {
            ASSERT_EQ(b.size(), 5u) << r.first << "+" << r.count;
            // An exception reply sets the top bit of the function code, 0x03 becoming 0x83, with
            // the code in the byte after it.
            EXPECT_EQ(b[1], r.function | 0x80);
            EXPECT_EQ(b[2], r.exception) << r.first << "+" << r.count;
        }
    }
}

TEST(TransducerModel, CharacterTimeAndFrameGapFollowTheLineSetting)
{
    using std::chrono::nanoseconds;
    struct Row {
        LineSettings line;
        nanoseconds character;
        nanoseconds gap;
    };
    // A character is a start bit, 8 data bits, parity if there is one, and the stop bits: 10 bits
    // at 9600 take 1041666 ns, fraction dropped. The gap is 3.5 of these already truncated
    // characters, 3645831 ns. Above 19200 it is fixed at 1.75 ms, where 38400 would otherwise give
    // about 0.91 ms.
    const Row rows[] = {
        {{9600, Parity::None, 1}, nanoseconds(1'041'666), nanoseconds(3'645'831)},
        {{9600, Parity::Odd, 1}, nanoseconds(1'145'833), nanoseconds(4'010'415)},
        {{9600, Parity::None, 2}, nanoseconds(1'145'833), nanoseconds(4'010'415)},
        {{300, Parity::Even, 1}, nanoseconds(36'666'666), nanoseconds(128'333'331)},
        {{19200, Parity::None, 1}, nanoseconds(520'833), nanoseconds(1'822'915)},
        {{38400, Parity::None, 1}, nanoseconds(260'416), nanoseconds(1'750'000)},
        {{115200, Parity::Even, 1}, nanoseconds(95'486), nanoseconds(1'750'000)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CharacterTime(r.line), r.character) << r.line.baudRate;
        EXPECT_EQ(FrameGap(r.line), r.gap) << r.line.baudRate;
    }
}

TEST(TransducerModel, SaysWhyARequestGotNoAnswer)
{
    const std::vector<uint8_t> read = bytesOf(BuildFrame(1, FnReadParameter, Param::Addr, 1));
    std::vector<uint8_t> corrupt = read;
    corrupt[6] ^= 0x01;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        Wire wire;
        Fault fault;
        Unanswered why;
    };
    const Row rows[] = {
        {"wrong line", read, {{19200, Parity::None, 1}, true}, Fault::None, Unanswered::WrongLineSetting},
        {"other station", bytesOf(BuildFrame(2, FnReadParameter, Param::Addr, 1)), at9600, Fault::None,
         Unanswered::OtherStation},
        {"silent", read, at9600, Fault::Silent, Unanswered::Fault},
        {"bad crc", corrupt, at9600, Fault::None, Unanswered::BadCrc},
        {"partial", {read.begin(), read.end() - 1}, at9600, Fault::None, Unanswered::PartialFrame},
    };
    for (const Row& r : rows) {
        TransducerModel m;
        m.setFault(r.fault);
        std::vector<Heard> heard = m.hear(r.wire, r.bytes.data(), r.bytes.size());
        // A fragment is reported only once the line falls quiet, so both calls are needed to get
        // exactly one entry for each row.
        if (const auto quiet = m.lineQuiet())
            heard.push_back(*quiet);
        ASSERT_EQ(heard.size(), 1u) << r.name;
        EXPECT_FALSE(heard[0].reply) << r.name;
        EXPECT_EQ(heard[0].why, r.why) << r.name;
        EXPECT_EQ(heard[0].bytes, r.bytes) << r.name;
        EXPECT_FALSE(m.partialFrame()) << r.name;
    }
}

TEST(TransducerModel, PartialFrameDroppedAtSilenceDoesNotSwallowTheNextRequest)
{
    TransducerModel m;
    // A write of 0x1B to register 1 without its last CRC byte. That byte would be 0x01, the same
    // as the station byte that opens the read below, so a fragment kept past the silence would
    // become a valid write.
    const uint8_t partialWrite[] = {0x01, 0x06, 0x00, 0x01, 0x00, 0x1B, 0x98};
    const Frame read = BuildFrame(1, FnReadRegisters, 1, 1);
    EXPECT_TRUE(m.hear(at9600, partialWrite, sizeof partialWrite).empty());
    EXPECT_TRUE(m.partialFrame());
    ASSERT_TRUE(m.lineQuiet());
    EXPECT_FALSE(m.lineQuiet()); // nothing left to drop
    const auto heard = m.hear(at9600, read.data(), read.size());
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].reply);
    EXPECT_EQ(heard[0].reply->bytes.size(), 7u); // the read's own reply, not a write echo
    EXPECT_EQ(heard[0].reply->bytes[1], FnReadRegisters);
    EXPECT_EQ(m.measurements_[1], 0); // the write never took place
}

TEST(TransducerModel, RegistersRefreshOnlyAtTheirPeriod)
{
    // The same unit read at the same moments, measuring at every read and every 500 ms.
    TransducerModel every, periodic;
    periodic.refreshPeriod = std::chrono::milliseconds(500);
    auto phaseAVoltage = [](TransducerModel& m) {
        const auto r = ask(m, 1, FnReadRegisters, 8, 1);
        EXPECT_TRUE(r && r->bytes.size() == 7);
        return r ? uint16_t(r->bytes[3] << 8 | r->bytes[4]) : uint16_t(0);
    };
    std::map<int, uint16_t> measured, refreshed;
    int now = 0;
    for (TransducerModel* m : {&every, &periodic})
        m->setSource(-1, {0.5, 1.0, 0.0}); // the voltage halves, settling over a second
    // The periodic unit is first read after each refresh instant: it shows that instant's value.
    for (int t : {100, 400, 500, 650, 999, 1000, 1100, 1300}) {
        // advance takes the time elapsed since the last step, not the moment itself, hence t -
        // now.
        for (TransducerModel* m : {&every, &periodic})
            m->advance(std::chrono::milliseconds(t - now));
        now = t;
        measured[t] = phaseAVoltage(every);
        // Skipping the refresh instants makes the read at 650 the first one after 500: it must
        // give the value of 500, although the voltage has moved on since.
        if (t % 500 != 0)
            refreshed[t] = phaseAVoltage(periodic);
    }
    EXPECT_EQ(refreshed[100], 10000) << "not refreshed since the change";
    EXPECT_EQ(refreshed[400], 10000);
    // Shows that the voltage was already falling at 100 ms, so the 10000 of the periodic unit is a
    // held value.
    EXPECT_LT(measured[100], 10000);
    for (int t : {650, 999})
        EXPECT_EQ(refreshed[t], measured[500]) << t;
    for (int t : {1100, 1300})
        EXPECT_EQ(refreshed[t], measured[1000]) << t;
    // Without a difference between these two instants, a unit stuck at its 500 ms value would also
    // pass the checks at 1100 and 1300.
    EXPECT_LT(measured[1000], measured[500]);
}
