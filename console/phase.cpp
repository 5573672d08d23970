// Phase compensation of phases A, B and C.

#include <array>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

void TMainForm::BitBtn_ClearCompensationClick()
{
    if (!PortGuard())
        return;
    appendLines(ClearCompensationText(ClearPhaseCompensation(Link(), DeviceAddress)));
}

void TMainForm::BitBtn_CompensatePhaseClick()
{
    if (PortGuard())
        CompensatePhase();
}

void TMainForm::CompensatePhase()
{
    // Lines logged through these hooks while CompensatePhases runs stand in the list ahead of
    // those appendLines adds after it has returned.
    PhaseHooks hooks;
    hooks.powers = [this](const std::array<uint16_t, 3>& powers) {
        for (const QString& line : PhasePowersLines(powers))
            AppendLog(line);
    };
    hooks.written = [this](int n, uint8_t b) { AppendLog(CompensationWrittenLine(n, b)); };
    // The text of LE_RealPower goes in as a callable, so it is read and converted when
    // CompensatePhases asks for it, not before the call.
    const PhaseCompensationResult r = CompensatePhases(
        Link(), DeviceAddress, [this] { return StrToFloat(LE_RealPower->text()); }, RatedVoltage, RatedCurrent,
        hooks);
    const CommandText t = PhaseCompensationText(r);
    // The fields are filled before the lines go out, because appendLines can pass an arithmetic
    // error on and nothing after it would run. Without ok they keep their former text.
    if (t.ok)
        showCompensation(r.written);
    appendLines(t);
}

void TMainForm::BitBtn_ReadCompensationClick()
{
    if (!PortGuard())
        return;
    const PhaseReadResult r = ReadPhaseCompensation(Link(), DeviceAddress);
    if (r.outcome.ok())
        showCompensation(r.values);
    appendLines(ReadCompensationText(r));
}

void TMainForm::BitBtn_WriteCompensationClick()
{
    if (!PortGuard())
        return;
    // All three texts are converted before WritePhaseCompensation is called, so no write starts
    // from a partly converted set.
    const std::array<int, 3> typed = {StrToInt(LE_CompensationA->text()), StrToInt(LE_CompensationB->text()),
                                      StrToInt(LE_CompensationC->text())};
    PhaseTypedHooks hooks;
    hooks.written = [this] { AppendLog(TypedCompensationWrittenLine()); };
    appendLines(TypedCompensationText(WritePhaseCompensation(Link(), DeviceAddress, typed, hooks), RatedVoltage,
                                      RatedCurrent));
}

} // namespace kv
