/*
 * Compares the register table, the selector texts and the line-format codes with values written
 * out by hand. The tests share no state and call plain functions, so no device is needed. Table
 * positions, item indexes and codes are all tied to each other, so a change in the order of one
 * list shows up here as a mismatch in another.
 */
#include <gtest/gtest.h>

#include "device/register_map.h"

using namespace kv;

TEST(RegisterMap, MeasurementTableSkipsTheSecondEnergyRegisters)
{
    const auto& t = MeasurementTable();
    EXPECT_EQ(t.front().reg, 0);
    EXPECT_EQ(t[1].reg, 2);
    EXPECT_EQ(t.back().reg, 28);
    // Registers 1 and 3 have no entry of their own, so from index 2 on the register is the index
    // plus 2: index 2 is register 4 and index 26 is register 28.
    for (size_t i = 2; i < t.size(); ++i)
        EXPECT_EQ(t[i].reg, i + 2);
    struct Row {
        size_t index;
        const char* label;
        bool isSigned;
        RatedBase base;
    };
    // Samples from different parts of the table, by index and not by register: index 12 is
    // register 14.
    const Row rows[] = {
        {0, "有功电能：", false, RatedBase::None}, {2, "总有功功率：", true, RatedBase::ThreeUnIn},
        {4, "总功率因数：", true, RatedBase::One}, {9, "CA线电压：", false, RatedBase::Un},
        {12, "A相电流：", false, RatedBase::In},   {15, "A相有功功率：", true, RatedBase::UnIn},
        {24, "A相视在功率：", false, RatedBase::UnIn},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(QString::fromUtf8(t[r.index].label), QString::fromUtf8(r.label));
        EXPECT_EQ(t[r.index].isSigned, r.isSigned) << r.label;
        EXPECT_EQ(t[r.index].base, r.base) << r.label;
    }
}

TEST(RegisterMap, QuantityIndexFollowsTheMeasurementBlockFromRegisterFour)
{
    const QStringList q = OutputQuantityItems();
    ASSERT_EQ(q.size(), 25);
    // Item 0 pairs with table index 2, which is register 4, and item 24 with index 26, the last
    // entry.
    for (int i = 0; i < 25; ++i) {
        QString label = QString::fromUtf8(MeasurementTable()[i + 2].label);
        label.chop(1); // the readout label's colon
        EXPECT_EQ(q[i], label);
    }
}

TEST(RegisterMap, SelectorItemsInTheOrderOfTheirCodes)
{
    // An item's index is what goes into the parameter word, so order and text both count.
    EXPECT_EQ(BaudItems(), QStringList({"300bps", "600bps", "1200bps", "2400bps", "4800bps", "9600bps",
                                        "19200bps", "38400bps", "57600bps", "115200bps"}));
    EXPECT_EQ(ParityItems(), QStringList({"无校验", "奇校验", "偶校验"}));
    EXPECT_EQ(StopBitItems(), QStringList({"1位", "2位"}));
    EXPECT_EQ(OutputRangeItems(),
              QStringList({"0-20mA(0-5V)", "4-20mA(1-5V)", "0-10-20mA(0-2.5-5V)", "4-12-20mA(1-3-5V)"}));
}

TEST(RegisterMap, CommCfgEncoding)
{
    struct Row {
        int baud, parity, stop;
        uint16_t word;
    };
    // The baud index is the high byte and the line-format code the low one. Baud 9 without parity
    // and with stop index 0 has code 3, hence 0x0903; stop index 1 would give code 0.
    const Row rows[] = {
        {5, 2, 0, 0x0502}, {9, 0, 0, 0x0903}, {0, 0, 1, 0x0000},
        {5, 0, 0, 0x0503}, {9, 2, 1, 0x0902}, // stop bits not consulted with parity
        {-1, 1, 0, 0xFF01},                    // no baud item: the high byte is 0xFF
    };
    for (const Row& r : rows)
        EXPECT_EQ(EncodeCommCfg(r.baud, *LineFormatCode(r.parity, r.stop)), r.word) << r.word;
    // A missing stop-bit choice is refused only without parity, because with parity the code does
    // not depend on it.
    EXPECT_FALSE(LineFormatCode(-1, 0).has_value());
    EXPECT_FALSE(LineFormatCode(0, -1).has_value());
    EXPECT_TRUE(LineFormatCode(1, -1).has_value());
}

TEST(RegisterMap, LineFormatDecodings)
{
    struct Row {
        uint8_t code;
        int parity, stop;
    };
    // Codes 0 and 3 both mean no parity and differ in the stop bits: two for 0, one for 3. Codes 1
    // and 2 come back with stop index 0.
    const Row rows[] = {{0, 0, 1}, {1, 1, 0}, {2, 2, 0}, {3, 0, 0}};
    for (const Row& r : rows) {
        ASSERT_TRUE(DecodeLineFormat(r.code).has_value());
        EXPECT_EQ(DecodeLineFormat(r.code)->parityIndex, r.parity);
        EXPECT_EQ(DecodeLineFormat(r.code)->stopBitIndex, r.stop);
        EXPECT_EQ(DecodeLineFormatForReadback(r.code).parityIndex, r.parity);
    }
    // Above 3: the probe keeps its boxes, the readback shows no parity, two stop bits.
    EXPECT_FALSE(DecodeLineFormat(4).has_value());
    EXPECT_EQ(DecodeLineFormatForReadback(7).parityIndex, 0);
    EXPECT_EQ(DecodeLineFormatForReadback(7).stopBitIndex, 1);
}
