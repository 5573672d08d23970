#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "formlib/formlib.h"

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace kv {

class TMainForm;

// What the dialog reaches back into in the main window: its line-setting boxes, the address
// spinner and station, the port's look and the search.
struct TPSetHost {
    QWidget* window = nullptr;
    TComboBox* portnum = nullptr;
    TComboBox* bps = nullptr;
    TComboBox* chkbit = nullptr;
    TComboBox* stopbits = nullptr;
    TUpDown* upDownAddr = nullptr;
    uint8_t* deviceAddress = nullptr;
    std::function<void()> showOpenLook;
    std::function<void(bool darkLamp)> showClosedLook;
    std::function<void()> togglePort;
};

// The parameter dialog: writes the transducer's configuration one group at a time or all
// at once, and reads it back. Every outcome goes to one message box.
class TPSetForm : public TModalForm {
public:
    // Defined with the main window, which fills in the host.
    explicit TPSetForm(TMainForm* mainForm);
    TPSetForm(QWidget* parent, TPSetHost host);

    QGroupBox* GroupBox1;
    TComboBox* bps;
    TComboBox* chkbit;
    TComboBox* stopbits;
    QPushButton* BitBtn_CommSet;
    QGroupBox* GroupBox6;
    QRadioButton* RB_33;
    QRadioButton* RB_34;
    QPushButton* BitBtn_PhaseSet;
    QGroupBox* GroupBox4;
    TLabeledEdit* LE_Addr;
    QPushButton* BitBtn_AddrSet;
    QGroupBox* GroupBox2;
    TComboBox* CB_Out0_Cfg_I;
    TComboBox* CB_Out0_Cfg_Para;
    QPushButton* BitBtn_Ch1Set;
    QGroupBox* GroupBox3;
    TComboBox* CB_Out1_Cfg_I;
    TComboBox* CB_Out1_Cfg_Para;
    QPushButton* BitBtn_Ch2Set;
    QGroupBox* GroupBox5;
    QPushButton* BitBtn_CurrentConfig;
    QPushButton* BitBtn_AllSet;
    QPushButton* BitBtn_Exit;
    QProgressBar* ProgressBar;

    void chkbitChange();
    void stopbitsChange();
    void ApplyCommSettings();
    void ApplyWiring();
    void ApplyAddress();
    void ApplyChannel1();
    void ApplyChannel2();
    void ApplyAll();
    void BitBtn_CurrentConfigClick();

private:
    // Boxes the command reads whose typed text matches no item are refused before
    // anything is sent.
    bool selectionsValid(std::initializer_list<TComboBox*> boxes);
    // A typed address that is an integer but no station byte is refused, with its box, before
    // anything is sent; a text that is no integer is left to the command's conversion.
    bool addressRefused();
    // The four output boxes with their registers, in register-write order: channel 1
    // range and quantity, then channel 2.
    struct OutputSetting {
        uint16_t reg;
        TComboBox* box;
        const char* writeFailure;
    };
    std::array<OutputSetting, 4> outputSettings() const;
    void applyChannel(int channel);
    void advance();
    uint16_t commCfgWord() const;
    uint16_t wiringValue() const;
    void copyLineSettingsToMainWindow();
    TPSetHost main_;
};

extern TPSetForm* PSetForm;

} // namespace kv
