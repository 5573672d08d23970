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

// What the dialog reaches back into in the main window: its line-setting boxes, the address
// spinner and station, the port's look and the search. The window is the dialog's parent.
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
    explicit TPSetForm(TPSetHost host);
    ~TPSetForm() override;

    QGroupBox* GroupBox_Comm;
    TComboBox* bps;
    TComboBox* chkbit;
    TComboBox* stopbits;
    QPushButton* BitBtn_CommSet;
    QGroupBox* GroupBox_Wiring;
    QRadioButton* RB_ThreeWire;
    QRadioButton* RB_FourWire;
    QPushButton* BitBtn_WiringSet;
    QGroupBox* GroupBox_Addr;
    TLabeledEdit* LE_Addr;
    QPushButton* BitBtn_AddrSet;
    QGroupBox* GroupBox_Channel1;
    TComboBox* CB_Out0_Cfg_I;
    TComboBox* CB_Out0_Cfg_Para;
    QPushButton* BitBtn_Ch1Set;
    QGroupBox* GroupBox_Channel2;
    TComboBox* CB_Out1_Cfg_I;
    TComboBox* CB_Out1_Cfg_Para;
    QPushButton* BitBtn_Ch2Set;
    QGroupBox* GroupBox_Commands;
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

// The dialog while one is open, under its form's name; nothing in the program reads it.
extern TPSetForm* PSetForm;

} // namespace kv
