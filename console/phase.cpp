// Phase compensation of phases A, B and C.

#include <array>

#include "commands/commands.h"
#include "console/main.h"
#include "console/readout.h"

namespace kv {

namespace {

const char* const phasePowerLabels[] = {"A相有功功率:", "B相有功功率:", "C相有功功率:"};

} // namespace

void TMainForm::BitBtn_ClearCompensationClick()
{
    if (!PortGuard())
        return;
    const PhaseWriteResult r = ClearPhaseCompensation(Link(), DeviceAddress);
    AppendLog(r.outcome.ok() ? QStringLiteral("清除补偿完成,请复位后进行相位补偿")
                             : QStringLiteral("第%1个补偿数据清零失败！").arg(r.outcome.step));
}

void TMainForm::BitBtn_CompensatePhaseClick()
{
    if (PortGuard())
        CompensatePhase();
}

void TMainForm::showPhasePowers(const std::array<uint16_t, 3>& powers)
{
    QString line = QStringLiteral("三相功率数据为：");
    for (uint16_t p : powers)
        line += QString::number(p) + QStringLiteral("    ");
    AppendLog(line);
    AppendLog(QString());
}

void TMainForm::CompensatePhase()
{
    PhaseHooks hooks;
    hooks.powers = [this](const std::array<uint16_t, 3>& powers) { showPhasePowers(powers); };
    hooks.written = [this](int n, uint8_t b) { AppendLog(QStringLiteral("写入第%1个补偿数据:%2").arg(n).arg(b)); };
    const PhaseCompensationResult r = CompensatePhases(
        Link(), DeviceAddress, [this] { return StrToFloat(LE_RealPower->text()); }, RatedVoltage, RatedCurrent,
        hooks);
    if (!r.powersRead) {
        AppendLog(QStringLiteral("读功率数据失败"));
        return;
    }
    if (r.outcome.error)
        throw *r.outcome.error;
    if (r.outcome.stop == Stop::OutOfRange) {
        AppendLog(QStringLiteral("第%1个补偿数据超出范围！").arg(r.outcome.step));
        return;
    }
    if (!r.outcome.ok()) {
        AppendLog(QStringLiteral("写入第%1个补偿数据失败！").arg(r.outcome.step));
        return;
    }
    showCompensation(r.written);
    AppendLog(QString());
    AppendLog(QStringLiteral("相位补偿完成，请检查数据"));
}

void TMainForm::BitBtn_ReadCompensationClick()
{
    if (!PortGuard())
        return;
    const PhaseReadResult r = ReadPhaseCompensation(Link(), DeviceAddress);
    if (!r.outcome.ok()) {
        AppendLog(QStringLiteral("读相位补偿数据%1失败").arg(r.outcome.step));
        return;
    }
    showCompensation(r.values);
    AppendLog(QStringLiteral("读取补偿数据完成"));
}

void TMainForm::BitBtn_WriteCompensationClick()
{
    if (!PortGuard())
        return;
    const std::array<int, 3> typed = {StrToInt(LE_CompensationA->text()), StrToInt(LE_CompensationB->text()),
                                      StrToInt(LE_CompensationC->text())};
    PhaseTypedHooks hooks;
    hooks.written = [this] { AppendLog(QStringLiteral("相位补偿后功率数据：")); };
    const PhaseTypedWriteResult r = WritePhaseCompensation(Link(), DeviceAddress, typed, hooks);
    if (r.outcome.stop == Stop::OutOfRange) {
        AppendLog(QStringLiteral("补偿数据超出范围"));
        return;
    }
    if (r.written < 3) {
        AppendLog(QStringLiteral("写相位补偿数据%1失败").arg(r.outcome.step));
        return;
    }
    if (!r.powersRead) {
        AppendLog(QStringLiteral("数据无返回"));
        return;
    }
    for (int n = 0; n < 3; ++n) {
        double p = static_cast<int16_t>(r.powers[n]);
        p = p * RatedVoltage;
        p = p * RatedCurrent;
        p = p * 0.0001;
        AppendLog(ScaledLine(QString::fromUtf8(phasePowerLabels[n]), p));
    }
}

} // namespace kv
