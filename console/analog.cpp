// Analog output calibration of channels 1 and 2.

#include "calibration/cp.h"
#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

TLabeledEdit* TMainForm::channelEdit(int channel) const
{
    return channel == 0 ? LE_Output1Code : LE_Output2Code;
}

void TMainForm::calibrateChannel(int channel)
{
    if (!PortGuard())
        return;
    const int code = StrToInt(channelEdit(channel)->text());
    const AnalogResult r = CalibrateAnalogOutput(Link(), DeviceAddress, channel, code, [this]() -> std::optional<float> {
        // Only its OK accepts the prompt; closed otherwise, no voltage was measured at this code.
        if (TCPForm(CPHost()).exec() != QDialog::Accepted)
            return std::nullopt;
        return OutputVoltage;
    });
    if (r.correct && r.correct->inRange)
        channelEdit(channel)->setText(QString::number(static_cast<uint16_t>(r.correct->corrected)));
    appendLines(AnalogText(r));
}

void TMainForm::BitBtn_CalibrateOutput1Click()
{
    calibrateChannel(0);
}

void TMainForm::BitBtn_CalibrateOutput2Click()
{
    calibrateChannel(1);
}

} // namespace kv
