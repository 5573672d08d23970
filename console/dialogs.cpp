// The dialogs and the calibration window as the main window opens them: each is given the
// parts of the main window it works on.

#include <memory>

#include <QGroupBox>
#include <QPushButton>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "console/main.h"

namespace kv {

TPSetForm::TPSetForm(TMainForm* mainForm) : TPSetForm(mainForm, mainForm ? mainForm->PSetHost() : TPSetHost{}) {}

TCPForm::TCPForm(TMainForm* mainForm) : TCPForm(mainForm, &mainForm->OutputVoltage) {}

TCalibrationForm::TCalibrationForm(TMainForm* m)
    : TCalibrationForm(m, TCalibrationPieces{
                              // The gain buttons in the order of the factory sequence, then the
                              // phase and the analog output groups with their insides.
                              {{m->BitBtn_InitBD, {10, 18}},
                               {m->BitBtn_BD, {10, 64}},
                               {m->BitBtn1, {10, 110}},
                               {m->GroupBox4, {145, 8}},
                               {m->GroupBox6, {317, 8}},
                               {m->GroupBox7, {150, 163}}},
                              {m->BitBtn_InitBD, m->BitBtn_BD, m->BitBtn1, m->BitBtn_ClearBC, m->BitBtn_BC,
                               m->BitBtn_ReadBC, m->BitBtn_WriteBC, m->BitBtn_JZ1, m->BitBtn_JZ2},
                              // Keys go through the steps in their order: read, adjust and write
                              // the compensation; each channel's code, then its button.
                              {m->BitBtn_InitBD, m->BitBtn_BD, m->BitBtn1, m->LE_RealPower, m->BitBtn_ClearBC,
                               m->BitBtn_BC, m->BitBtn_ReadBC, m->LE_BC1, m->LE_BC2, m->LE_BC3, m->BitBtn_WriteBC,
                               m->LE_CH1, m->BitBtn_JZ1, m->LE_CH2, m->BitBtn_JZ2},
                          })
{
}

TPSetHost TMainForm::PSetHost()
{
    TPSetHost h;
    h.window = this;
    h.portnum = Portnum;
    h.bps = bps;
    h.chkbit = chkbit;
    h.stopbits = stopbits;
    h.upDownAddr = UpDown_Addr;
    h.deviceAddress = &DeviceAddress;
    h.showOpenLook = [this] { ShowOpenLook(); };
    h.showClosedLook = [this](bool darkLamp) { ShowClosedLook(darkLamp); };
    h.togglePort = [this] { TogglePort(); };
    return h;
}

void TMainForm::BitBtn_PSetClick()
{
    if (!PortGuard())
        return;
    auto dialog = std::make_unique<TPSetForm>(this);
    PSetForm = dialog.get();
    dialog->exec();
    PSetForm = nullptr;
}

} // namespace kv
