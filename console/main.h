#pragma once

#include <array>
#include <cstdint>

#include <QWidget>

#include "formlib/formlib.h"

class QAction;
class QGroupBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kv {

struct CommandText;
struct SearchHooks;
struct TPSetHost;

// The main window: console state, message list, connection and the device commands.
class TMainForm : public QWidget {
public:
    explicit TMainForm(QWidget* parent = nullptr);

    // Controls, by their form names.
    QGroupBox* GroupBox1;
    QLabel* Label1;
    TComboBox* Portnum;
    QLabel* Label2;
    TComboBox* bps;
    QLabel* Label3;
    TComboBox* chkbit;
    QLabel* Label4;
    TComboBox* stopbits;
    QPushButton* BitBtn_Init;
    QGroupBox* GroupBox2;
    QLabel* Label5;
    TEdit* Edit_Addr;
    TUpDown* UpDown_Addr;
    QGroupBox* GroupBox5;
    TLabeledEdit* LabeledEdit_StandVol;
    TLabeledEdit* LabeledEdit_StandCur;
    TListBox* ListBox;
    QProgressBar* ProgressBar;
    QGroupBox* GroupBox3;
    QPushButton* BitBtn_PSet;
    QPushButton* BitBtn_ClearPower;
    QPushButton* BitBtn_Check;
    QPushButton* BitBtn_Exit;
    QMenu* PopupMenu;
    QAction* N1;
    QAction* N2;
    QLabel* Image_Open;
    QLabel* Image_Close;
    QLabel* Image_Flag;
    // Calibration controls: created hidden and disabled.
    QPushButton* BitBtn_InitBD;
    QPushButton* BitBtn_BD;
    QPushButton* BitBtn1;
    QGroupBox* GroupBox4;
    TLabeledEdit* LE_RealPower;
    QPushButton* BitBtn_ClearBC;
    QPushButton* BitBtn_BC;
    QGroupBox* GroupBox6;
    TLabeledEdit* LE_BC1;
    TLabeledEdit* LE_BC2;
    TLabeledEdit* LE_BC3;
    QPushButton* BitBtn_ReadBC;
    QPushButton* BitBtn_WriteBC;
    QGroupBox* GroupBox7;
    TLabeledEdit* LE_CH1;
    TLabeledEdit* LE_CH2;
    QPushButton* BitBtn_JZ1;
    QPushButton* BitBtn_JZ2;

    // Console state.
    bool PortOpen;
    uint8_t DeviceAddress;
    float RatedVoltage;
    float RatedCurrent;
    float OutputVoltage = 0.0f; // set only by a confirmed output-voltage prompt
    int32_t DisplayMode;

    void FormCreate();
    void AppendLog(const QString& text);
    // Every device command starts here: false (after "端口未初始化") when the port is not
    // open; otherwise the message list is emptied and repainted.
    bool PortGuard();
    void TogglePort();
    bool TryLineSettings(int port, int baudIndex, int parity, int stopBits);
    void ShowOpenLook();
    // The closed look; the search's close path also puts the dark lamp back.
    void ShowClosedLook(bool darkLamp);

    void BitBtn_InitClick();
    void Edit_AddrKeyUp();
    void UpDown_AddrClick();
    void LabeledEdit_StandVolKeyUp();
    void LabeledEdit_StandCurKeyUp();
    void BitBtn_ExitClick();

    // Readout and energy reset.
    void BitBtn_CheckClick();
    void N1Click();
    void N2Click();
    void BitBtn_ClearPowerClick();

    // Gain calibration.
    void BitBtn_InitBDClick();
    void BitBtn_BDClick();
    void BitBtn1Click();
    void ClearGains();
    void CalibrateVipc();
    void CalibrateReactive();

    // Phase compensation.
    void BitBtn_ClearBCClick();
    void BitBtn_BCClick();
    void CompensatePhase();
    void BitBtn_ReadBCClick();
    void BitBtn_WriteBCClick();

    // Analog output calibration.
    void BitBtn_JZ1Click();
    void BitBtn_JZ2Click();
    // Both steps; the prompt between them asks for the measured output voltage.
    void calibrateChannel(int channel);

    // Parameter dialog.
    void BitBtn_PSetClick();
    // The parts of this window the parameter dialog works on.
    TPSetHost PSetHost();

private:
    // The command's lines into the message list; its arithmetic error then goes on to the
    // handler boundary.
    void appendLines(const CommandText& text);
    SearchHooks searchHooks();
    void takeAddress(uint16_t address);
    void buildCalibrationControls();
    void enableLineSettingBoxes(bool enabled);
    void runGainCalibration(bool reactive);
    // The three compensation values in the fine-adjustment fields.
    template <typename T>
    void showCompensation(const std::array<T, 3>& values)
    {
        LE_BC1->setText(QString::number(values[0]));
        LE_BC2->setText(QString::number(values[1]));
        LE_BC3->setText(QString::number(values[2]));
    }
    TLabeledEdit* channelEdit(int channel) const;
};

extern TMainForm* MainForm;

} // namespace kv
