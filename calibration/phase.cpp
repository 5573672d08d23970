// Phase compensation of phases A, B and C.

#include <array>

#include "calibration/calibration_math.h"
#include "console/main.h"
#include "console/readout.h"
#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv {

namespace {

const char* const phasePowerLabels[] = {"A相有功功率:", "B相有功功率:", "C相有功功率:"};

// n counts phases from 1, so 1 gives Phase_Comp itself and 3 gives Phase_Comp + 2.
uint16_t phaseRegister(int n)
{
    return static_cast<uint16_t>(Param::Phase_Comp - 1 + n);
}

// The three phase powers; false on a failed or short read.
bool readPhasePowers(uint8_t station, RegisterBlock& words)
{
    int count = 0;
    return ReadRegisters(station, Measurement::PhaseActivePowerA, Measurement::PhaseCount, words, count)
           && count >= Measurement::PhaseCount;
}

} // namespace

void TMainForm::BitBtn_ClearBCClick()
{
    if (!PortGuard())
        return;
    for (int n = 1; n <= 3; ++n) {
        if (!WriteParameter(DeviceAddress, phaseRegister(n), 0)) {
            AppendLog(QStringLiteral("第%1个补偿数据清零失败！").arg(n));
            return;
        }
    }
    AppendLog(QStringLiteral("清除补偿完成,请复位后进行相位补偿"));
}

void TMainForm::BitBtn_BCClick()
{
    if (PortGuard())
        CompensatePhase();
}

// Reads the three powers once, then computes, checks and writes phase by phase. A failure at phase
// 2 therefore leaves phase 1 already written, and the boxes keep their old text because they are
// filled only after the third write.
void TMainForm::CompensatePhase()
{
    RegisterBlock power{};
    if (!readPhasePowers(DeviceAddress, power)) {
        AppendLog(QStringLiteral("读功率数据失败"));
        return;
    }
    QString line = QStringLiteral("三相功率数据为：");
    for (int n = 0; n < 3; ++n)
        line += QString::number(power[n]) + QStringLiteral("    ");
    AppendLog(line);
    AppendLog(QString());

    const double reference = StrToFloat(LE_RealPower->text());
    std::array<uint8_t, 3> written{};
    for (int n = 1; n <= 3; ++n) {
        // With Un x In = 220 x 5, a reference of 550 and a word of 5150, acos(0.515) is about 59.0
        // degrees against 60 for the reference; the difference x 51.2 is about -51.1, so the count
        // is -51.
        const long long v = PhaseCompensationCount(power[n - 1], reference, RatedVoltage, RatedCurrent);
        // Cut to 8 bits a count outside the register's range would be a wrong compensation.
        if (!PhaseCountFits(v)) {
            AppendLog(QStringLiteral("第%1个补偿数据超出范围！").arg(n));
            return;
        }
        // Two's complement in the low byte: -51 is sent, logged and shown as 205.
        const uint8_t b = static_cast<uint8_t>(v & 0xFF);
        if (!WriteParameter(DeviceAddress, phaseRegister(n), b)) {
            AppendLog(QStringLiteral("写入第%1个补偿数据失败！").arg(n));
            return;
        }
        written[n - 1] = b;
        AppendLog(QStringLiteral("写入第%1个补偿数据:%2").arg(n).arg(b));
    }
    LE_BC1->setText(QString::number(written[0]));
    LE_BC2->setText(QString::number(written[1]));
    LE_BC3->setText(QString::number(written[2]));
    AppendLog(QString());
    AppendLog(QStringLiteral("相位补偿完成，请检查数据"));
}

void TMainForm::BitBtn_ReadBCClick()
{
    if (!PortGuard())
        return;
    // Collected first, so a failed read leaves the three boxes as they were instead of mixing old
    // and new values.
    std::array<uint16_t, 3> values{};
    for (int n = 1; n <= 3; ++n) {
        if (!ReadParameter(DeviceAddress, phaseRegister(n), values[n - 1])) {
            AppendLog(QStringLiteral("读相位补偿数据%1失败").arg(n));
            return;
        }
    }
    LE_BC1->setText(QString::number(values[0]));
    LE_BC2->setText(QString::number(values[1]));
    LE_BC3->setText(QString::number(values[2]));
    AppendLog(QStringLiteral("读取补偿数据完成"));
}

void TMainForm::BitBtn_WriteBCClick()
{
    if (!PortGuard())
        return;
    const std::array<int, 3> typed = {StrToInt(LE_BC1->text()), StrToInt(LE_BC2->text()),
                                      StrToInt(LE_BC3->text())};
    // All three are checked before the first write, so an entry out of range changes no register.
    // After the mask below, -51 and 205 send the same byte.
    for (int v : typed) {
        if (!TypedPhaseCountFits(v)) {
            AppendLog(QStringLiteral("补偿数据超出范围"));
            return;
        }
    }
    for (int n = 1; n <= 3; ++n) {
        if (!WriteParameter(DeviceAddress, phaseRegister(n), static_cast<uint16_t>(typed[n - 1] & 0xFF))) {
            AppendLog(QStringLiteral("写相位补偿数据%1失败").arg(n));
            return;
        }
    }
    AppendLog(QStringLiteral("相位补偿后功率数据："));
    BusyWait(500); // the transducer measures with the new values meanwhile
    RegisterBlock power{};
    // The compensation is already written at this point; a failed read costs only the power lines.
    if (!readPhasePowers(DeviceAddress, power)) {
        AppendLog(QStringLiteral("数据无返回"));
        return;
    }
    for (int n = 0; n < 3; ++n) {
        // The power word is signed, in ten-thousandths of Un x In: 60536 reads as -5000, which at
        // 220 V and 5 A is -550.
        double p = static_cast<int16_t>(power[n]);
        p = p * RatedVoltage;
        p = p * RatedCurrent;
        p = p * 0.0001;
        AppendLog(ScaledLine(QString::fromUtf8(phasePowerLabels[n]), p));
    }
}

} // namespace kv
