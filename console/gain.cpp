// Gain calibration: fifteen gains from eight averaged raw samples.

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

// PortGuard is asked only in the click handlers. ClearGains, CalibrateVipc and CalibrateReactive
// use the link without checking, so any other caller must check the port first.
void TMainForm::BitBtn_ClearGainsClick()
{
    if (PortGuard())
        ClearGains();
}

void TMainForm::BitBtn_CalibrateVipcClick()
{
    if (PortGuard())
        CalibrateVipc();
}

void TMainForm::BitBtn_CalibrateReactiveClick()
{
    if (PortGuard())
        CalibrateReactive();
}

void TMainForm::ClearGains()
{
    appendLines(ClearGainsText(ClearGainFactors(Link(), DeviceAddress)));
}

void TMainForm::CalibrateVipc()
{
    runGainCalibration(false);
}

void TMainForm::CalibrateReactive()
{
    runGainCalibration(true);
}

void TMainForm::runGainCalibration(bool reactive)
{
    const GainKind kind = reactive ? GainKind::Reactive : GainKind::Vipc;
    GainHooks hooks;
    // Samples are logged through this hook while the calibration is still running; the text of the
    // result follows once CalibrateGains has returned.
    hooks.sample = [this](int n, const std::vector<uint16_t>& values) { AppendLog(RawSampleLine(n, values)); };
    appendLines(GainText(CalibrateGains(Link(), DeviceAddress, kind, hooks), kind));
}

} // namespace kv
