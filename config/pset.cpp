/*
 * Builds the modal dialog for the transducer's line settings, wiring, address and two output
 * channels, and turns its boxes into commands sent over the shared link. The button handlers check
 * what was entered, call the command function of the kv namespace and show the outcome in a
 * message box. Changes to the line or the station go back through the host's pointers and
 * callbacks, so the main window stays in step with the device. The readback runs the other way: a
 * hook puts each value into its box while the progress bar advances.
 */
#include "config/pset.h"

#include <algorithm>
#include <memory>

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "commands/command_texts.h"
#include "commands/commands.h"
#include "device/register_map.h"
#include "formlib/formlib.h"
#include "link/serial_link.h"

namespace kv {

TPSetForm* PSetForm = nullptr;

namespace {

// The dialog's buttons share one size, so callers give only the caption and the top left corner.
QPushButton* button(QWidget* parent, const QString& name, const QString& caption, int left, int top)
{
    return MakeButton(parent, name, caption, {left, top, 185, 30});
}

// The label starts at 12 and ends 2 pixels before the box: with comboLeft 80 it is 66 wide and
// reaches 78. It sits 4 pixels lower than the box so that the two texts line up.
TComboBox* labelledCombo(QWidget* parent, const QString& name, const QString& caption, const QStringList& items,
                         int top, int comboLeft, int comboWidth)
{
    QLabel* label = MakeLabel(parent, name + QStringLiteral("_Label"), caption, {12, top + 4, comboLeft - 14, 13});
    auto* c = new TComboBox(parent, name, items, 0);
    NameAfterLabel(c, label);
    c->setGeometry(comboLeft, top, comboWidth, 21);
    SetBaseColor(c, TooltipBackground());
    return c;
}

} // namespace

// The base class is initialised before main_, so host.window is read before host is moved from.
// The body must use main_, since host has given up its contents by then.
TPSetForm::TPSetForm(TPSetHost host) : TModalForm(host.window), main_(std::move(host))
{
    PSetForm = this;
    QWidget* mainForm = main_.window;
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    SetupFixedForm(this, "PSetForm", "参数配置", {612, 337}, font);

    GroupBox_Comm = MakeGroupBox(this, "GroupBox1", "通讯配置", {0, 0, 205, 201});
    bps = labelledCombo(GroupBox_Comm, "bps", "波特率：", BaudItems(), 30, 80, 110);
    // Replaces the item 0 that labelledCombo selects, so the dialog opens on the same baud item as
    // the main window's box starts with.
    bps->SetItemIndex(5);
    chkbit = labelledCombo(GroupBox_Comm, "chkbit", "校验码：", ParityItems(), 70, 80, 110);
    stopbits = labelledCombo(GroupBox_Comm, "stopbits", "停止位：", StopBitItems(), 110, 80, 110);
    BitBtn_CommSet = button(GroupBox_Comm, "BitBtn_CommSet", "通讯配置", 10, 155);

    GroupBox_Wiring = MakeGroupBox(this, "GroupBox6", "线制配置", {206, 0, 205, 100});
    // Both radio buttons have the group box as parent, and Qt makes radio buttons of one parent
    // exclusive. Moving one to another parent would let both be checked, which wiringValue does
    // not expect.
    RB_ThreeWire = new QRadioButton(QStringLiteral("三    相    三    线"), GroupBox_Wiring);
    RB_ThreeWire->setObjectName("RB_33");
    RB_ThreeWire->setGeometry(40, 18, 150, 17);
    RB_ThreeWire->setChecked(true);
    RB_FourWire = new QRadioButton(QStringLiteral("三    相    四    线"), GroupBox_Wiring);
    RB_FourWire->setObjectName("RB_34");
    RB_FourWire->setGeometry(40, 40, 150, 17);
    BitBtn_WiringSet = button(GroupBox_Wiring, "BitBtn_PhaseSet", "三相配置", 10, 63);

    GroupBox_Addr = MakeGroupBox(this, "GroupBox4", "地址配置", {206, 101, 205, 100});
    LE_Addr = new TLabeledEdit(GroupBox_Addr, "LE_Addr", "地      址：", "1", {90, 24, 100, 21});
    SetBaseColor(LE_Addr, TooltipBackground());
    BitBtn_AddrSet = button(GroupBox_Addr, "BitBtn_AddrSet", "地址配置", 10, 60);

    GroupBox_Channel1 = MakeGroupBox(this, "GroupBox2", "通道 1 配置", {0, 201, 205, 135});
    CB_Out0_Cfg_I = labelledCombo(GroupBox_Channel1, "CB_Out0_Cfg_I", "输出规格：", OutputRangeItems(), 24, 72, 125);
    CB_Out0_Cfg_Para = labelledCombo(GroupBox_Channel1, "CB_Out0_Cfg_Para", "输出参数：", OutputQuantityItems(), 58, 72, 125);
    BitBtn_Ch1Set = button(GroupBox_Channel1, "BitBtn_Ch1Set", "通道1配置", 10, 95);

    GroupBox_Channel2 = MakeGroupBox(this, "GroupBox3", "通道 2 配置", {206, 201, 205, 135});
    CB_Out1_Cfg_I = labelledCombo(GroupBox_Channel2, "CB_Out1_Cfg_I", "输出规格：", OutputRangeItems(), 24, 72, 125);
    CB_Out1_Cfg_Para = labelledCombo(GroupBox_Channel2, "CB_Out1_Cfg_Para", "输出参数：", OutputQuantityItems(), 58, 72, 125);
    BitBtn_Ch2Set = button(GroupBox_Channel2, "BitBtn_Ch2Set", "通道2配置", 10, 95);

    GroupBox_Commands = MakeGroupBox(this, "GroupBox5", {}, {411, 0, 201, 336});
    BitBtn_CurrentConfig = button(GroupBox_Commands, "BitBtn_CurrentConfig", "当前配置", 8, 66);
    BitBtn_AllSet = button(GroupBox_Commands, "BitBtn_AllSet", "配置全部", 8, 167);
    BitBtn_AllSet->hide();
    BitBtn_Exit = button(GroupBox_Commands, "BitBtn_Exit", "退        出", 8, 290);

    ProgressBar = MakeProgressBar(this, "ProgressBar", {4, 322, 603, 17}, 90);

    // These two handlers each reset the other's box but cannot chase each other: both write index
    // 0, and index 0 triggers nothing in either.
    chkbit->onChange = [this] { chkbitChange(); };
    stopbits->onChange = [this] { stopbitsChange(); };
    OnClick(BitBtn_CommSet, [this] { ApplyCommSettings(); });
    OnClick(BitBtn_WiringSet, [this] { ApplyWiring(); });
    OnClick(BitBtn_AddrSet, [this] { ApplyAddress(); });
    OnClick(BitBtn_Ch1Set, [this] { ApplyChannel1(); });
    OnClick(BitBtn_Ch2Set, [this] { ApplyChannel2(); });
    OnClick(BitBtn_AllSet, [this] { ApplyAll(); });
    OnClick(BitBtn_CurrentConfig, [this] { BitBtn_CurrentConfigClick(); });
    OnClick(BitBtn_Exit, [this] { reject(); });

    // Half the form's own size is taken off so that its middle, not its corner, lands on the main
    // window's centre. The size must therefore be set before this point.
    if (mainForm)
        move(mainForm->geometry().center() - QPoint(width() / 2, height() / 2));
}

// The pointer is cleared only if it still names this dialog, so a later dialog that has taken it
// over keeps it.
TPSetForm::~TPSetForm()
{
    if (PSetForm == this)
        PSetForm = nullptr;
}

// Parity items 1 and 2 go only with the first stop-bit item. Together with stopbitsChange this
// lets the box changed last win: the other one falls back to item 0.
void TPSetForm::chkbitChange()
{
    const int parity = chkbit->ItemIndex();
    if (parity == 1 || parity == 2)
        stopbits->SetItemIndex(0);
}

// The second stop-bit item goes only with parity item 0, so choosing it drops a parity set
// earlier.
void TPSetForm::stopbitsChange()
{
    if (stopbits->ItemIndex() == 1)
        chkbit->SetItemIndex(0);
}

// Stops at the first bad box, so the user sees one message at a time and the order of the list
// decides which. Stop bits at -1 pass with parity item 1 but are refused with parity item 0. With
// the parity itself at -1 they are passed over too, and the parity box brings the refusal.
bool TPSetForm::selectionsValid(std::initializer_list<TComboBox*> boxes)
{
    for (TComboBox* box : boxes) {
        // The stop bits enter the line format only without parity.
        if (box->ItemIndex() >= 0 || (box == stopbits && chkbit->ItemIndex() != 0))
            continue;
        // The box's identity picks the message; the last branch serves the quantity boxes of both
        // channels.
        if (box == bps)
            ShowMessage(QStringLiteral("请选择有效的波特率"));
        else if (box == chkbit)
            ShowMessage(QStringLiteral("请选择有效的校验码"));
        else if (box == stopbits)
            ShowMessage(QStringLiteral("请选择有效的停止位"));
        else if (box == CB_Out0_Cfg_I || box == CB_Out1_Cfg_I)
            ShowMessage(QStringLiteral("请选择有效的输出规格"));
        else
            ShowMessage(QStringLiteral("请选择有效的输出参数"));
        return false;
    }
    return true;
}

// Call this only after selectionsValid has accepted the line boxes, as a baud index of -1 is not
// caught here. A parity and stop-bit pair that has no line format code is encoded as code 0.
uint16_t TPSetForm::commCfgWord() const
{
    return EncodeCommCfg(bps->ItemIndex(), LineFormatCode(chkbit->ItemIndex(), stopbits->ItemIndex()).value_or(0));
}

// Asking one button is enough, because the pair is exclusive and starts with three-wire checked.
uint16_t TPSetForm::wiringValue() const
{
    return RB_FourWire->isChecked() ? WireThreePhaseFourWire : WireThreePhaseThreeWire;
}

// Runs from the closed hooks of ApplyCommSettings and ApplyAll. Both have validated the boxes by
// then, so baud and parity hold real items and only the stop bits may be at -1.
void TPSetForm::copyLineSettingsToMainWindow()
{
    main_.bps->SetItemIndex(bps->ItemIndex());
    main_.chkbit->SetItemIndex(chkbit->ItemIndex());
    // A stop-bit box left without an item (allowed with a parity) opens one stop bit: show that.
    main_.stopbits->SetItemIndex(std::max(stopbits->ItemIndex(), 0));
}

// One step is worth 10, which the maxima set by the callers count on: 70 for seven values read, 80
// for eight steps of a full write. The bar is painted at once because the handler does not return
// to the event loop between steps.
void TPSetForm::advance()
{
    ProgressBar->setValue(ProgressBar->value() + 10);
    RepaintNow(ProgressBar);
}

// Sends the new settings over the present line and passes along the settings to reopen the port
// with. A failed write and a failed reopening are reported apart, and the main window gets its
// open look back only when the port did reopen.
void TPSetForm::ApplyCommSettings()
{
    if (!selectionsValid({bps, chkbit, stopbits}))
        return;
    const LineAttempt reopenAt{BaudIndexFromItem(bps->ItemIndex()), ParityCodeFromItem(chkbit->ItemIndex()),
                               StopBitCodeFromItem(stopbits->ItemIndex())};
    CommSettingsHooks hooks;
    // Passing false leaves the lamp on the main window's button as it is, while PortOpen is
    // cleared and the line boxes are enabled.
    hooks.closed = [this] {
        main_.showClosedLook(false);
        copyLineSettingsToMainWindow();
    };
    // The kv:: prefix is needed: inside the class the plain name finds the member function, which
    // hides the namespace function. The port number counts from 1, so item 0, COM1, is port 1.
    const CommSettingsResult r = kv::ApplyCommSettings(Link(), *main_.deviceAddress, commCfgWord(),
                                                       main_.portnum->ItemIndex() + 1, reopenAt, hooks);
    if (!r.write.ok()) {
        ShowMessage(QStringLiteral("通讯配置失败"));
        return;
    }
    if (r.reopened) {
        main_.showOpenLook();
        ShowMessage(QStringLiteral("通讯配置完成"));
    } else {
        ShowMessage(QStringLiteral("初始化端口失败"));
    }
}

void TPSetForm::ApplyWiring()
{
    ShowMessage(kv::ApplyWiring(Link(), *main_.deviceAddress, wiringValue()).outcome.ok()
                    ? QStringLiteral("三相配置完成")
                    : QStringLiteral("三相配置失败"));
}

bool TPSetForm::addressRefused()
{
    int typed = 0;
    // Returning false here does not accept the text. The caller converts the same text itself, and
    // the error comes up there.
    try {
        typed = StrToInt(LE_Addr->text());
    } catch (const Exception&) {
        return false;
    }
    if (IsStationAddress(typed))
        return false;
    ShowMessage(QStringLiteral("地址超出范围，须在0到255之间"));
    return true;
}

void TPSetForm::ApplyAddress()
{
    // Text that is no integer throws here, before anything is sent. The range check below reads
    // the whole number again rather than the masked one: 65537 would mask to 1, yet it is refused.
    const auto value = static_cast<uint16_t>(StrToInt(LE_Addr->text()) & 0xFFFF);
    if (addressRefused())
        return;
    // The command still goes to the old station. The spinner and the station change only after it
    // succeeds, so after a failure the main window keeps using the address the device had.
    if (!kv::ApplyAddress(Link(), *main_.deviceAddress, value).outcome.ok()) {
        ShowMessage(QStringLiteral("地址配置失败"));
        return;
    }
    main_.upDownAddr->SetPosition(static_cast<int16_t>(value));
    *main_.deviceAddress = static_cast<uint8_t>(value & 0xFF);
    ShowMessage(QStringLiteral("地址修改完成"));
}

void TPSetForm::ApplyChannel1()
{
    applyChannel(1);
}

void TPSetForm::ApplyChannel2()
{
    applyChannel(2);
}

// applyChannel, the readback and ApplyAll find entries by position, so reordering them would send
// values to the wrong registers or blame the wrong box.
std::array<TPSetForm::OutputSetting, 4> TPSetForm::outputSettings() const
{
    return {{
        {Param::Out0_Cfg_I, CB_Out0_Cfg_I, "输出规格配置失败"},
        {Param::Out0_Cfg_Para, CB_Out0_Cfg_Para, "输出参数配置失败"},
        {Param::Out1_Cfg_I, CB_Out1_Cfg_I, "输出规格配置失败"},
        {Param::Out1_Cfg_Para, CB_Out1_Cfg_Para, "输出参数配置失败"},
    }};
}

void TPSetForm::applyChannel(int channel)
{
    const auto all = outputSettings();
    // Channel 1 takes entries 0 and 1, channel 2 entries 2 and 3. Any other channel number would
    // index outside the array.
    const OutputSetting& range = all[2 * (channel - 1)];
    const OutputSetting& quantity = all[2 * (channel - 1) + 1];
    if (!selectionsValid({range.box, quantity.box}))
        return;
    const WriteResult r = kv::ApplyChannel(Link(), *main_.deviceAddress, channel,
                                           static_cast<uint16_t>(range.box->ItemIndex()),
                                           static_cast<uint16_t>(quantity.box->ItemIndex()));
    if (!r.outcome.ok()) {
        // Step 1 is the range write; a failure at another step is put down to the quantity.
        ShowMessage(QString::fromUtf8(r.outcome.step == 1 ? range.writeFailure : quantity.writeFailure));
        return;
    }
    ShowMessage(QStringLiteral("通道%1配置完成").arg(channel));
}

// Values arrive one by one through the hook, so boxes filled before a failure keep what was read.
// Step 1 is the line settings, 2 the address, 3 to 6 the outputs and 7 the wiring.
void TPSetForm::BitBtn_CurrentConfigClick()
{
    ProgressBar->show();
    ProgressBar->setMaximum(70);
    ProgressBar->setValue(0);
    RepaintNow(ProgressBar);
    const auto outputs = outputSettings();
    ReadbackHooks hooks;
    hooks.read = [&](int step, uint16_t v) {
        switch (step) {
        case 1: {
            // The high byte is the baud item and the low byte the line format code: 0x0501 selects
            // baud item 5 and decodes format 1.
            bps->SetItemIndex(v >> 8);
            const LineFormat format = DecodeLineFormatForReadback(v & 0xFF);
            chkbit->SetItemIndex(format.parityIndex);
            stopbits->SetItemIndex(format.stopBitIndex);
            break;
        }
        // Only the text changes; the station that commands are sent to stays the same.
        case 2: LE_Addr->setText(QString::number(v)); break;
        case 7:
            if (v == WireThreePhaseFourWire)
                RB_FourWire->setChecked(true);
            else if (v == WireThreePhaseThreeWire)
                RB_ThreeWire->setChecked(true);
            else
                return; // refused below, the bar stays
            break;
        // Steps 3 to 6 fall on entries 0 to 3 of outputSettings, so step 5 fills the range box of
        // channel 2.
        default: outputs[step - 3].box->SetItemIndex(v); break;
        }
        advance();
    };
    const ConfigReadback r = ReadConfiguration(Link(), *main_.deviceAddress, hooks);
    // On failure the message comes before the bar is hidden, so the bar still shows how far the
    // reading got.
    if (!r.outcome.ok()) {
        ShowMessage(ReadbackFailureText(r));
        ProgressBar->hide();
        return;
    }
    ProgressBar->hide();
    ShowMessage(QStringLiteral("所有配置完成！"));
}

// Everything that can be refused is checked before the first write, so a bad box does not leave
// the device half configured.
void TPSetForm::ApplyAll()
{
    if (!selectionsValid({bps, chkbit, stopbits, CB_Out0_Cfg_I, CB_Out0_Cfg_Para, CB_Out1_Cfg_I, CB_Out1_Cfg_Para})
        || addressRefused())
        return;
    ProgressBar->show();
    ProgressBar->setMaximum(80);
    ProgressBar->setValue(0);
    RepaintNow(ProgressBar);
    const auto outputs = outputSettings();
    Configuration config{};
    config.commCfg = commCfgWord();
    config.wiring = wiringValue();
    for (size_t i = 0; i < outputs.size(); ++i)
        config.outputs[i] = static_cast<uint16_t>(outputs[i].box->ItemIndex());
    ConfigureAllHooks hooks;
    hooks.step = [this] { advance(); };
    hooks.closed = [this] {
        main_.showClosedLook(false);
        copyLineSettingsToMainWindow();
    };
    // The search sets the main window's station.
    hooks.reconnect = [this] {
        main_.togglePort();
        return *main_.deviceAddress;
    };
    // The text is converted when ConfigureAll asks for it. addressRefused lets text that is no
    // integer through, so its error arises here.
    hooks.address = [this] { return static_cast<uint16_t>(StrToInt(LE_Addr->text()) & 0xFFFF); };
    const ConfigureAllResult r = ConfigureAll(Link(), *main_.deviceAddress, config, hooks);
    // The new station is taken over before errors are thrown or reported, so it is kept even when
    // a later step fails.
    if (r.address)
        *main_.deviceAddress = static_cast<uint8_t>(*r.address & 0xFF);
    if (r.outcome.error)
        throw *r.outcome.error;
    if (!r.outcome.ok()) {
        static const char* const failures[] = {"通讯配置失败", "三相配置失败", "地址配置失败"};
        const int step = r.outcome.step;
        // Steps 1 to 3 use the fixed texts, steps 4 to 7 the output entries: step 6 is entry 2,
        // the range of channel 2.
        ShowMessage(QString::fromUtf8(step <= 3 ? failures[step - 1] : outputs[step - 4].writeFailure));
        return;
    }
    ShowMessage(QStringLiteral("所有配置完成"));
}

} // namespace kv
