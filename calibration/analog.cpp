// Analog output calibration of channels 1 and 2.

#include <memory>

#include "calibration/calibration_math.h"
#include "calibration/cp.h"
#include "console/main.h"
#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv {

namespace {

// Channel numbers here are 0 and 1, while the buttons and edit boxes count from 1; any channel but
// 0 gets Out1_Code.
uint16_t codeRegister(int channel)
{
    return channel == 0 ? Param::Out0_Code : Param::Out1_Code;
}

} // namespace

TLabeledEdit* TMainForm::channelEdit(int channel) const
{
    return channel == 0 ? LE_CH1 : LE_CH2;
}

// The order carries the method: the typed code goes out first, the prompt then takes the voltage
// that code produced, and CorrectAnalogCode scales the same code by it. The box must still hold
// the sent code when the correction reads it.
static void calibrateChannel(TMainForm* form, int channel)
{
    if (!form->PortGuard())
        return;
    if (!form->SetAnalogCode(channel))
        return;
    auto prompt = std::make_unique<TCPForm>(form);
    CPForm = prompt.get();
    prompt->exec();
    CPForm = nullptr;
    prompt.reset();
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
    // Cut to 16 bits, a negative or too large code would set a wrong output level.
    if (!AnalogCodeFits(code)) {
        AppendLog(QStringLiteral("输出码超出范围"));
        return false;
    }
    if (!WriteParameter(DeviceAddress, codeRegister(channel), static_cast<uint16_t>(code)))
        AppendLog(QStringLiteral("命令发送失败"));
    return true;
}

// Scales the code in the box by 5 over OutputVoltage, which the prompt fills. With 32000 in the
// box and 4 V typed, 32000 x 5 / 4 + 0.5 truncates to 40000, which goes to the box and the
// register.
void TMainForm::CorrectAnalogCode(int channel)
{
    const double v = StrToFloat(channelEdit(channel)->text());
    const double code = CorrectedAnalogCode(v, OutputVoltage);
    // Tested while still a double, since converting a value outside the range of uint16_t is
    // undefined.
    if (!AnalogCodeFits(code)) {
        AppendLog(QStringLiteral("输出码超出范围"));
        return;
    }
    const auto newCode = static_cast<uint16_t>(code);
    channelEdit(channel)->setText(QString::number(newCode));
    AppendLog(WriteParameter(DeviceAddress, codeRegister(channel), newCode) ? QStringLiteral("校准完成")
                                                                             : QStringLiteral("命令发送失败"));
}

} // namespace kv
