/*
 * Checks the parameter dialog TPSetForm against a simulated transducer. Clicks and key presses on
 * the dialog turn into frames recorded in line->frames, registers changed in model().params_,
 * message boxes collected in boxes, and changes to the main window, form. The tests compare these
 * four with what the dialog shows, for single-group writes, the full readback and the
 * configure-all run. As frames, boxes and injected faults persist from one click to the next,
 * tests clear them between cases or count from a remembered position.
 */
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "config/pset.h"
#include "console/lamps.h"
#include "device/register_map.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

// Gives each test a console already connected to the simulated transducer, plus a dialog built
// directly on the form's host. Tests of opening and closing go through BitBtn_PSetClick instead
// and work on the dialog that the modal handler receives.
class PSetTest : public ConsoleTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because connecting and building the dialog both work
        // on the fixture's form and line.
        ConsoleTest::SetUp();
        connectToTransducer();
        dialog = std::make_unique<TPSetForm>(form->PSetHost());
    }
    void TearDown() override
    {
        // The dialog was built on the form's host, so it goes before the base class takes its own
        // objects down.
        dialog.reset();
        ConsoleTest::TearDown();
    }
    // The transducer takes another line setting; the console finds it again.
    void reconnectAt(uint16_t commCfg)
    {
        // Sets the register directly in the model, so no frame is recorded for it. TogglePort then
        // closes the port that SetUp left open, and connecting starts afresh at the new setting.
        model().params_[Param::Comm_Cfg] = commCfg;
        form->TogglePort();
        connectToTransducer();
    }
    bool lampLit() const
    {
        // QIcon has no equality operator, so both pictures are rendered to images and compared by
        // their pixels.
        return form->BitBtn_Init->icon().pixmap(30, 32).toImage() == LitLampPicture().toImage();
    }
    std::unique_ptr<TPSetForm> dialog;
};

} // namespace

TEST_F(PSetTest, OpensFreshWithItsDesignTimeValuesEveryTime)
{
    // The second pass matters most: the first one ends by choosing baud item 0, four-wire and
    // address 9, and the design-time values must be back when the dialog opens again.
    for (int opening = 0; opening < 2; ++opening) {
        // Registered before the click further down, since the dialog is modal and the handler's
        // click on BitBtn_Exit is what ends it.
        WhenModal([](QWidget* w) {
            auto* d = static_cast<TPSetForm*>(w);
            // The global PSetForm points at the dialog while it is open and is null again once
            // BitBtn_PSetClick has returned.
            EXPECT_EQ(d, PSetForm);
            EXPECT_EQ(d->windowTitle(), "参数配置");
            EXPECT_EQ(d->size(), QSize(612, 337));
            EXPECT_EQ(d->bps->currentText(), "9600bps");
            EXPECT_EQ(d->chkbit->currentText(), "无校验");
            EXPECT_EQ(d->stopbits->currentText(), "1位");
            EXPECT_EQ(d->CB_Out0_Cfg_I->currentText(), "0-20mA(0-5V)");
            EXPECT_EQ(d->CB_Out1_Cfg_Para->currentText(), "总有功功率");
            EXPECT_EQ(d->CB_Out1_Cfg_Para->count(), 25);
            EXPECT_TRUE(d->RB_ThreeWire->isChecked());
            EXPECT_EQ(d->LE_Addr->text(), "1");
            EXPECT_TRUE(d->BitBtn_AllSet->isHidden());
            EXPECT_TRUE(d->ProgressBar->isHidden());
            // This is the design-time maximum; a readback changes it to 70 and a configure-all run
            // to 80.
            EXPECT_EQ(d->ProgressBar->maximum(), 90);
            EXPECT_EQ(d->BitBtn_CommSet->size(), QSize(185, 30));
            EXPECT_EQ(d->GroupBox_Channel2->geometry(), QRect(206, 201, 205, 135));
            // Changed here, gone at the next opening.
            d->bps->SetItemIndex(0);
            d->RB_FourWire->setChecked(true);
            d->LE_Addr->setText("9");
            d->BitBtn_Exit->click();
        });
        // Puts an entry in the message list, so that the check for an empty list after the click
        // proves something.
        form->AppendLog("x");
        form->BitBtn_PSetClick();
        EXPECT_TRUE(lines().isEmpty()); // the guard empties the list
        EXPECT_EQ(PSetForm, nullptr);
    }
    EXPECT_TRUE(line->frames.empty()); // opening sends nothing
}

TEST_F(PSetTest, CommSettingsWordsAndTheReopenedPort)
{
    // Item indexes to choose, the register word they must give and the line settings the port must
    // reopen with. The word's high byte is the baud item. The low byte is the parity item when
    // there is a parity; without one it is 3 for one stop bit and 0 for two. So baud 5, no parity
    // and one stop bit give 0x0503, and baud 9 with even parity gives 0x0902.
    struct Row {
        int baud, parity, stop;
        uint16_t word;
        LineSettings reopened;
    };
    const Row rows[] = {
        {5, 0, 0, 0x0503, {9600, Parity::None, 1}},
        {9, 2, 0, 0x0902, {115200, Parity::Even, 1}},
        {0, 0, 1, 0x0000, {300, Parity::None, 2}},
    };
    // The port is reopened on the one chosen in the main window.
    const EnvVar com3("KV3370_COM3", "/dev/kv-com3");
    // Item 2 is COM3, which the variable above maps to a device name; the last name opened must be
    // that one.
    form->Portnum->SetItemIndex(2);
    for (const Row& r : rows) {
        // The boxes are cleared but the port is not reset, so a row's write goes out with the
        // settings the previous row left behind.
        boxes.clear();
        dialog->bps->SetItemIndex(r.baud);
        dialog->chkbit->SetItemIndex(r.parity);
        dialog->stopbits->SetItemIndex(r.stop);
        Click(dialog->BitBtn_CommSet);
        EXPECT_EQ(boxTexts(), QStringList{"通讯配置完成"});
        EXPECT_EQ(model().params_[Param::Comm_Cfg], r.word);
        EXPECT_EQ(PortState.savedSettings, r.reopened);
        EXPECT_TRUE(form->PortOpen);
        EXPECT_EQ(form->BitBtn_Init->text(), "关闭串口");
        // While the port is open the main window's line boxes are locked, yet they must follow the
        // settings written by the dialog.
        EXPECT_FALSE(form->bps->isEnabled());
        EXPECT_EQ(form->bps->ItemIndex(), r.baud);
        EXPECT_EQ(form->chkbit->ItemIndex(), r.parity);
        EXPECT_EQ(form->stopbits->ItemIndex(), r.stop);
        EXPECT_EQ(line->openedNames.back(), "/dev/kv-com3");
        EXPECT_TRUE(lines().isEmpty()); // the dialog never writes to the message list
    }
}

TEST_F(PSetTest, CommSettingsWhenThePortDoesNotReopen)
{
    dialog->bps->SetItemIndex(6);
    // The write goes out; then the port is gone when it is opened again.
    const auto frames = line->frames.size();
    // Opening a port calls this factory. The frame count was taken before the click, so once the
    // settings write has added a frame the count is higher, and the device disappears exactly
    // between the write and the reopening.
    SetDeviceFactory([this, frames]() -> std::unique_ptr<SerialDevice> {
        if (line->frames.size() > frames)
            line->present = false;
        return std::unique_ptr<SerialDevice>(new sim::ModelPort(line));
    });
    Click(dialog->BitBtn_CommSet);
    // The write itself succeeded, so the box reports the port and not the configuration. The main
    // window is unlocked again but already shows the new baud rate.
    EXPECT_EQ(boxTexts(), QStringList{"初始化端口失败"});
    EXPECT_FALSE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "打开串口");
    EXPECT_TRUE(form->bps->isEnabled());
    EXPECT_EQ(form->bps->currentText(), "19200bps");
    EXPECT_TRUE(lampLit()); // the picture is left as it was

    // Every command now fails on the closed port.
    boxes.clear();
    Click(dialog->BitBtn_CommSet);
    Click(dialog->BitBtn_WiringSet);
    EXPECT_EQ(boxTexts(), (QStringList{"通讯配置失败", "三相配置失败"}));
}

TEST_F(PSetTest, ParityAndStopBitsCoupleOnUserChangesOnly)
{
    struct Row {
        int parity, stop; // before
        TComboBox* changed;
        int chosen; // -1: text typed that matches no item
        int parityAfter, stopAfter;
    };
    // Choosing parity item 1 or 2 moves the stop bits to item 0, and choosing stop item 1 moves
    // the parity to item 0. Choosing no parity, one stop bit or unmatched text leaves the other
    // box alone; the typed box itself then has index -1.
    const Row rows[] = {
        {0, 1, dialog->chkbit, 1, 1, 0},   {0, 1, dialog->chkbit, 2, 2, 0},
        {2, 1, dialog->chkbit, 0, 0, 1},   {0, 1, dialog->chkbit, -1, -1, 1},
        {1, 0, dialog->stopbits, 1, 0, 1}, {2, 0, dialog->stopbits, 1, 0, 1},
        {1, 0, dialog->stopbits, 0, 1, 0}, {1, 0, dialog->stopbits, -1, 1, -1},
    };
    for (const Row& r : rows) {
        // Setting items from code does not couple the boxes, which is what makes the start pair of
        // parity 2 with stop item 1 possible.
        dialog->chkbit->SetItemIndex(r.parity);
        dialog->stopbits->SetItemIndex(r.stop);
        if (r.chosen >= 0) {
            Choose(r.changed, r.chosen);
        } else {
            // QLineEdit does not emit textEdited for setText, so the signal is sent by hand to
            // pass for typing.
            r.changed->lineEdit()->setText("typed");
            Q_EMIT r.changed->lineEdit()->textEdited("typed");
        }
        const std::string what = r.changed->objectName().toStdString() + " " + std::to_string(r.chosen);
        EXPECT_EQ(dialog->chkbit->ItemIndex(), r.parityAfter) << what;
        EXPECT_EQ(dialog->stopbits->ItemIndex(), r.stopAfter) << what;
    }
    dialog->stopbits->SetItemIndex(1);
    dialog->chkbit->SetItemIndex(1); // from code: no coupling
    EXPECT_EQ(dialog->stopbits->currentText(), "2位");
}

TEST_F(PSetTest, WiringAddressAndChannels)
{
    dialog->RB_FourWire->setChecked(true);
    // Four-wire writes 3 to register 44 and three-wire writes 2, both to station 1.
    Click(dialog->BitBtn_WiringSet);
    EXPECT_EQ(line->frames.back(), BuildFrame(1, FnWriteParameter, 44, 3));
    dialog->RB_ThreeWire->setChecked(true);
    Click(dialog->BitBtn_WiringSet);
    EXPECT_EQ(line->frames.back(), BuildFrame(1, FnWriteParameter, 44, 2));
    EXPECT_EQ(model().params_[44], 2);

    struct Row {
        const char* typed;
        uint16_t word;
        uint8_t station;
    };
    // The order counts: the station goes from 1 to 255, to 0 and back to 1, and the refused
    // entries below expect to find it at 1.
    for (const Row& r : {Row{"255", 255, 255}, Row{"0", 0, 0}, Row{"1", 1, 1}}) {
        // Read before the click, because a successful write also moves the console to the new
        // station.
        const uint8_t old = form->DeviceAddress;
        dialog->LE_Addr->setText(r.typed);
        Click(dialog->BitBtn_AddrSet);
        EXPECT_EQ(line->frames.back(), BuildFrame(old, FnWriteParameter, 45, r.word)) << r.typed; // to the old address
        EXPECT_EQ(model().params_[45], r.word);
        EXPECT_EQ(form->DeviceAddress, r.station);
        EXPECT_EQ(form->UpDown_Addr->Position(), static_cast<int16_t>(r.word));
    }
    dialog->CB_Out1_Cfg_I->SetItemIndex(3);
    dialog->CB_Out1_Cfg_Para->SetItemIndex(24);
    Click(dialog->BitBtn_Ch2Set);
    // The quantity item lands in register 39 and the range item in 40.
    EXPECT_EQ(params(39, 2), (std::vector<uint16_t>{24, 3}));
    // Nothing has cleared the boxes so far, so the list covers two wiring writes, three address
    // writes and one channel write.
    EXPECT_EQ(boxTexts(), (QStringList{"三相配置完成", "三相配置完成", "地址修改完成", "地址修改完成",
                                       "地址修改完成", "通道2配置完成"}));

    // No station byte, or no integer: nothing is sent and the station stays.
    const auto sent = line->frames.size();
    struct Refused {
        const char* typed;
        const char* box;
    };
    // Cut to one byte, 256 would become 0, 300 would become 44, and -1 and 65535 would become 255,
    // all of them station numbers. The whole value must therefore be checked before it is
    // narrowed. Text that is no integer gets a different message.
    for (const Refused& r : {Refused{"-1", "地址超出范围，须在0到255之间"}, Refused{"256", "地址超出范围，须在0到255之间"},
                             Refused{"300", "地址超出范围，须在0到255之间"}, Refused{"65535", "地址超出范围，须在0到255之间"},
                             Refused{"abc", "'abc' is not a valid integer value."}}) {
        boxes.clear();
        dialog->LE_Addr->setText(r.typed);
        Click(dialog->BitBtn_AddrSet);
        EXPECT_EQ(boxTexts(), QStringList{r.box}) << r.typed;
        EXPECT_EQ(line->frames.size(), sent) << r.typed;
        EXPECT_EQ(form->DeviceAddress, 1);
        EXPECT_EQ(form->UpDown_Addr->Position(), 1);
        EXPECT_EQ(model().params_[45], 1);
    }

    boxes.clear();
    // The value 9 is neither of the items about to be written, so a register that still holds it
    // was not touched.
    model().params_[36] = model().params_[37] = 9;
    dialog->CB_Out0_Cfg_I->SetItemIndex(1);
    // The argument counts requests from zero. With 0 the range write fails at once; with 1,
    // further down, the range write passes and the quantity write fails.
    failFrom(0);
    Click(dialog->BitBtn_Ch1Set);
    EXPECT_EQ(boxTexts(), QStringList{"输出规格配置失败"});
    EXPECT_EQ(line->frames.size(), sent + 1); // the quantity write is skipped
    failFrom(1);
    Click(dialog->BitBtn_Ch1Set);
    EXPECT_EQ(boxTexts(), (QStringList{"输出规格配置失败", "输出参数配置失败"}));
    EXPECT_EQ(params(36, 2), (std::vector<uint16_t>{9, 1})); // the range stays written
}

TEST_F(PSetTest, BoxesWithoutAValidItemAreRefusedBeforeAnythingIsSent)
{
    struct Row {
        TComboBox* box;
        QPushButton* button; // its group's own; configure-all refuses it as well
        const char* message;
    };
    const Row rows[] = {
        {dialog->bps, dialog->BitBtn_CommSet, "请选择有效的波特率"},
        {dialog->chkbit, dialog->BitBtn_CommSet, "请选择有效的校验码"},
        {dialog->stopbits, dialog->BitBtn_CommSet, "请选择有效的停止位"},
        {dialog->CB_Out0_Cfg_I, dialog->BitBtn_Ch1Set, "请选择有效的输出规格"},
        {dialog->CB_Out0_Cfg_Para, dialog->BitBtn_Ch1Set, "请选择有效的输出参数"},
        {dialog->CB_Out1_Cfg_I, dialog->BitBtn_Ch2Set, "请选择有效的输出规格"},
        {dialog->CB_Out1_Cfg_Para, dialog->BitBtn_Ch2Set, "请选择有效的输出参数"},
    };
    for (const Row& r : rows) {
        // A bad box must be refused by its own group's button and by configure-all, which checks
        // all the groups before its first write.
        for (QPushButton* button : {r.button, dialog->BitBtn_AllSet}) {
            boxes.clear();
            const QString kept = r.box->currentText();
            r.box->setEditText("typed");
            // Without an index of -1 the click would send valid settings and the case would prove
            // nothing.
            ASSERT_EQ(r.box->ItemIndex(), -1);
            Click(button);
            const std::string what = r.box->objectName().toStdString() + " " + button->objectName().toStdString();
            EXPECT_EQ(boxTexts(), QStringList{QString::fromUtf8(r.message)}) << what;
            // The frames are not cleared in this loop, so this also covers the clicks before it.
            EXPECT_TRUE(line->frames.empty()) << what;
            // Restores the valid text, so that the next case again has a single bad box and gets
            // that box's message.
            r.box->setEditText(kept);
        }
    }
    EXPECT_TRUE(form->PortOpen);
    EXPECT_TRUE(dialog->ProgressBar->isHidden());

    // With a parity the line format does not depend on the stop bits: the write goes out.
    for (int parity : {1, 2}) {
        boxes.clear();
        dialog->chkbit->SetItemIndex(parity);
        dialog->stopbits->setEditText("typed");
        Click(dialog->BitBtn_CommSet);
        EXPECT_EQ(boxTexts(), QStringList{"通讯配置完成"});
        // The baud box is still at its initial item 5, so the words are 0x0501 and 0x0502.
        EXPECT_EQ(model().params_[Param::Comm_Cfg], 0x0500 | parity);
        EXPECT_EQ(form->stopbits->currentText(), "1位"); // the one stop bit the port opened with
    }
}

TEST_F(PSetTest, EveryBoxShowsItsTextFromTheStart)
{
    dialog->show();
    for (TComboBox* box : {dialog->bps, dialog->chkbit, dialog->stopbits, dialog->CB_Out0_Cfg_I,
                           dialog->CB_Out0_Cfg_Para, dialog->CB_Out1_Cfg_I, dialog->CB_Out1_Cfg_Para})
        ExpectItemsShownFromTheirStart(box);
}

TEST_F(PSetTest, KeysOfTheDialog)
{
    // Both start as false, so the test also fails if the handler does not run.
    bool stayedOpen = false, closedByExit = false;
    WhenModal([&](QWidget* w) {
        auto* d = static_cast<TPSetForm*>(w);
        // Escape on the dialog, Return in the address field and Enter in a combo box must neither
        // close the dialog nor press a button. A pressed button would show up as a box or a frame.
        QTest::keyClick(d, Qt::Key_Escape);
        QTest::keyClick(d->LE_Addr, Qt::Key_Return);
        QTest::keyClick(d->bps->lineEdit(), Qt::Key_Enter, Qt::KeypadModifier);
        stayedOpen = d->isVisible() && boxes.empty() && line->frames.empty();
        // Keys sent to a button do press it: Return and Space send the two commands, and the
        // keypad's Enter on the exit button closes the dialog.
        QTest::keyClick(d->BitBtn_WiringSet, Qt::Key_Return);
        QTest::keyClick(d->BitBtn_AddrSet, Qt::Key_Space);
        QTest::keyClick(d->BitBtn_Exit, Qt::Key_Enter, Qt::KeypadModifier);
        closedByExit = !d->isVisible();
        // Ends the modal dialog even if the exit key did nothing, so that a failure is reported
        // instead of the test hanging. The result has been recorded by then.
        d->close();
    });
    form->BitBtn_PSetClick();
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(closedByExit);
    EXPECT_EQ(boxTexts(), (QStringList{"三相配置完成", "地址修改完成"}));
    EXPECT_EQ(PSetForm, nullptr);
}

TEST_F(PSetTest, ReadbackFillsTheDialogOnly)
{
    reconnectAt(0x0502);
    auto& p = model().params_;
    p[Param::Out0_Cfg_I] = 2;
    p[Param::Out0_Cfg_Para] = 24;
    p[Param::Out1_Cfg_I] = 4;     // no such range
    // The quantity box has 25 items, 0 to 24, so this is the first value past the end.
    p[Param::Out1_Cfg_Para] = 25; // no such quantity
    p[Param::Wire_Cfg] = 2;
    // Every control starts from something other than what the transducer holds.
    dialog->RB_FourWire->setChecked(true);
    dialog->bps->SetItemIndex(0);
    dialog->stopbits->SetItemIndex(1);
    dialog->LE_Addr->setText("9");
    // Collects the main window's texts, to compare them before and after the readback.
    auto mainView = [this] {
        return QStringList{form->bps->currentText(), form->chkbit->currentText(), form->stopbits->currentText(),
                           form->Edit_Addr->text(), form->BitBtn_Init->text()};
    };
    const QStringList before = mainView();
    line->frames.clear();
    Click(dialog->BitBtn_CurrentConfig);
    EXPECT_EQ(boxTexts(), QStringList{"所有配置完成！"});
    std::vector<int> read;
    for (const Frame& f : line->frames) {
        // Byte 1 of a frame is the function and byte 3 the low byte of the register number.
        // Anything but a read is recorded as -1, so a stray write would break the expected list.
        read.push_back(f[1] == FnReadParameter ? f[3] : -1);
        EXPECT_EQ(f[0], 1) << int(f[3]); // the station in use, not the one every transducer answers
    }
    // Line settings come first, then the address, then range before quantity for each channel, and
    // the wiring last.
    EXPECT_EQ(read, (std::vector<int>{7, 45, 37, 36, 40, 39, 44}));
    EXPECT_EQ(dialog->bps->currentText(), "9600bps");
    EXPECT_EQ(dialog->chkbit->currentText(), "偶校验");
    EXPECT_EQ(dialog->stopbits->currentText(), "1位");
    EXPECT_EQ(dialog->LE_Addr->text(), "1");
    EXPECT_EQ(dialog->CB_Out0_Cfg_I->currentText(), "0-10-20mA(0-2.5-5V)");
    EXPECT_EQ(dialog->CB_Out0_Cfg_Para->currentText(), "C相视在功率");
    // A value without an item clears the selection; the box does not keep its earlier choice,
    // which would look like a value read.
    EXPECT_EQ(dialog->CB_Out1_Cfg_I->ItemIndex(), -1);
    EXPECT_EQ(dialog->CB_Out1_Cfg_Para->ItemIndex(), -1);
    EXPECT_TRUE(dialog->RB_ThreeWire->isChecked());
    EXPECT_TRUE(dialog->ProgressBar->isHidden());
    // Seven reads at ten apiece; hiding the bar does not reset its value.
    EXPECT_EQ(dialog->ProgressBar->value(), 70);
    EXPECT_EQ(form->DeviceAddress, 1);
    EXPECT_EQ(mainView(), before); // the main window is untouched
    EXPECT_TRUE(form->PortOpen);
}

TEST_F(PSetTest, ReadbackDecodingsAndFailures)
{
    // High byte 9 is the baud item for 115200; low byte 7 is shown as no parity with two stop
    // bits.
    reconnectAt(0x0907);
    model().params_[Param::Wire_Cfg] = 0;
    Click(dialog->BitBtn_CurrentConfig);
    EXPECT_EQ(boxTexts(), QStringList{"三相配置错误！"});
    EXPECT_EQ(dialog->bps->currentText(), "115200bps");
    EXPECT_EQ(dialog->chkbit->currentText(), "无校验");
    EXPECT_EQ(dialog->stopbits->currentText(), "2位");
    EXPECT_TRUE(dialog->RB_ThreeWire->isChecked());
    EXPECT_TRUE(dialog->ProgressBar->isHidden());
    // The wiring register was read, but its value was refused, so the last ten are not added.
    EXPECT_EQ(dialog->ProgressBar->value(), 60);

    boxes.clear();
    reconnectAt(0x0A03); // no baud item: the transducer falls back to 9600
    model().params_[Param::Wire_Cfg] = 3;
    // Reads are counted from zero and go to registers 7, 45, 37, so number 2 is the range of
    // channel 1.
    failFrom(2); // register 37
    Click(dialog->BitBtn_CurrentConfig);
    EXPECT_EQ(boxTexts(), QStringList{"读通道1输出规格配置失败！"});
    // The line settings were decoded before the failing read, and what they put into the dialog
    // stays there.
    EXPECT_EQ(dialog->bps->ItemIndex(), -1);
    EXPECT_EQ(dialog->chkbit->currentText(), "无校验");
    EXPECT_EQ(dialog->stopbits->currentText(), "1位");
    EXPECT_TRUE(dialog->ProgressBar->isHidden());
}

TEST_F(PSetTest, ReadbackWiringButtons)
{
    struct Row {
        bool startFourWire;
        uint16_t wire;
        bool fourWire; // afterwards
        const char* box;
    };
    // Wiring 3 selects four-wire and 2 three-wire. The low byte of 0x0103 alone would be a valid
    // 3, so its error box shows that the whole word is compared.
    const Row rows[] = {
        {false, 3, true, "所有配置完成！"},
        {true, 2, false, "所有配置完成！"},
        {true, 0, true, "三相配置错误！"},  // a bad value changes neither button
        {false, 4, false, "三相配置错误！"},
        {true, 0x0103, true, "三相配置错误！"},
    };
    for (const Row& r : rows) {
        boxes.clear();
        (r.startFourWire ? dialog->RB_FourWire : dialog->RB_ThreeWire)->setChecked(true);
        model().params_[Param::Wire_Cfg] = r.wire;
        Click(dialog->BitBtn_CurrentConfig);
        EXPECT_EQ(boxTexts(), QStringList{QString::fromUtf8(r.box)}) << r.wire;
        EXPECT_EQ(dialog->RB_FourWire->isChecked(), r.fourWire) << r.wire;
        // Exactly one of the two buttons is checked, also after a refused value.
        EXPECT_NE(dialog->RB_ThreeWire->isChecked(), dialog->RB_FourWire->isChecked()) << r.wire;
    }
}

TEST_F(PSetTest, ReadbackHidesItsBarOnlyAfterTheFailureBox)
{
    struct Row {
        int failAt; // the read that fails, -1 for none
        uint16_t wire;
        const char* box;
        int barAtBox;
    };
    // A finished read adds ten, so when read 4 fails the bar stands at 40. The bad wiring value
    // stops at 60 because its step is not counted as done.
    const Row rows[] = {
        {0, 3, "读通讯配置失败！", 0},
        {1, 3, "读地址配置失败！", 10},
        {2, 3, "读通道1输出规格配置失败！", 20},
        {3, 3, "读通道1输出参数配置失败！", 30},
        {4, 3, "读通道2输出规格配置失败！", 40},
        {5, 3, "读通道2输出参数配置失败！", 50},
        {6, 3, "读三相配置失败！", 60},
        {-1, 7, "三相配置错误！", 60},
        {-1, 3, "所有配置完成！", 70}, // success: the bar is gone before the box
    };
    bool barShownAtBox = false;
    int barAtBox = -1;
    // Samples the bar at the moment a box appears. After the click has returned the bar is hidden
    // in every case, and the order could no longer be seen.
    atBox = [&](const BoxShown&) {
        barShownAtBox = !dialog->ProgressBar->isHidden();
        barAtBox = dialog->ProgressBar->value();
    };
    for (const Row& r : rows) {
        boxes.clear();
        // A fault set by the previous row would otherwise still be active here.
        model().setFault(Fault::None);
        model().params_[Param::Wire_Cfg] = r.wire;
        if (r.failAt >= 0)
            failFrom(r.failAt);
        Click(dialog->BitBtn_CurrentConfig);
        EXPECT_EQ(boxTexts(), QStringList{QString::fromUtf8(r.box)}) << r.box;
        // True for all the rows but the last, the one without a failed read and with a valid
        // wiring value.
        EXPECT_EQ(barShownAtBox, r.failAt >= 0 || r.wire != 3) << r.box;
        EXPECT_EQ(barAtBox, r.barAtBox) << r.box;
        EXPECT_EQ(dialog->ProgressBar->maximum(), 70) << r.box;
        EXPECT_TRUE(dialog->ProgressBar->isHidden()) << r.box;
    }
}

TEST_F(PSetTest, ReadbackShowsTheWholeAddressWord)
{
    // The model then answers station 255, and station 0 as always.
    model().params_[Param::Addr] = 0xFFFF;
    // Uses station 0, which the model still answers although its address register now holds
    // another value.
    form->DeviceAddress = 0;
    Click(dialog->BitBtn_CurrentConfig);
    // The field shows the full unsigned word and not the station byte 255, and reading it does not
    // change the station in use.
    EXPECT_EQ(dialog->LE_Addr->text(), "65535");
    EXPECT_EQ(form->DeviceAddress, 0);
}

TEST_F(PSetTest, ApplyAllWritesEveryGroupAroundASearch)
{
    dialog->bps->SetItemIndex(6); // 19200, no parity, one stop bit
    dialog->RB_FourWire->setChecked(true);
    dialog->LE_Addr->setText("5");
    dialog->CB_Out0_Cfg_I->SetItemIndex(1);
    dialog->CB_Out0_Cfg_Para->SetItemIndex(4);
    dialog->CB_Out1_Cfg_I->SetItemIndex(2);
    dialog->CB_Out1_Cfg_Para->SetItemIndex(10);
    // Starts the register at three-wire, so that the 3 written by the run is visible.
    model().params_[Param::Wire_Cfg] = 2;
    Click(dialog->BitBtn_AllSet);
    EXPECT_EQ(boxTexts(), QStringList{"所有配置完成"});
    std::vector<int> written;
    // The search between the writes sends requests too, so only the write frames are picked out.
    for (const Frame& f : line->frames)
        if (f[1] == FnWriteParameter)
            written.push_back(f[3]);
    // Unlike the readback, this run handles the wiring before the address. The address write comes
    // before the channels, which must therefore go to the new station.
    EXPECT_EQ(written, (std::vector<int>{7, 44, 45, 37, 36, 40, 39}));
    EXPECT_FALSE(dialog->ProgressBar->isHidden());
    // Seven writes and the search count ten each. Unlike after a readback, the bar stays visible
    // when the run is done.
    EXPECT_EQ(dialog->ProgressBar->value(), 80);
    EXPECT_EQ(dialog->ProgressBar->maximum(), 80);
    EXPECT_EQ(model().params_[Param::Comm_Cfg], 0x0603);
    EXPECT_EQ(model().params_[Param::Wire_Cfg], 3);
    EXPECT_EQ(model().params_[Param::Addr], 5);
    EXPECT_EQ(params(36, 2), (std::vector<uint16_t>{4, 1}));
    EXPECT_EQ(params(39, 2), (std::vector<uint16_t>{10, 2}));
    EXPECT_EQ(form->DeviceAddress, 5);
    EXPECT_EQ(form->Edit_Addr->text(), "1"); // the spinner keeps the address the search found
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(PortState.savedSettings, (LineSettings{19200, Parity::None, 1}));
    EXPECT_EQ(form->bps->currentText(), "19200bps");
    EXPECT_TRUE(form->ProgressBar->isHidden()); // the main window's own bar is not shown
    EXPECT_EQ(line->frames.back()[0], 5);        // the channels go to the new address
}

TEST_F(PSetTest, ApplyAllFailures)
{
    // The search finds nothing: its own box, then the next write fails.
    dialog->bps->SetItemIndex(7);
    dialog->chkbit->SetItemIndex(2);
    // Starts as true, so the check below also fails if the search's box does not appear.
    bool mainBarShown = true;
    atBox = [&](const BoxShown& b) {
        if (b.text == "寻找通讯失败")
            mainBarShown = !form->ProgressBar->isHidden();
    };
    // Request 0, the line settings write, passes; all requests from the search on fail.
    failFrom(1);
    Click(dialog->BitBtn_AllSet);
    atBox = nullptr;
    // A failed search does not end the run: the wiring write is still tried, and its failure stops
    // it.
    EXPECT_EQ(boxTexts(), (QStringList{"寻找通讯失败", "三相配置失败"}));
    EXPECT_FALSE(mainBarShown); // the main window's own bar stays hidden through the search
    // The settings write and the search count ten each, the search even though it found nothing.
    EXPECT_EQ(dialog->ProgressBar->value(), 20);
    EXPECT_FALSE(dialog->ProgressBar->isHidden());
    EXPECT_TRUE(form->PortOpen);
    // The main window's boxes keep the settings just written.
    EXPECT_EQ(form->bps->currentText(), "38400bps");
    EXPECT_EQ(form->chkbit->currentText(), "偶校验");
    EXPECT_EQ(form->stopbits->currentText(), "1位");

    // A bad address text stops it at step 6, after the wiring.
    boxes.clear();
    // Closes the port, so that BitBtn_InitClick opens it again after the model and the dialog are
    // back at 9600, no parity and one stop bit.
    form->TogglePort();
    model().setFault(Fault::None);
    model().params_[Param::Comm_Cfg] = 0x0503;
    dialog->bps->SetItemIndex(5);
    dialog->chkbit->SetItemIndex(0);
    form->BitBtn_InitClick();
    ASSERT_TRUE(form->PortOpen);
    // Starts at four-wire while the dialog has three-wire selected, so the 2 found afterwards
    // proves that the wiring was written before the address text stopped the run.
    model().params_[Param::Wire_Cfg] = 3;
    dialog->LE_Addr->setText("abc");
    Click(dialog->BitBtn_AllSet);
    EXPECT_EQ(boxTexts(), QStringList{"'abc' is not a valid integer value."});
    // Settings write, search and wiring are done, ten each; the text is converted only when the
    // address step is reached.
    EXPECT_EQ(dialog->ProgressBar->value(), 30);
    EXPECT_EQ(model().params_[Param::Wire_Cfg], 2);
    EXPECT_EQ(model().params_[Param::Addr], 1);

    // An address that is no station byte is refused before the first write.
    boxes.clear();
    line->frames.clear();
    dialog->LE_Addr->setText("-1");
    Click(dialog->BitBtn_AllSet);
    EXPECT_EQ(boxTexts(), QStringList{"地址超出范围，须在0到255之间"});
    EXPECT_TRUE(line->frames.empty());
    // Still the value of the previous run: the refusal comes before the bar is reset.
    EXPECT_EQ(dialog->ProgressBar->value(), 30);
    // A valid address again, as the range check would otherwise stop the next run before it
    // reaches the closed port.
    dialog->LE_Addr->setText("1");

    // On a closed port the first write fails and nothing else happens.
    boxes.clear();
    form->TogglePort();
    ASSERT_FALSE(form->PortOpen);
    line->frames.clear();
    Click(dialog->BitBtn_AllSet);
    EXPECT_EQ(boxTexts(), QStringList{"通讯配置失败"});
    // This run did start, so the bar was reset from 30, and no step was completed.
    EXPECT_EQ(dialog->ProgressBar->value(), 0);
    EXPECT_TRUE(line->frames.empty());
    EXPECT_FALSE(form->PortOpen);
}

TEST_F(PSetTest, ApplyAllStopsAtTheFirstFailedWrite)
{
    dialog->LE_Addr->setText("7");
    // A full run tells how many requests the search takes.
    const int before = model().requestsSeen();
    Click(dialog->BitBtn_AllSet);
    ASSERT_EQ(boxTexts(), QStringList{"所有配置完成"});
    // The full run makes one settings write, the search and six more writes. Taking off the six
    // leaves the zero-based number of the first write after the search. With a search of 3
    // requests, for instance, the total is 10 and the result 4: request 0 is the settings write, 1
    // to 3 are the search and 4 is the wiring.
    const int firstAfterSearch = model().requestsSeen() - before - 6;

    struct Row {
        uint16_t reg; // the write that fails
        const char* box;
        int bar;
    };
    // The rows follow the order of the writes, because the row index is added to the request
    // number that fails. The bar is at 20 plus ten for each row before.
    const Row rows[] = {
        {44, "三相配置失败", 20},      {45, "地址配置失败", 30},     {37, "输出规格配置失败", 40},
        {36, "输出参数配置失败", 50}, {40, "输出规格配置失败", 60}, {39, "输出参数配置失败", 70},
    };
    for (int i = 0; i < 6; ++i) {
        const Row& r = rows[i];
        boxes.clear();
        line->frames.clear();
        model().setFault(Fault::None);
        // The full run and the later rows leave the station at 7. Both sides go back to 1 so that
        // they agree and the search takes as many requests as in the full run.
        model().params_[Param::Addr] = form->DeviceAddress = 1; // as before the full run
        failFrom(firstAfterSearch + i);
        Click(dialog->BitBtn_AllSet);
        EXPECT_EQ(boxTexts(), QStringList{QString::fromUtf8(r.box)}) << r.reg;
        EXPECT_EQ(line->frames.back()[3], r.reg) << r.reg; // nothing is sent after it
        EXPECT_EQ(dialog->ProgressBar->value(), r.bar) << r.reg;
        EXPECT_FALSE(dialog->ProgressBar->isHidden()) << r.reg;
        // If the wiring or the address write fails, the console stays at station 1; a failure in a
        // later write comes after the move to 7.
        EXPECT_EQ(form->DeviceAddress, r.reg == 44 || r.reg == 45 ? 1 : 7) << r.reg;
    }
}
