// Phase compensation of phases A, B and C.

#include <array>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

void TMainForm::BitBtn_ClearBCClick()
{
    if (!PortGuard())
        return;
    appendLines(ClearCompensationText(ClearPhaseCompensation(Link(), DeviceAddress)));
}

void TMainForm::BitBtn_BCClick()
{
    if (PortGuard())
        CompensatePhase();
}

void TMainForm::CompensatePhase()
{
    PhaseHooks hooks;
    hooks.powers = [this](const std::array<uint16_t, 3>& powers) {
        for (const QString& line : PhasePowersLines(powers))
            AppendLog(line);
    };
    hooks.written = [this](int n, uint8_t b) { AppendLog(CompensationWrittenLine(n, b)); };
    const PhaseCompensationResult r = CompensatePhases(
        Link(), DeviceAddress, [this] { return StrToFloat(LE_RealPower->text()); }, RatedVoltage, RatedCurrent,
        hooks);
    const CommandText t = PhaseCompensationText(r);
    if (t.ok)
        showCompensation(r.written);
    appendLines(t);
}

void TMainForm::BitBtn_ReadBCClick()
{
    if (!PortGuard())
        return;
    const PhaseReadResult r = ReadPhaseCompensation(Link(), DeviceAddress);
    if (r.outcome.ok())
        showCompensation(r.values);
    appendLines(ReadCompensationText(r));
}

void TMainForm::BitBtn_WriteBCClick()
{
    if (!PortGuard())
        return;
    const std::array<int, 3> typed = {StrToInt(LE_BC1->text()), StrToInt(LE_BC2->text()),
                                      StrToInt(LE_BC3->text())};
    PhaseTypedHooks hooks;
    hooks.written = [this] { AppendLog(TypedCompensationWrittenLine()); };
    appendLines(TypedCompensationText(WritePhaseCompensation(Link(), DeviceAddress, typed, hooks), RatedVoltage,
                                      RatedCurrent));
}

} // namespace kv
