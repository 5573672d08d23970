#pragma once

#include "formlib/formlib.h"

class QPushButton;

namespace kv {

// What the prompt takes from the main window: itself, as the prompt's parent, and where a
// confirmed voltage goes (its OutputVoltage).
struct TCPHost {
    QWidget* window = nullptr;
    float* outputVoltage = nullptr;
};

// The output-voltage prompt: the operator types the voltage measured at the analog output.
class TCPForm : public TModalForm {
public:
    explicit TCPForm(TCPHost host);
    ~TCPForm() override;
    TLabeledEdit* LE_OutVol;
    QPushButton* BitBtn_OK;
    void BitBtn_OKClick();

private:
    float* outputVoltage_;
};

// The prompt while one is open, under its form's name; nothing in the program reads it.
extern TCPForm* CPForm;

} // namespace kv
