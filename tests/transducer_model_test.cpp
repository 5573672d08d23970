#include <gtest/gtest.h>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/transducer_model.h"

using namespace kv;
using namespace kv::sim;

namespace {

const Wire at9600{{9600, Parity::None, 1}, true};

std::optional<Reply> ask(TransducerModel& m, uint8_t station, uint8_t fn, uint16_t reg, uint16_t data,
                         const Wire& wire = at9600)
{
    const Frame f = BuildFrame(station, fn, reg, data);
    return m.handleFrame(wire, f.data());
}

} // namespace

TEST(TransducerModel, BlockReadsAreStandardRepliesFromConsistentValues)
{
    TransducerModel m;
    const auto r = ask(m, 1, FnReadRegisters, 0, 29);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bytes.size(), 63u);
    EXPECT_EQ(r->bytes[2], 58);
    EXPECT_TRUE(ReplyCrcValid(r->bytes.data(), r->bytes.size()));
    RegisterBlock w{};
    ASSERT_EQ(ParseWords(r->bytes.data(), r->bytes.size(), w), 29);
    EXPECT_EQ(w[8], 10000);  // rated voltage
    EXPECT_EQ(w[14], 5000);  // half the rated current
    EXPECT_EQ(w[17], 2500);  // P = U I pf
    EXPECT_EQ(w[26], 5000);  // S = U I
    EXPECT_EQ(w[23], 5000);
    // Energies count up from one readout to the next.
    const auto again = ask(m, 1, FnReadRegisters, 0, 1);
    EXPECT_EQ(again->bytes[3] << 8 | again->bytes[4], w[0] + 1);
    const auto raw = ask(m, 1, FnReadRaw, 9, 3);
    ASSERT_EQ(raw->bytes.size(), 11u);
}

TEST(TransducerModel, AnswersItsStationAndZeroAtItsOwnLineSetting)
{
    TransducerModel m;
    m.params_[Param::Addr] = 300; // station 44
    EXPECT_TRUE(ask(m, 0, FnReadParameter, 45, 1));
    EXPECT_TRUE(ask(m, 44, FnReadParameter, 45, 1));
    EXPECT_FALSE(ask(m, 1, FnReadParameter, 45, 1));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::Even, 1}, true}));
    EXPECT_TRUE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::Even, 1}, false}));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{9600, Parity::None, 2}, true}));
    EXPECT_FALSE(ask(m, 0, FnReadParameter, 45, 1, {{19200, Parity::None, 1}, true}));
    Frame bad = BuildFrame(0, FnReadParameter, 45, 1);
    bad[7] ^= 1;
    EXPECT_FALSE(m.handleFrame(at9600, bad.data()));
}

TEST(TransducerModel, ParameterWritesEchoAndSwitchLineAndStation)
{
    TransducerModel m;
    const auto r = ask(m, 1, FnWriteParameter, Param::Addr, 0x012C);
    ASSERT_TRUE(r);
    const Frame echo = BuildFrame(1, FnWriteParameter, Param::Addr, 0x012C);
    EXPECT_EQ(r->bytes, std::vector<uint8_t>(echo.begin(), echo.end()));
    EXPECT_EQ(m.station(), 44);
    ASSERT_TRUE(ask(m, 44, FnWriteParameter, Param::Comm_Cfg, 0x0600));
    EXPECT_FALSE(ask(m, 44, FnReadParameter, 7, 1));
    const auto read = ask(m, 44, FnReadParameter, 7, 1, {{19200, Parity::None, 2}, true});
    ASSERT_TRUE(read);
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
    m.setFault(Fault::Silent, 1);
    EXPECT_TRUE(ask(m, 1, FnWriteParameter, 44, 2));
    EXPECT_FALSE(ask(m, 1, FnWriteParameter, 44, 3));
    EXPECT_EQ(m.params_[44], 2); // a silent device did not take the write
    m.setFault(Fault::ShortReply);
    const auto shortBlock = ask(m, 1, FnReadRegisters, 0, 29);
    EXPECT_EQ(shortBlock->bytes.size(), 61u);
    EXPECT_TRUE(ReplyCrcValid(shortBlock->bytes.data(), shortBlock->bytes.size()));
}

TEST(TransducerModel, FeedResynchronisesOnGarbage)
{
    TransducerModel m;
    const Frame f = BuildFrame(1, FnReadParameter, 45, 1);
    std::vector<uint8_t> bytes{0xFF, 0x00, 0x13};
    bytes.insert(bytes.end(), f.begin(), f.end());
    bytes.insert(bytes.end(), f.begin(), f.begin() + 3);
    EXPECT_EQ(m.feed(at9600, bytes.data(), bytes.size()).size(), 1u);
    EXPECT_EQ(m.feed(at9600, f.data() + 3, 5).size(), 1u);
}
