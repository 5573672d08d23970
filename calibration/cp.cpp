/*
 * Builds a small modal prompt whose OK button stores the typed voltage through the host's pointer
 * and then accepts; closing it any other way leaves the old value there.
 */
#include "calibration/cp.h"

#include <QPushButton>


namespace kv {

TCPForm* CPForm = nullptr;

TCPForm::TCPForm(TCPHost host) : TModalForm(host.window), outputVoltage_(host.outputVoltage)
{
    CPForm = this;
    QWidget* mainForm = host.window;
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    SetupFixedForm(this, "CPForm", "请输入计算参数", {267, 55}, font);

    LE_OutVol = new TLabeledEdit(this, QStringLiteral("LE_OutVol"), QStringLiteral("输出电压："), QString(),
                                 {80, 18, 81, 21});
    SetTextColor(LE_OutVol, QColor(255, 0, 0));
    SetBaseColor(LE_OutVol, TooltipBackground());
    BitBtn_OK = MakeButton(this, "BitBtn_OK", "确    定", {165, 15, 92, 30});
    OnClick(BitBtn_OK, [this] { BitBtn_OKClick(); });

    if (mainForm)
        move(mainForm->geometry().center() - QPoint(width() / 2, height() / 2));
}

TCPForm::~TCPForm()
{
    // A newer prompt may have taken the pointer over, so only the prompt it still names clears it.
    if (CPForm == this)
        CPForm = nullptr;
}

void TCPForm::BitBtn_OKClick()
{
    *outputVoltage_ = ToSingle(StrToFloat(LE_OutVol->text()));
    accept();
}

} // namespace kv
