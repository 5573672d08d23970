/*
 * Builds the main window and keeps the state its commands share: the port flag, the station
 * address, the rated values and the message log. The connection button runs TogglePort, which
 * closes an open link or searches for the device, with hooks that move the bar and update the
 * boxes as the search goes on. ShowOpenLook and ShowClosedLook change PortOpen together with the
 * controls, so flag and look stay in step. Command results reach the list box through appendLines,
 * and a LogBatch around many lines saves most of the repainting.
 */
#include "console/main.h"

#include <QAction>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "console/lamps.h"
#include "device/register_map.h"
#include "link/port_names.h"
#include "link/serial_link.h"

namespace kv {

TMainForm* MainForm = nullptr;

namespace {

TComboBox* combo(QWidget* parent, const QString& name, const QStringList& items, int selected, const QRect& place)
{
    auto* c = new TComboBox(parent, name, items, selected);
    c->setGeometry(place);
    SetBaseColor(c, TooltipBackground());
    return c;
}

QLabel* picture(QWidget* parent, const QString& name, const QPixmap& pixmap, const QRect& place)
{
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    l->setPixmap(pixmap);
    l->setGeometry(place);
    return l;
}

} // namespace

TMainForm::TMainForm(QWidget* parent) : QWidget(parent)
{
    MainForm = this;
    setWindowFlags(Qt::Window);
    SetupFixedForm(this, "MainForm", "KV3370-5标定软件 V1.0", {659, 432}, QFont("MS Sans Serif", 8));

    GroupBox_Line = MakeGroupBox(this, "GroupBox1", {}, {0, -5, 373, 65});
    Label_Port = MakeLabel(GroupBox_Line, "Label1", "端口号：", {8, 18, 48, 13});
    Portnum = combo(GroupBox_Line, "Portnum", {"COM1", "COM2", "COM3", "COM4"}, 0, {57, 14, 66, 21});
    // The box opened is the moment to look again: an adapter may have come or gone.
    Portnum->onPopup = [this] {
        Ports().Refresh();
        showPortTooltips();
    };
    Label_Baud = MakeLabel(GroupBox_Line, "Label2", "波特率：", {127, 19, 48, 13});
    bps = combo(GroupBox_Line, "bps", BaudItems(), 5, {177, 14, 74, 21});
    Label_Parity = MakeLabel(GroupBox_Line, "Label3", "校验码：", {8, 42, 48, 13});
    chkbit = combo(GroupBox_Line, "chkbit", ParityItems(), 0, {57, 38, 66, 21});
    Label_StopBits = MakeLabel(GroupBox_Line, "Label4", "停止位：", {127, 42, 48, 13});
    stopbits = combo(GroupBox_Line, "stopbits", StopBitItems(), 0, {177, 38, 74, 21});
    BitBtn_Init = MakeButton(GroupBox_Line, "BitBtn_Init", "打开串口", {256, 17, 108, 39});
    BitBtn_Init->setIconSize(QSize(30, 32));
    // The dark lamp matches PortOpen, which FormCreate sets to false.
    BitBtn_Init->setIcon(DarkLampPicture());

    GroupBox_Addr = MakeGroupBox(this, "GroupBox2", {}, {373, -5, 120, 65});
    Label_Addr = MakeLabel(GroupBox_Addr, "Label5", "地址：", {9, 32, 36, 13});
    Edit_Addr = new TEdit(GroupBox_Addr, "Edit_Addr", "1");
    Edit_Addr->setGeometry(49, 27, 44, 21);
    SetBaseColor(Edit_Addr, TooltipBackground());
    // The range goes one step beyond the station addresses at each end, so that UpDown_AddrClick
    // can see -1 and 256 and wrap them round.
    UpDown_Addr = new TUpDown(GroupBox_Addr, "UpDown_Addr", Edit_Addr, -1, 256, 1);
    UpDown_Addr->setGeometry(93, 27, 16, 21);

    GroupBox_Rated = MakeGroupBox(this, "GroupBox5", {}, {494, -5, 164, 65});
    LabeledEdit_StandVol = new TLabeledEdit(GroupBox_Rated, "LabeledEdit_StandVol", "额定电压：  ", "220", {97, 12, 47, 21});
    LabeledEdit_StandCur = new TLabeledEdit(GroupBox_Rated, "LabeledEdit_StandCur", "额定电流：  ", "10", {97, 36, 47, 21});
    SetBaseColor(LabeledEdit_StandVol, TooltipBackground());
    SetBaseColor(LabeledEdit_StandCur, TooltipBackground());

    Image_Flag = picture(this, "Image_Flag", FlagPicture(), {368, 160, 20, 20});

    ListBox = new TListBox(this, "ListBox", 13);
    ListBox->setGeometry(0, 60, 493, 372);
    SetBaseColor(ListBox, MoneyGreen());

    ProgressBar = MakeProgressBar(this, "ProgressBar", {6, 64, 480, 17}, 400);

    GroupBox_Commands = MakeGroupBox(this, "GroupBox3", {}, {494, 55, 164, 376});
    BitBtn_PSet = MakeButton(GroupBox_Commands, "BitBtn_PSet", "参数配置", {20, 37, 125, 30});
    BitBtn_ClearPower = MakeButton(GroupBox_Commands, "BitBtn_ClearPower", "电能清零", {20, 132, 125, 30});
    BitBtn_Check = MakeButton(GroupBox_Commands, "BitBtn_Check", "检查数据", {20, 227, 125, 30});
    BitBtn_Exit = MakeButton(GroupBox_Commands, "BitBtn_Exit", "退        出", {20, 323, 125, 30});

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName("PopupMenu");
    MenuItem_Raw = PopupMenu->addAction("原始数据");
    MenuItem_Raw->setObjectName("N1");
    MenuItem_Raw->setCheckable(true);
    MenuItem_Raw->setChecked(true);
    MenuItem_Real = PopupMenu->addAction("实际数据");
    MenuItem_Real->setObjectName("N2");
    MenuItem_Real->setCheckable(true);
    BitBtn_Check->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(BitBtn_Check, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu->popup(BitBtn_Check->mapToGlobal(at)); });

    // These two labels stay hidden and only hold the pixmaps that ShowOpenLook and ShowClosedLook
    // put on the connection button.
    Image_Open = picture(this, "Image_Open", LitLampPicture(), {217, 152, 30, 32});
    Image_Close = picture(this, "Image_Close", DarkLampPicture(), {249, 152, 30, 32});
    Image_Open->hide();
    Image_Close->hide();

    // Must come after GroupBox_Commands, the parent of these controls, and before the OnClick
    // calls below, which need the buttons to exist.
    buildCalibrationControls();
    // The scan of the ports present need not hold back the first sight of the window.
    AfterFirstPaint(this, [this] { showPortTooltips(); });
    NameAfterLabel(Portnum, Label_Port);
    NameAfterLabel(bps, Label_Baud);
    NameAfterLabel(chkbit, Label_Parity);
    NameAfterLabel(stopbits, Label_StopBits);
    // Must come before the spinner is named, since the spinner takes over this box's accessible
    // name.
    NameAfterLabel(Edit_Addr, Label_Addr);
    // The controls without a label of their own.
    UpDown_Addr->NameAfter(Edit_Addr->accessibleName());
    ListBox->setAccessibleName("消息列表");
    ProgressBar->setAccessibleName("进度");
    Image_Flag->setAccessibleName("标志");

    OnClick(BitBtn_Init, [this] { BitBtn_InitClick(); });
    Edit_Addr->onKeyUp = [this] { Edit_AddrKeyUp(); };
    UpDown_Addr->onClick = [this] { UpDown_AddrClick(); };
    LabeledEdit_StandVol->onKeyUp = [this] { LabeledEdit_StandVolKeyUp(); };
    LabeledEdit_StandCur->onKeyUp = [this] { LabeledEdit_StandCurKeyUp(); };
    OnClick(BitBtn_PSet, [this] { BitBtn_PSetClick(); });
    OnClick(BitBtn_ClearPower, [this] { BitBtn_ClearPowerClick(); });
    OnClick(BitBtn_Check, [this] { BitBtn_CheckClick(); });
    OnClick(BitBtn_Exit, [this] { BitBtn_ExitClick(); });
    connect(MenuItem_Raw, &QAction::triggered, this, Handler([this] { MenuItem_RawClick(); }));
    connect(MenuItem_Real, &QAction::triggered, this, Handler([this] { MenuItem_RealClick(); }));
    OnClick(BitBtn_ClearGains, [this] { BitBtn_ClearGainsClick(); });
    OnClick(BitBtn_CalibrateVipc, [this] { BitBtn_CalibrateVipcClick(); });
    OnClick(BitBtn_CalibrateReactive, [this] { BitBtn_CalibrateReactiveClick(); });
    OnClick(BitBtn_ClearCompensation, [this] { BitBtn_ClearCompensationClick(); });
    OnClick(BitBtn_CompensatePhase, [this] { BitBtn_CompensatePhaseClick(); });
    OnClick(BitBtn_ReadCompensation, [this] { BitBtn_ReadCompensationClick(); });
    OnClick(BitBtn_WriteCompensation, [this] { BitBtn_WriteCompensationClick(); });
    OnClick(BitBtn_CalibrateOutput1, [this] { BitBtn_CalibrateOutput1Click(); });
    OnClick(BitBtn_CalibrateOutput2, [this] { BitBtn_CalibrateOutput2Click(); });

    // The available area leaves out panels and task bars. Without a primary screen the window is
    // not moved.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));

    FormCreate();
}

// The global is left alone if it was already cleared or names another form.
TMainForm::~TMainForm()
{
    if (MainForm == this)
        MainForm = nullptr;
}

// The calibration controls are created here hidden and disabled. CalibrationPieces later hands
// them to the calibration window together with their places there, so the positions given here are
// not the ones it lists.
void TMainForm::buildCalibrationControls()
{
    const QColor red(255, 0, 0);
    // This only disables the button. It is hidden either by the loop below or along with its group
    // box.
    auto hiddenButton = [](QWidget* parent, const char* name, const char* caption, const QRect& place) {
        QPushButton* b = MakeButton(parent, name, caption, place);
        b->setEnabled(false);
        return b;
    };
    auto redEdit = [&](QWidget* parent, const char* name, const char* caption, const char* text, const QRect& place) {
        auto* e = new TLabeledEdit(parent, name, caption, text, place);
        SetTextColor(e, red);
        SetBaseColor(e, TooltipBackground());
        return e;
    };

    BitBtn_ClearGains = hiddenButton(GroupBox_Commands, "BitBtn_InitBD", "初始标定", {376, 93, 125, 30});
    BitBtn_CalibrateVipc = hiddenButton(GroupBox_Commands, "BitBtn_BD", "VIPC标定", {375, 13, 125, 30});
    BitBtn_CalibrateReactive = hiddenButton(GroupBox_Commands, "BitBtn1", "Q标定", {368, 104, 125, 30});
    // These three sit directly in the command group, which stays visible, so they are hidden one
    // by one.
    for (QPushButton* b : {BitBtn_ClearGains, BitBtn_CalibrateVipc, BitBtn_CalibrateReactive})
        b->hide();

    GroupBox_Phase = MakeGroupBox(GroupBox_Commands, "GroupBox4", "相位补偿", {426, 95, 162, 145});
    LE_RealPower = redEdit(GroupBox_Phase, "LE_RealPower", "源功率值：", "0", {85, 26, 60, 21});
    BitBtn_ClearCompensation = hiddenButton(GroupBox_Phase, "BitBtn_ClearBC", "清除补偿", {22, 62, 125, 30});
    BitBtn_CompensatePhase = hiddenButton(GroupBox_Phase, "BitBtn_BC", "相位补偿", {22, 104, 125, 30});
    GroupBox_Phase->hide();

    GroupBox_FineAdjust = MakeGroupBox(GroupBox_Commands, "GroupBox6", "补偿微调", {421, 95, 162, 145});
    LE_CompensationA = redEdit(GroupBox_FineAdjust, "LE_BC1", "A相：", "0", {41, 21, 41, 19});
    LE_CompensationB = redEdit(GroupBox_FineAdjust, "LE_BC2", "B相：", "0", {41, 64, 41, 19});
    LE_CompensationC = redEdit(GroupBox_FineAdjust, "LE_BC3", "C相：", "0", {41, 109, 41, 19});
    for (TLabeledEdit* e : {LE_CompensationA, LE_CompensationB, LE_CompensationC})
        e->setFrame(false);
    BitBtn_ReadCompensation = hiddenButton(GroupBox_FineAdjust, "BitBtn_ReadBC", "读补偿", {86, 15, 56, 29});
    BitBtn_WriteCompensation = hiddenButton(GroupBox_FineAdjust, "BitBtn_WriteBC", "写补偿", {86, 103, 56, 29});
    GroupBox_FineAdjust->hide();

    GroupBox_Outputs = MakeGroupBox(GroupBox_Commands, "GroupBox7", "模拟量输出标定", {403, 232, 324, 92});
    LE_Output1Code = redEdit(GroupBox_Outputs, "LE_CH1", "通道1：", "3000", {76, 21, 43, 21});
    LE_Output2Code = redEdit(GroupBox_Outputs, "LE_CH2", "通道2：", "3000", {76, 58, 43, 21});
    BitBtn_CalibrateOutput1 = hiddenButton(GroupBox_Outputs, "BitBtn_JZ1", "校准", {181, 14, 125, 30});
    BitBtn_CalibrateOutput2 = hiddenButton(GroupBox_Outputs, "BitBtn_JZ2", "校准", {181, 54, 125, 30});
    GroupBox_Outputs->hide();
}

// Items 0 to 3 stand for ports 1 to 4, hence the i + 1. The loop count must follow the number of
// items in the port box.
void TMainForm::showPortTooltips()
{
    for (int i = 0; i < 4; ++i)
        Portnum->setItemData(i, QString::fromStdString(PortDescription(i + 1)), Qt::ToolTipRole);
}

// The values agree with the texts the constructor puts into the boxes: address 1, 220 and 10.
// Change both together, since the boxes update these fields only when the user edits them.
void TMainForm::FormCreate()
{
    PortOpen = false;
    DeviceAddress = 1;
    RatedVoltage = 220.0f;
    RatedCurrent = 10.0f;
    DisplayMode = 1;
}

void TMainForm::AppendLog(const QString& text)
{
    // The selection moves one row on from where it was, not to the newest line. An empty list has
    // row -1, so its first line selects row 0; if row 3 of a longer list is selected, the next
    // line selects row 4.
    const int previous = ListBox->currentRow();
    ListBox->addItem(text);
    // Every new selection lays the whole list out again: after its first line, shown at once,
    // a batch moves it on once at its end, as far as one step a line would have.
    if (logBatches_ > 0 && batchShown_) {
        // The line is already in the list; only the move of the selection is put off until the
        // batch ends.
        ++batchedLines_;
        return;
    }
    ListBox->setCurrentRow(previous + 1);
    showNewLines();
    // Set only inside a batch, after its first line. Outside one it stays false, so each line is
    // shown as it comes.
    batchShown_ = logBatches_ > 0;
}

// The list can be without a current row, in which case there is nothing to scroll to and only the
// repaint is done.
void TMainForm::showNewLines()
{
    if (QListWidgetItem* selected = ListBox->currentItem())
        ListBox->scrollToItem(selected);
    RepaintNow(ListBox);
}

// Batches may nest. Only the outermost resets the counters, so an inner one does not lose lines
// already held back.
TMainForm::LogBatch::LogBatch(TMainForm& form) : form_(form)
{
    if (form_.logBatches_++ == 0) {
        form_.batchShown_ = false;
        form_.batchedLines_ = 0;
    }
}

// Only the end of the outermost batch moves the selection. Five lines added to an empty list: the
// first selects row 0, four are counted, and 0 + 4 selects row 4, the last line.
TMainForm::LogBatch::~LogBatch()
{
    if (--form_.logBatches_ > 0 || form_.batchedLines_ == 0)
        return;
    form_.ListBox->setCurrentRow(form_.ListBox->currentRow() + form_.batchedLines_);
    form_.showNewLines();
}

// The lines are logged before the error is thrown, so what the command did up to its failure stays
// readable.
void TMainForm::appendLines(const CommandText& text)
{
    for (const QString& line : text.lines)
        AppendLog(line);
    if (text.error)
        throw *text.error;
}

// Besides checking the port, this empties the log for the new run. Call it before the first line
// is appended, and send nothing when it returns false.
bool TMainForm::PortGuard()
{
    if (!PortOpen) {
        ShowMessage(PortNotOpenText());
        return false;
    }
    ListBox->clear();
    // Painted now, as the command that follows keeps the event loop waiting and the old lines
    // would stay on screen.
    RepaintNow(ListBox);
    return true;
}

void TMainForm::enableLineSettingBoxes(bool enabled)
{
    for (TComboBox* box : {Portnum, bps, chkbit, stopbits})
        box->setEnabled(enabled);
}

// Also called while a search or a dialog's command is still running, hence the immediate repaint.
// The line boxes are locked while the port is open.
void TMainForm::ShowOpenLook()
{
    BitBtn_Init->setText(QStringLiteral("关闭串口"));
    enableLineSettingBoxes(false);
    PortOpen = true;
    BitBtn_Init->setIcon(Image_Open->pixmap());
    RepaintNow(GroupBox_Line);
}

// The parameter dialog passes false, which keeps the present lamp while it has the port closed and
// reopened; closing from the button passes true.
void TMainForm::ShowClosedLook(bool darkLamp)
{
    BitBtn_Init->setText(QStringLiteral("打开串口"));
    if (darkLamp)
        BitBtn_Init->setIcon(Image_Close->pixmap());
    enableLineSettingBoxes(true);
    PortOpen = false;
    RepaintNow(GroupBox_Line);
}

void TMainForm::BitBtn_InitClick()
{
    // The bar is shown and hidden here and not in TogglePort, which the parameter dialog also
    // calls through its host.
    ProgressBar->show();
    RepaintNow(ProgressBar);
    TogglePort();
    ProgressBar->hide();
}

// Search and TryLineSetting share these hooks. Each attempt adds 10 to the bar, so a caller that
// wants it to start empty must reset it first.
SearchHooks TMainForm::searchHooks()
{
    SearchHooks hooks;
    hooks.attempt = [this](const LineAttempt&) {
        ProgressBar->setValue(ProgressBar->value() + 10);
        RepaintNow(ProgressBar);
    };
    hooks.opened = [this] { ShowOpenLook(); };
    hooks.commCfg = [this](uint16_t commCfg) {
        // The high byte is the baud item, the low byte the line format code: 0x0301 selects baud
        // item 3 and decodes format 1. An unknown code leaves the parity and stop-bit boxes as
        // they were.
        bps->SetItemIndex(commCfg >> 8);
        if (const auto format = DecodeLineFormat(commCfg & 0xFF)) {
            chkbit->SetItemIndex(format->parityIndex);
            stopbits->SetItemIndex(format->stopBitIndex);
        }
    };
    return hooks;
}

// Keeps the spinner and the station used by the commands in step. The station is the low byte of
// the value.
void TMainForm::takeAddress(uint16_t address)
{
    UpDown_Addr->SetPosition(static_cast<int16_t>(address));
    DeviceAddress = static_cast<uint8_t>(address & 0xFF);
}

// PortOpen alone decides the direction: set, the link is closed; cleared, a search starts on the
// selected port.
void TMainForm::TogglePort()
{
    if (PortOpen) {
        Link().Close();
        ShowClosedLook(true);
        return;
    }
    const int port = Portnum->ItemIndex() + 1;
    ProgressBar->setValue(0);
    RepaintNow(ProgressBar);
    const SearchResult r = Search(Link(), port, searchHooks());
    showPortTooltips(); // from the list the search took
    // A failed search returns before takeAddress, so the station stays as it was.
    if (!r.ok()) {
        ShowMessage(SearchFailedText());
        return;
    }
    takeAddress(*r.address);
    // The codes found count from 1 and the box items from 0, so baud index 6 is item 5. Setting
    // them last makes the boxes show the line on which the device answered, whatever the commCfg
    // hook had put there.
    bps->SetItemIndex(r.found->baudIndex - 1);
    chkbit->SetItemIndex(r.found->parityCode - 1);
    stopbits->SetItemIndex(r.found->stopBitCode - 1);
}

// Makes a single attempt with settings in the form LineAttempt takes, not box items. The address
// is taken over only when a device was found.
bool TMainForm::TryLineSettings(int port, int baudIndex, int parity, int stopBits)
{
    const AttemptResult r = TryLineSetting(Link(), port, {baudIndex, parity, stopBits}, searchHooks());
    if (r.found())
        takeAddress(*r.address);
    return r.found();
}

void TMainForm::Edit_AddrKeyUp()
{
    // Text that is no integer makes StrToInt throw, and the previous address stays in force.
    DeviceAddress = static_cast<uint8_t>(StrToInt(Edit_Addr->text()) & 0xFF);
}

void TMainForm::UpDown_AddrClick()
{
    // Stepping below 0 goes to 255 and stepping above 255 goes to 0. The wrap comes first because
    // the station is then read from the edit box the spinner drives.
    if (UpDown_Addr->Position() == -1)
        UpDown_Addr->SetPosition(255);
    if (UpDown_Addr->Position() == 256)
        UpDown_Addr->SetPosition(0);
    DeviceAddress = static_cast<uint8_t>(StrToInt(Edit_Addr->text()) & 0xFF);
}

void TMainForm::LabeledEdit_StandVolKeyUp()
{
    RatedVoltage = ToSingle(StrToFloat(LabeledEdit_StandVol->text()));
}

void TMainForm::LabeledEdit_StandCurKeyUp()
{
    RatedCurrent = ToSingle(StrToFloat(LabeledEdit_StandCur->text()));
}

void TMainForm::BitBtn_ExitClick()
{
    close();
}

} // namespace kv
