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
struct TCalibrationPieces;
struct TCPHost;
struct TPSetHost;

// The main window: console state, message list, connection and the device commands.
class TMainForm : public QWidget {
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // Controls, by their form names.
    QGroupBox* GroupBox_Line;
    QLabel* Label_Port;
    TComboBox* Portnum;
    QLabel* Label_Baud;
    TComboBox* bps;
    QLabel* Label_Parity;
    TComboBox* chkbit;
    QLabel* Label_StopBits;
    TComboBox* stopbits;
    QPushButton* BitBtn_Init;
    QGroupBox* GroupBox_Addr;
    QLabel* Label_Addr;
    TEdit* Edit_Addr;
    TUpDown* UpDown_Addr;
    QGroupBox* GroupBox_Rated;
    TLabeledEdit* LabeledEdit_StandVol;
    TLabeledEdit* LabeledEdit_StandCur;
    TListBox* ListBox;
    QProgressBar* ProgressBar;
    QGroupBox* GroupBox_Commands;
    QPushButton* BitBtn_PSet;
    QPushButton* BitBtn_ClearPower;
    QPushButton* BitBtn_Check;
    QPushButton* BitBtn_Exit;
    QMenu* PopupMenu;
    QAction* MenuItem_Raw;
    QAction* MenuItem_Real;
    QLabel* Image_Open;
    QLabel* Image_Close;
    QLabel* Image_Flag;
    // Calibration controls: created hidden and disabled.
    QPushButton* BitBtn_ClearGains;
    QPushButton* BitBtn_CalibrateVipc;
    QPushButton* BitBtn_CalibrateReactive;
    QGroupBox* GroupBox_Phase;
    TLabeledEdit* LE_RealPower;
    QPushButton* BitBtn_ClearCompensation;
    QPushButton* BitBtn_CompensatePhase;
    QGroupBox* GroupBox_FineAdjust;
    TLabeledEdit* LE_CompensationA;
    TLabeledEdit* LE_CompensationB;
    TLabeledEdit* LE_CompensationC;
    QPushButton* BitBtn_ReadCompensation;
    QPushButton* BitBtn_WriteCompensation;
    QGroupBox* GroupBox_Outputs;
    TLabeledEdit* LE_Output1Code;
    TLabeledEdit* LE_Output2Code;
    QPushButton* BitBtn_CalibrateOutput1;
    QPushButton* BitBtn_CalibrateOutput2;

    // Console state.
    bool PortOpen;
    uint8_t DeviceAddress;
    float RatedVoltage;
    float RatedCurrent;
    float OutputVoltage = 0.0f; // set only by a confirmed output-voltage prompt
    int32_t DisplayMode;

    void FormCreate();
    void AppendLog(const QString& text);
    // While one is held, AppendLog shows the first line at once and leaves the others to its
    // end, which paints the list once with all of them.
    class LogBatch {
    public:
        explicit LogBatch(TMainForm& form);
        ~LogBatch();
        LogBatch(const LogBatch&) = delete;
        LogBatch& operator=(const LogBatch&) = delete;

    private:
        TMainForm& form_;
    };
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
    void MenuItem_RawClick();
    void MenuItem_RealClick();
    void BitBtn_ClearPowerClick();

    // Gain calibration.
    void BitBtn_ClearGainsClick();
    void BitBtn_CalibrateVipcClick();
    void BitBtn_CalibrateReactiveClick();
    void ClearGains();
    void CalibrateVipc();
    void CalibrateReactive();

    // Phase compensation.
    void BitBtn_ClearCompensationClick();
    void BitBtn_CompensatePhaseClick();
    void CompensatePhase();
    void BitBtn_ReadCompensationClick();
    void BitBtn_WriteCompensationClick();

    // Analog output calibration.
    void BitBtn_CalibrateOutput1Click();
    void BitBtn_CalibrateOutput2Click();
    // Both steps; the prompt between them asks for the measured output voltage.
    void calibrateChannel(int channel);

    // Parameter dialog.
    void BitBtn_PSetClick();
    // The parts of this window the parameter dialog, the output-voltage prompt and the
    // calibration window work on.
    TPSetHost PSetHost();
    TCPHost CPHost();
    TCalibrationPieces CalibrationPieces();

private:
    void showPortTooltips();
    // Scrolls the selected line into view and paints the list.
    void showNewLines();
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
        LE_CompensationA->setText(QString::number(values[0]));
        LE_CompensationB->setText(QString::number(values[1]));
        LE_CompensationC->setText(QString::number(values[2]));
    }
    TLabeledEdit* channelEdit(int channel) const;
    int logBatches_ = 0;
    bool batchShown_ = false; // the outermost batch's first line was shown
    int batchedLines_ = 0;    // appended after it
};

// The main window while it exists, under its form's name; nothing in the program reads it.
extern TMainForm* MainForm;

} // namespace kv
