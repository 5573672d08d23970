// Analog output calibration of channels 1 and 2.

#include <memory>

#include "calibration/cp.h"
#include "commands/commands.h"
#include "console/main.h"

namespace kv {

TLabeledEdit* TMainForm::channelEdit(int channel) const
{
    return channel == 0 ? LE_CH1 : LE_CH2;
}

static void calibrateChannel(TMainForm* form, int channel)
{
    if (!form->PortGuard())
        return;
    if (!form->SetAnalogCode(channel))
        return;
    auto prompt = std::make_unique<TCPForm>(form);
    CPForm = prompt.get();
    // Only its OK accepts the prompt; closed otherwise, no voltage was measured at this code.
    const bool confirmed = prompt->exec() == QDialog::Accepted;
    CPForm = nullptr;
    prompt.reset();
    if (!confirmed) {
        form->AppendLog(QStringLiteral("校准未完成"));
        return;
    }
    form->CorrectAnalogCode(channel);
}

void TMainForm::BitBtn_JZ1Click()
{
    calibrateChannel(this, 0);
}

void TMainForm::BitBtn_JZ2Click()
{
    calibrateChannel(this, 1);
}

bool TMainForm::SetAnalogCode(int channel)
{
    const int code = StrToInt(channelEdit(channel)->text());
    const AnalogSetResult r = kv::SetAnalogCode(Link(), DeviceAddress, channel, code);
    if (!r.inRange) {
        AppendLog(QStringLiteral("输出码超出范围"));
        return false;
    }
    // The output was never set: nothing to measure.
    if (!r.written) {
        AppendLog(QStringLiteral("命令发送失败"));
        return false;
    }
    return true;
}

void TMainForm::CorrectAnalogCode(int channel)
{
    const double v = StrToFloat(channelEdit(channel)->text());
    const AnalogCorrectResult r = kv::CorrectAnalogCode(Link(), DeviceAddress, channel, v, OutputVoltage);
    if (!r.inRange) {
        AppendLog(QStringLiteral("输出码超出范围"));
        return;
    }
    channelEdit(channel)->setText(QString::number(static_cast<uint16_t>(r.corrected)));
    AppendLog(r.written ? QStringLiteral("校准完成") : QStringLiteral("命令发送失败"));
}

} // namespace kv
