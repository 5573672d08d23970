// What the dialogs and the calibration window are given of the main window, and the
// parameter dialog's button.

#include <QGroupBox>
#include <QPushButton>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "console/main.h"

namespace kv {

TCPHost TMainForm::CPHost()
{
    return {this, &OutputVoltage};
}

TCalibrationPieces TMainForm::CalibrationPieces()
{
    return {
        this,
        // The gain buttons in the order of the factory sequence, then the phase and the analog
        // output groups with their insides.
        {{BitBtn_ClearGains, {10, 18}},
         {BitBtn_CalibrateVipc, {10, 64}},
         {BitBtn_CalibrateReactive, {10, 110}},
         {GroupBox_Phase, {145, 8}},
         {GroupBox_FineAdjust, {317, 8}},
         {GroupBox_Outputs, {150, 163}}},
        {BitBtn_ClearGains, BitBtn_CalibrateVipc, BitBtn_CalibrateReactive, BitBtn_ClearCompensation,
         BitBtn_CompensatePhase, BitBtn_ReadCompensation, BitBtn_WriteCompensation, BitBtn_CalibrateOutput1,
         BitBtn_CalibrateOutput2},
        // Keys go through the steps in their order: read, adjust and write the compensation;
        // each channel's code, then its button.
        {BitBtn_ClearGains, BitBtn_CalibrateVipc, BitBtn_CalibrateReactive, LE_RealPower, BitBtn_ClearCompensation,
         BitBtn_CompensatePhase, BitBtn_ReadCompensation, LE_CompensationA, LE_CompensationB, LE_CompensationC,
         BitBtn_WriteCompensation, LE_Output1Code, BitBtn_CalibrateOutput1, LE_Output2Code, BitBtn_CalibrateOutput2},
    };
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
    TPSetForm(PSetHost()).exec();
}

} // namespace kv
