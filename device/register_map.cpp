/*
 * Turns register words into the values the windows show, and selector indices into the line-format
 * word and back. A measurement word is paired with its table row; WordValue settles the sign and
 * ScaledValue then applies the rated base. The selector lists supply the item positions that the
 * encoding functions take, so the order of their items is part of the encoding.
 */
#include "device/register_map.h"

#include <algorithm>

namespace kv {

const std::array<MeasurementRow, 27>& MeasurementTable()
{
    // Built once, on the first call, so references into it stay valid. Registers 1 and 3 have no
    // row, so a row's index is not its register number: register 4 sits at index 2.
    static const std::array<MeasurementRow, 27> table = {{
        {0, "有功电能：", false, RatedBase::None},
        {2, "无功电能：", false, RatedBase::None},
        {4, "总有功功率：", true, RatedBase::ThreeUnIn},
        {5, "总无功功率：", true, RatedBase::ThreeUnIn},
        {6, "总功率因数：", true, RatedBase::One},
        {7, "总视在功率：", false, RatedBase::ThreeUnIn},
        {8, "A相电压：", false, RatedBase::Un},
        {9, "B相电压：", false, RatedBase::Un},
        {10, "C相电压：", false, RatedBase::Un},
        {11, "CA线电压：", false, RatedBase::Un},
        {12, "AB线电压：", false, RatedBase::Un},
        {13, "BC线电压：", false, RatedBase::Un},
        {14, "A相电流：", false, RatedBase::In},
        {15, "B相电流：", false, RatedBase::In},
        {16, "C相电流：", false, RatedBase::In},
        {17, "A相有功功率：", true, RatedBase::UnIn},
        {18, "B相有功功率：", true, RatedBase::UnIn},
        {19, "C相有功功率：", true, RatedBase::UnIn},
        {20, "A相无功功率：", true, RatedBase::UnIn},
        {21, "B相无功功率：", true, RatedBase::UnIn},
        {22, "C相无功功率：", true, RatedBase::UnIn},
        {23, "A相功率因数：", true, RatedBase::One},
        {24, "B相功率因数：", true, RatedBase::One},
        {25, "C相功率因数：", true, RatedBase::One},
        {26, "A相视在功率：", false, RatedBase::UnIn},
        {27, "B相视在功率：", false, RatedBase::UnIn},
        {28, "C相视在功率：", false, RatedBase::UnIn},
    }};
    return table;
}

const MeasurementRow& MeasurementRowOf(uint16_t reg)
{
    const auto& table = MeasurementTable();
    const auto* row = std::find_if(table.begin(), table.end(), [reg](const MeasurementRow& r) { return r.reg == reg; });
    // An unlisted register gets the first row, unsigned and without a rated base, instead of an
    // error.
    return row != table.end() ? *row : table.front();
}

long WordValue(const MeasurementRow& row, uint16_t word)
{
    // The word 0xFFFF gives -1 in a signed row and 65535 in an unsigned one.
    return row.isSigned ? static_cast<int16_t>(word) : word;
}

double ScaledValue(const MeasurementRow& row, uint16_t word, float ratedVoltage, float ratedCurrent)
{
    // With Un 100 and In 5, the word 5000 in a ThreeUnIn row gives 5000 * 3 * 100 * 5 * 0.0001 =
    // 750. Regrouping the factors could change the last digits of the result.
    double v = static_cast<double>(WordValue(row, word));
    const double un = ratedVoltage;
    const double in = ratedCurrent;
    switch (row.base) {
    case RatedBase::ThreeUnIn: v = v * 3; v = v * un; v = v * in; break;
    case RatedBase::UnIn: v = v * un; v = v * in; break;
    case RatedBase::Un: v = v * un; break;
    case RatedBase::In: v = v * in; break;
    case RatedBase::One:
    case RatedBase::None: break;
    }
    return v * 0.0001;
}

QStringList BaudItems()
{
    return {"300bps", "600bps", "1200bps", "2400bps", "4800bps",
            "9600bps", "19200bps", "38400bps", "57600bps", "115200bps"};
}

QStringList ParityItems()
{
    return {"无校验", "奇校验", "偶校验"};
}

QStringList StopBitItems()
{
    return {"1位", "2位"};
}

QStringList OutputRangeItems()
{
    return {"0-20mA(0-5V)", "4-20mA(1-5V)", "0-10-20mA(0-2.5-5V)", "4-12-20mA(1-3-5V)"};
}

QStringList OutputQuantityItems()
{
    // Same order as the measurement table from register 4 on: item i names register i + 4, so item
    // 4 is register 8.
    return {"总有功功率", "总无功功率", "总功率因数", "总视在功率", "A相电压", "B相电压", "C相电压",
            "CA线电压", "AB线电压", "BC线电压", "A相电流", "B相电流", "C相电流", "A相有功功率",
            "B相有功功率", "C相有功功率", "A相无功功率", "B相无功功率", "C相无功功率", "A相功率因数",
            "B相功率因数", "C相功率因数", "A相视在功率", "B相视在功率", "C相视在功率"};
}

std::optional<uint8_t> LineFormatCode(int parityIndex, int stopBitIndex)
{
    switch (parityIndex) {
    case 1: return 1;
    case 2: return 2;
    // Only without parity do the stop bits choose the code: one gives 3, two give 0.
    case 0:
        if (stopBitIndex == 0)
            return 3;
        if (stopBitIndex == 1)
            return 0;
        return std::nullopt;
    default: return std::nullopt;
    }
}

uint16_t EncodeCommCfg(int baudIndex, uint8_t lineFormatCode)
{
    // Item 5, "9600bps", with code 3 gives 0x0503. The mask keeps higher index bits out of the
    // word.
    return static_cast<uint16_t>((baudIndex & 0xFF) << 8 | lineFormatCode);
}

std::optional<LineFormat> DecodeLineFormat(uint8_t code)
{
    switch (code) {
    case 0: return LineFormat{0, 1};
    // Odd and even parity always come back with stop-bit item 0, so a choice of odd with two stop
    // bits does not survive the round trip.
    case 1: return LineFormat{1, 0};
    case 2: return LineFormat{2, 0};
    case 3: return LineFormat{0, 0};
    default: return std::nullopt;
    }
}

LineFormat DecodeLineFormatForReadback(uint8_t code)
{
    return DecodeLineFormat(code).value_or(LineFormat{0, 1});
}

} // namespace kv
