#pragma once

#include "formlib/formlib.h"

class QPushButton;

namespace kv {

class TMainForm;

// The output-voltage prompt: the operator types the voltage measured at the analog output.
class TCPForm : public TModalForm {
public:
    explicit TCPForm(TMainForm* mainForm);
    TLabeledEdit* LE_OutVol;
    QPushButton* BitBtn_OK;
    void BitBtn_OKClick();

private:
    TMainForm* main_;
};

extern TCPForm* CPForm;

} // namespace kv
