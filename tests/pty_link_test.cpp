// The real Qt SerialPort path against kv3370-sim on a pseudo-terminal.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSerialPort>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "tests/sim_process.h"

using namespace kv;
using kv::test::SimProcess;

namespace {

class PtyLinkTest : public ::testing::Test {
protected:
    void TearDown() override { ClosePort(); }
};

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
    // Quick: no first byte within 12.5 characters and 100 ms.
    EXPECT_GE(t.elapsed(), QuickLink() ? 110 : 340);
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
