#pragma once

#include "formlib/formlib.h"

class QPushButton;

namespace kv {

class TMainForm;

// The output-voltage prompt: the operator types the voltage measured at the analog output.
class TCPForm : public TModalForm {
public:
    // Defined with the main window: the voltage goes to its OutputVoltage.
    explicit TCPForm(TMainForm* mainForm);
    // A confirmed voltage is stored in `outputVoltage`.
    TCPForm(QWidget* parent, float* outputVoltage);
    TLabeledEdit* LE_OutVol;
    QPushButton* BitBtn_OK;
    void BitBtn_OKClick();

private:
    float* outputVoltage_;
};

extern TCPForm* CPForm;

} // namespace kv
