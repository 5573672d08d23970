#pragma once

#include <QDialog>

class QPushButton;

namespace kv {

class TLabeledEdit;
class TMainForm;

// The output-voltage prompt: the operator types the voltage measured at the analog output.
class TCPForm : public QDialog {
public:
    explicit TCPForm(TMainForm* mainForm);
    TLabeledEdit* LE_OutVol;
    QPushButton* BitBtn_OK;
    void BitBtn_OKClick();

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    TMainForm* main_;
};

extern TCPForm* CPForm;

} // namespace kv
