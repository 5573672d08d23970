#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

namespace kv {

// Measurement registers (function 0x03 / 0x06).
namespace Measurement {
constexpr uint16_t First = 0;
constexpr uint8_t Count = 29;
constexpr uint16_t ActiveEnergy = 0; // 0 and 1 hold the active energy pair
constexpr uint16_t ReactiveEnergy = 2; // 2 and 3 the reactive pair
constexpr uint16_t EnergyRegisters[] = {0, 1, 2, 3};
constexpr uint16_t TotalActivePower = 4;
constexpr uint16_t TotalReactivePower = 5;
constexpr uint16_t TotalPowerFactor = 6;
constexpr uint16_t TotalApparentPower = 7;
// Each phase quantity in three registers for phases A, B, C.
constexpr uint16_t PhaseVoltageA = 8;
constexpr uint16_t LineVoltageCA = 11;
constexpr uint16_t LineVoltageAB = 12;
constexpr uint16_t LineVoltageBC = 13;
constexpr uint16_t PhaseCurrentA = 14;
constexpr uint16_t PhaseActivePowerA = 17;
constexpr uint16_t PhaseReactivePowerA = 20;
constexpr uint16_t PhasePowerFactorA = 23;
constexpr uint16_t PhaseApparentPowerA = 26;
constexpr uint8_t PhaseCount = 3;
} // namespace Measurement

// Raw sample registers (function 0x30).
namespace Raw {
constexpr uint16_t First = 0;
constexpr uint8_t Count = 15;
constexpr uint16_t FirstReactive = 9; // channels 9..11 feed the reactive gains
constexpr uint8_t ReactiveCount = 3;
} // namespace Raw

// Parameter registers (functions 0x31 / 0x32).
namespace Param {
constexpr uint16_t Comm_Cfg = 7;
constexpr uint16_t Gain = 20; // gain of raw channel c is Gain + c, up to 34
constexpr uint16_t Out0_Code = 35;
constexpr uint16_t Out0_Cfg_Para = 36;
constexpr uint16_t Out0_Cfg_I = 37;
constexpr uint16_t Out1_Code = 38;
constexpr uint16_t Out1_Cfg_Para = 39;
constexpr uint16_t Out1_Cfg_I = 40;
constexpr uint16_t Phase_Comp = 41; // 41..43 for phases A, B, C
constexpr uint16_t Wire_Cfg = 44;
constexpr uint16_t Addr = 45;
} // namespace Param

// Addr holds the station byte the transducer answers to.
constexpr bool IsStationAddress(long long v) { return v >= 0 && v <= 255; }

constexpr uint16_t WireThreePhaseThreeWire = 2;
constexpr uint16_t WireThreePhaseFourWire = 3;

// Rated base of a measurement word: 10000 stands for one base.
enum class RatedBase { None, One, Un, In, UnIn, ThreeUnIn };

struct MeasurementRow {
    uint16_t reg;
    const char* label; // readout label, ends in a full-width colon
    bool isSigned;
    RatedBase base;
};

// The 27 registers the readout lists, in register order (1 and 3 are never shown).
const std::array<MeasurementRow, 27>& MeasurementTable();
// The row of a listed register (not 1 or 3).
const MeasurementRow& MeasurementRowOf(uint16_t reg);

// The word as its register holds it: signed (two's complement) or unsigned.
long WordValue(const MeasurementRow& row, uint16_t word);
// The word in engineering units, what every window shows and records: the word, then 3 for
// the totals, then Un and In as 32-bit floats, then 0.0001, left to right in double.
double ScaledValue(const MeasurementRow& row, uint16_t word, float ratedVoltage, float ratedCurrent);

QStringList BaudItems();      // "300bps" .. "115200bps", index = Comm_Cfg high byte
QStringList ParityItems();    // "无校验", "奇校验", "偶校验"
QStringList StopBitItems();   // "1位", "2位"
QStringList OutputRangeItems();    // the four ranges of Out*_Cfg_I
QStringList OutputQuantityItems(); // the 25 quantities of Out*_Cfg_Para

// Line-format code, the low byte of Comm_Cfg, from selector indices. Odd or even parity
// ignores the stop bits. Empty when the parity, or the stop bits with no parity, is unknown.
std::optional<uint8_t> LineFormatCode(int parityIndex, int stopBitIndex);
// Comm_Cfg word: baud item index (low 8 bits) in the high byte, line-format code low.
uint16_t EncodeCommCfg(int baudIndex, uint8_t lineFormatCode);

struct LineFormat {
    int parityIndex;
    int stopBitIndex;
};
// Selector items of a line-format code; empty above 3 (the connection probe keeps the boxes).
std::optional<LineFormat> DecodeLineFormat(uint8_t code);
// The readback shows codes above 3 as no parity, two stop bits.
LineFormat DecodeLineFormatForReadback(uint8_t code);

// Link codes from selector indices: OpenPort takes item index + 1.
inline int BaudIndexFromItem(int item) { return item + 1; }
inline int ParityCodeFromItem(int item) { return item + 1; }
inline int StopBitCodeFromItem(int item) { return item + 1; }

} // namespace kv
