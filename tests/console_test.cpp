/*
 * Drives the main window through its handlers and key events, then checks what the operator sees
 * (list lines, box texts, widget states) against what reached the in-process transducer (frames,
 * opened names, line settings). A test usually prepares the model's parameters or faults first,
 * clicks, and reads back the form, PortState and the recorded boxes. The port button is a toggle:
 * a click on a closed port searches, a click on an open one closes it, so tests that connect
 * repeatedly click twice per round. The FormLibrary tests need no window and cover number
 * conversion and error display on their own.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include <QClipboard>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "device/register_map.h"
#include "formlib/formlib.h"
#include "link/port_names.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

// Counts calls of a replaced enumerator. The lambda reads `present` by reference, so a later
// assignment acts like plugging adapters in or out and is noticed at the next scan only.
TEST_F(ConsoleTest, PortsAreListedOnceAtStartOnceASearchAndWhenTheBoxOpens)
{
    std::vector<std::string> present{"/dev/ttyUSB3"};
    int scans = 0;
    SetPortEnumerator([&] {
        ++scans;
        return present;
    });
    // COM2 is given no device name here, so its tooltip follows the scan: the second adapter if
    // there is one, /dev/ttyS1 if only one is present.
    const EnvVar com2("KV3370_COM2");
    // Port numbers count from 1 and items from 0, so tooltip(2) reads item 1.
    auto tooltip = [&](int n) { return form->Portnum->itemData(n - 1, Qt::ToolTipRole).toString(); };
    // At start, once the window has been painted, for the four tooltips.
    form->show();
    // The form was built in SetUp, before the counting enumerator was installed. The start scan is
    // still counted because it waits for the first paint, which the next lines make sure has
    // happened.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->repaint();
    QCoreApplication::processEvents();
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(tooltip(2), "/dev/ttyS1");

    struct Case {
        const char* name;
        const char* com1; // KV3370_COM1, or none
        int scans;        // by one search on COM1
    };
    // With COM1 named, the search needs no scan, and the tooltips keep their old text although a
    // second adapter is present. Without a name it scans once, and the tooltips pick up
    // /dev/ttyUSB9 on the way.
    const Case cases[] = {{"COM1 named", "in-process", 0}, {"COM1 counted", nullptr, 1}};
    for (const Case& c : cases) {
        EnvVar com1("KV3370_COM1");
        if (c.com1)
            com1.set(c.com1);
        // A second adapter plugged in: the search looks once, not once per attempt.
        present = {"/dev/ttyUSB3", "/dev/ttyUSB9"};
        scans = 0;
        form->BitBtn_InitClick();
        EXPECT_EQ(scans, c.scans) << c.name;
        EXPECT_EQ(tooltip(2), c.scans ? "/dev/ttyUSB9" : "/dev/ttyS1") << c.name;
        // An open port would turn the next case's click into a close, so no search would run.
        if (form->PortOpen)
            form->BitBtn_InitClick();
        present = {"/dev/ttyUSB3"};
    }

    // Opening the box looks again, and its tooltips follow.
    present = {"/dev/ttyUSB4", "/dev/ttyUSB5"};
    scans = 0;
    form->Portnum->showPopup();
    EXPECT_EQ(scans, 1);
    EXPECT_EQ(tooltip(2), "/dev/ttyUSB5");
    form->Portnum->hidePopup();
    // The enumerator refers to locals of this test and has to be removed before they go out of
    // scope.
    SetPortEnumerator(nullptr);
}

TEST_F(ConsoleTest, StartStateAndLayout)
{
    EXPECT_FALSE(form->PortOpen);
    EXPECT_EQ(form->DeviceAddress, 1);
    EXPECT_EQ(form->RatedVoltage, 220.0f);
    EXPECT_EQ(form->RatedCurrent, 10.0f);
    EXPECT_EQ(form->OutputVoltage, 0.0f);
    EXPECT_EQ(form->DisplayMode, 1);
    EXPECT_EQ(form->windowTitle(), kTitle);
    EXPECT_EQ(form->size(), QSize(659, 432));
    // Equal minimum and maximum sizes keep the window from being resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form->Edit_Addr->text(), "1");
    EXPECT_EQ(form->bps->currentText(), "9600bps");
    EXPECT_EQ(form->chkbit->currentText(), "无校验");
    EXPECT_EQ(form->stopbits->currentText(), "1位");
    EXPECT_EQ(form->Portnum->currentText(), "COM1");
    EXPECT_EQ(form->BitBtn_Init->text(), "打开串口");
    EXPECT_EQ(form->BitBtn_Exit->text(), "退        出");
    EXPECT_EQ(form->LabeledEdit_StandVol->EditLabel->text(), "额定电压：  ");
    EXPECT_TRUE(form->MenuItem_Raw->isChecked());
    EXPECT_FALSE(form->MenuItem_Real->isChecked());
    // The form is not shown in this test, so isVisible() would be false for all its widgets;
    // isHidden() tells which of them were hidden on purpose.
    EXPECT_TRUE(form->ProgressBar->isHidden());
    // 40 attempts (10 rates in 4 passes) at 10 units each.
    EXPECT_EQ(form->ProgressBar->maximum(), 400);

    struct Place {
        QWidget* w;
        QRect r;
    };
    // Geometry is relative to the parent widget, not to the window, so a control inside a group
    // box counts from that box's corner.
    const Place places[] = {
        {form->GroupBox_Line, {0, -5, 373, 65}},      {form->Portnum, {57, 14, 66, 21}},
        {form->bps, {177, 14, 74, 21}},           {form->BitBtn_Init, {256, 17, 108, 39}},
        {form->Edit_Addr, {49, 27, 44, 21}},      {form->UpDown_Addr, {93, 27, 16, 21}},
        {form->LabeledEdit_StandVol, {97, 12, 47, 21}}, {form->ListBox, {0, 60, 493, 372}},
        {form->ProgressBar, {6, 64, 480, 17}},    {form->GroupBox_Commands, {494, 55, 164, 376}},
        {form->BitBtn_Check, {20, 227, 125, 30}}, {form->BitBtn_Exit, {20, 323, 125, 30}},
        {form->BitBtn_CalibrateVipc, {375, 13, 125, 30}},    {form->GroupBox_Outputs, {403, 232, 324, 92}},
    };
    for (const Place& p : places)
        EXPECT_EQ(p.w->geometry(), p.r) << p.w->objectName().toStdString();
    // Calibration controls exist but nothing shows them.
    for (QWidget* w : {static_cast<QWidget*>(form->BitBtn_ClearGains), static_cast<QWidget*>(form->BitBtn_CalibrateVipc),
                       static_cast<QWidget*>(form->BitBtn_CalibrateReactive), static_cast<QWidget*>(form->GroupBox_Phase),
                       static_cast<QWidget*>(form->GroupBox_FineAdjust), static_cast<QWidget*>(form->GroupBox_Outputs)})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_FALSE(form->BitBtn_CalibrateOutput1->isEnabled());
    EXPECT_EQ(form->LE_Output1Code->text(), "3000");
}

TEST_F(ConsoleTest, LineSettingBoxesShowTheirTextFromTheStart)
{
    form->show();
    for (TComboBox* box : {form->Portnum, form->bps, form->chkbit, form->stopbits})
        ExpectItemsShownFromTheirStart(box);
    // The fastest rates fit the edit part of their box in full: drawn, their ink ends
    // before the edit's right edge.
    QLineEdit* edit = form->bps->lineEdit();
    const QFontMetrics metrics(edit->font());
    // Checks the width twice: by font metrics, then by the pixels painted, since the edit's
    // margins can clip a text whose advance alone would fit.
    for (const QString rate : {"115200bps", "19200bps"}) {
        EXPECT_LE(metrics.horizontalAdvance(rate), edit->width()) << rate.toStdString();
        form->bps->SetItemIndex(form->bps->findText(rate));
        const QImage drawn = edit->grab().toImage();
        // Stays -1 when nothing is drawn, which the first expectation below rejects.
        int lastInk = -1;
        for (int x = 0; x < drawn.width(); ++x)
            for (int y = 0; y < drawn.height(); ++y)
                if (qRed(drawn.pixel(x, y)) < 160) // blue text on the pale tooltip colour
                    lastInk = x;
        // Ink past the middle shows that the rate was painted at all, so the next check cannot
        // pass on an empty image.
        EXPECT_GT(lastInk, edit->width() / 2) << rate.toStdString();
        // The last pixel column has to stay free; ink in it would mean the text runs on past the
        // edge.
        EXPECT_LT(lastInk, edit->width() - 1) << rate.toStdString();
    }
}

TEST_F(ConsoleTest, EnterOrSpaceOnAFocusedButtonClicksIt)
{
    // Enter in an edit or a combo box must not reach a button, as a default button would allow.
    QTest::keyClick(form->Edit_Addr, Qt::Key_Return);
    QTest::keyClick(form->bps->lineEdit(), Qt::Key_Return);
    EXPECT_TRUE(boxes.empty());
    // With the port closed, each click on this button yields exactly one box, so the boxes count
    // the clicks.
    QTest::keyClick(form->BitBtn_Check, Qt::Key_Return);
    QTest::keyClick(form->BitBtn_Check, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(form->BitBtn_Check, Qt::Key_Space);
    EXPECT_EQ(boxTexts(), QStringList(3, "端口未初始化"));
    // A held key clicks once, not once per repeat.
    QTest::keyPress(form->BitBtn_Check, Qt::Key_Return);
    for (int i = 0; i < 3; ++i) {
        // The last argument marks the event as an auto-repeat, as the system sends while a key is
        // held down.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString("\r"), true);
        QApplication::sendEvent(form->BitBtn_Check, &repeat);
    }
    QTest::keyRelease(form->BitBtn_Check, Qt::Key_Return);
    // Three boxes from the single keys above and one from the held key.
    EXPECT_EQ(boxTexts().size(), 4);
}

TEST_F(ConsoleTest, GuardStopsCommandsWhilePortClosed)
{
    // A command that got past the guard would open its dialog: close it and remember.
    QStringList dialogsShown;
    // Keeps running through all rows, unlike OnModal, which stops after its first dialog.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            dialogsShown << w->windowTitle();
            w->close();
        }
    });
    closer.start(5);
    struct Row {
        QPushButton* button;
        const char* caption;
    };
    const Row rows[] = {
        {form->BitBtn_ClearGains, "初始标定"}, {form->BitBtn_CalibrateVipc, "VIPC标定"},    {form->BitBtn_CalibrateReactive, "Q标定"},
        {form->BitBtn_PSet, "参数配置"},   {form->BitBtn_ClearCompensation, "清除补偿"}, {form->BitBtn_CompensatePhase, "相位补偿"},
        {form->BitBtn_ReadCompensation, "读补偿"},   {form->BitBtn_WriteCompensation, "写补偿"},   {form->BitBtn_CalibrateOutput1, "校准"},
        {form->BitBtn_CalibrateOutput2, "校准"},        {form->BitBtn_Check, "检查数据"},   {form->BitBtn_ClearPower, "电能清零"},
    };
    for (const Row& r : rows) {
        const std::string name = r.button->objectName().toStdString();
        EXPECT_EQ(r.button->text(), QString::fromUtf8(r.caption)) << name;
        boxes.clear();
        form->ListBox->clear();
        // The readout replaces the list's contents, so a surviving line shows that the guard
        // stepped in before the handler touched the list.
        form->AppendLog("kept");
        Click(r.button);
        EXPECT_EQ(lines(), QStringList{"kept"}) << name;
        ASSERT_EQ(boxes.size(), 1u) << name;
        EXPECT_EQ(boxes[0].text, "端口未初始化") << name;
        EXPECT_EQ(boxes[0].caption, kTitle) << name;
        EXPECT_EQ(boxes[0].kind, BoxKind::Information) << name;
    }
    EXPECT_TRUE(dialogsShown.isEmpty()) << dialogsShown.join(", ").toStdString();
    // The guard acts before any traffic: no request is sent and no port is opened.
    EXPECT_TRUE(line->frames.empty());
    EXPECT_TRUE(line->openedNames.empty());
}

// The new line always goes to the end, but the selection only moves one row down from where it
// stood. The two coincide as long as the last line is the selected one.
TEST_F(ConsoleTest, AppendLogSelectsTheLineAfterTheSelectedOne)
{
    for (int i = 1; i <= 5; ++i)
        form->AppendLog(QString::number(i));
    EXPECT_EQ(form->ListBox->currentRow(), 4);
    form->show();
    // The item's rectangle comes from the laid-out list, which is why the form is shown first.
    const QRect third = form->ListBox->visualItemRect(form->ListBox->item(2));
    QTest::mouseClick(form->ListBox->viewport(), Qt::LeftButton, {}, third.center());
    ASSERT_EQ(form->ListBox->currentRow(), 2);
    form->AppendLog("6");
    // The selection goes from row 2 to row 3, the line "4", while the new "6" sits in row 5.
    EXPECT_EQ(form->ListBox->currentRow(), 3);
    EXPECT_EQ(form->ListBox->count(), 6);
}

// A calibration line with its twelve values is wider than the list.
TEST_F(ConsoleTest, MessageListShowsWholeLinesAndCopiesThem)
{
    form->show();
    QListWidget* list = form->ListBox;
    const QString wide = "第1次读原始数据:" + QString("20000   ").repeated(12);
    form->AppendLog("标定初始化完成");
    QScrollBar* bar = list->horizontalScrollBar();
    // The list lays out and sets its scroll bars in the event loop, so pending events have to run
    // before the bar is looked at.
    QApplication::processEvents();
    EXPECT_FALSE(bar->isVisible()) << "a short line needs no scroll bar";
    form->AppendLog(wide);
    form->AppendLog("标定数据为：32768");
    QApplication::processEvents();
    const int advance = QFontMetrics(list->font()).horizontalAdvance(wide);
    // Precondition for the rest: if the text fitted the list, the scrolling checks would prove
    // nothing.
    ASSERT_GT(advance, list->viewport()->width());
    // Not elided: the line's box holds the whole text, clipped at the list's edge, and the
    // list scrolls sideways to its end.
    EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->value(), 0) << "lines show from their start";
    bar->setValue(bar->maximum());
    // Item rectangles are in viewport coordinates and shift with scrolling; at the far end the
    // line's right edge therefore falls inside the viewport.
    const QRect end = list->visualItemRect(list->item(1));
    EXPECT_GE(end.width(), advance);
    EXPECT_LE(end.right(), list->viewport()->width());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(list->visualItemRect(list->item(i)).height(), 13) << i;

    QClipboard* clipboard = QGuiApplication::clipboard();
    // Starts from an empty clipboard, so that the text found next can only come from this copy.
    clipboard->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "标定数据为：32768");
    list->setCurrentRow(1);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), wide);
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    // Several selected lines are copied in list order, joined by line feeds, with none after the
    // last.
    EXPECT_EQ(clipboard->text(), "标定初始化完成\n" + wide + "\n标定数据为：32768");
    EXPECT_FALSE(clipboard->mimeData()->hasHtml());
    // Select-all leaves the current line: the next line still goes after it, alone selected.
    EXPECT_EQ(list->currentRow(), 1);
    form->AppendLog("无功标定完成");
    // Row 1 was current, so row 2 is selected, although the new line itself is in row 3.
    EXPECT_EQ(list->currentRow(), 2);
    EXPECT_EQ(list->selectedItems().size(), 1);
    // An emptied list copies nothing.
    form->ListBox->clear();
    // With nothing to copy, the clipboard has to keep its earlier text rather than be emptied.
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "标定初始化完成\n" + wide + "\n标定数据为：32768");
}

TEST_F(ConsoleTest, SpinnerWrapsThroughZeroTo255)
{
    form->UpDown_Addr->SetPosition(0);
    // The range is a ring of 256 values: one below 0 is 255, and one above 255 is 0. Each step
    // updates the position, the edit's text and DeviceAddress together.
    form->UpDown_Addr->Step(-1);
    EXPECT_EQ(form->UpDown_Addr->Position(), 255);
    EXPECT_EQ(form->Edit_Addr->text(), "255");
    EXPECT_EQ(form->DeviceAddress, 255);
    form->UpDown_Addr->Step(1);
    EXPECT_EQ(form->UpDown_Addr->Position(), 0);
    EXPECT_EQ(form->DeviceAddress, 0);
    form->UpDown_Addr->Step(1);
    EXPECT_EQ(form->DeviceAddress, 1);
    // An arrow steps on from what was typed, not from where the spinner last stood.
    form->show();
    // clear() changes the text from code; the address follows only when the typed 7 is released.
    form->Edit_Addr->clear();
    QTest::keyClicks(form->Edit_Addr, "7");
    form->UpDown_Addr->Step(1);
    EXPECT_EQ(form->Edit_Addr->text(), "8");
    EXPECT_EQ(form->DeviceAddress, 8);
}

TEST_F(ConsoleTest, TypedAddressAndRatedValuesConvertOnEveryKeyRelease)
{
    form->show();
    form->Edit_Addr->clear();
    QTest::keyClicks(form->Edit_Addr, "abc");
    // One box per key, each quoting the whole text so far. A failed conversion leaves the former
    // address in force.
    EXPECT_EQ(boxTexts(), (QStringList{"'a' is not a valid integer value.", "'ab' is not a valid integer value.",
                                       "'abc' is not a valid integer value."}));
    EXPECT_EQ(boxes.front().kind, BoxKind::Error);
    EXPECT_EQ(form->DeviceAddress, 1);
    struct Typed {
        const char* text;
        uint8_t station;
    };
    // The address keeps the low 8 bits of the number: 300 - 256 = 44, -1 becomes 255 and 256
    // becomes 0. The text itself is not corrected.
    for (const Typed& t : {Typed{"300", 44}, Typed{"-1", 255}, Typed{"256", 0}, Typed{"255", 255}, Typed{"7", 7}}) {
        form->Edit_Addr->clear();
        QTest::keyClicks(form->Edit_Addr, t.text);
        EXPECT_EQ(form->DeviceAddress, t.station) << t.text;
    }

    // Each rated edit sets its own value only.
    struct Rated {
        // The values are references into the form, so each read after a key sees the current
        // field.
        TLabeledEdit* edit;
        const float& value;
        const float& other;
    };
    for (const Rated& r : {Rated{form->LabeledEdit_StandVol, form->RatedVoltage, form->RatedCurrent},
                           Rated{form->LabeledEdit_StandCur, form->RatedCurrent, form->RatedVoltage}}) {
        const std::string name = r.edit->objectName().toStdString();
        // Copied before typing starts; comparing the reference with itself later would show
        // nothing.
        const float other = r.other;
        boxes.clear();
        r.edit->clear();
        std::vector<float> seen;
        for (const char* key : {"2", "3", "0", ".", "5"}) {
            QTest::keyClicks(r.edit, key);
            seen.push_back(r.value);
        }
        // After the fourth key the text is "230.", which converts to 230, so a decimal number can
        // be typed without an error halfway.
        EXPECT_EQ(seen, (std::vector<float>{2, 23, 230, 230, 230.5f})) << name;
        EXPECT_EQ(r.other, other) << name;
        EXPECT_TRUE(boxes.empty()) << name;
        r.edit->clear();
        // Backspace in an empty edit changes no text, yet its release still converts and reports
        // the empty string.
        QTest::keyClick(r.edit, Qt::Key_Backspace);
        EXPECT_EQ(boxTexts(), QStringList{"'' is not a valid floating point value."}) << name;
        // The last good value survives the error.
        EXPECT_EQ(r.value, 230.5f) << name;
    }
}

TEST_F(ConsoleTest, TheReleaseOfTheKeyThatClosedAnErrorBoxIsNotTyping)
{
    struct Edit {
        TEdit* edit;
        const char* error;
        std::function<double()> value;
    };
    // The lambdas widen both the integer address and the float ratings to double, so one loop can
    // check all three edits.
    const Edit edits[] = {
        {form->Edit_Addr, "'' is not a valid integer value.", [&] { return form->DeviceAddress; }},
        {form->LabeledEdit_StandVol, "'' is not a valid floating point value.", [&] { return form->RatedVoltage; }},
        {form->LabeledEdit_StandCur, "'' is not a valid floating point value.", [&] { return form->RatedCurrent; }},
    };
    form->show();
    for (const Edit& e : edits) {
        const std::string name = e.edit->objectName().toStdString();
        boxes.clear();
        // Deleting the selected text leaves the edit empty, and the release of that key brings up
        // the one expected box.
        e.edit->selectAll();
        QTest::keyClick(e.edit, Qt::Key_Backspace);
        EXPECT_EQ(boxTexts(), QStringList{e.error}) << name;
        // Enter closes the box: its press went to the box, its release comes to the edit.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space})
            QTest::keyRelease(e.edit, key);
        // A release without its own press in the edit must not convert; otherwise the still empty
        // text would bring the box straight back each time it is closed.
        EXPECT_EQ(boxes.size(), 1u) << name;
        QTest::keyClicks(e.edit, "7");
        EXPECT_EQ(e.value(), 7) << name;
        EXPECT_EQ(boxes.size(), 1u) << name;
        // A key pressed in the edit still converts on its release, Enter too.
        e.edit->setText("9");
        QTest::keyClick(e.edit, Qt::Key_Return);
        EXPECT_EQ(e.value(), 9) << name;
    }
}

TEST(FormLibrary, ConversionsAndTheFullStopRule)
{
    EXPECT_EQ(StrToInt("-12"), -12);
    EXPECT_EQ(StrToInt("+7"), 7);
    // Leading blanks are accepted for integers, but "5 " in the list below shows that trailing
    // ones are not.
    EXPECT_EQ(StrToInt(" 300"), 300);
    for (const char* bad : {"", "1.5", "0x10", "12a", "99999999999", "5\n", "5 "})
        EXPECT_THROW(StrToInt(bad), Exception) << bad;
    EXPECT_DOUBLE_EQ(StrToFloat("230.5"), 230.5);
    EXPECT_DOUBLE_EQ(StrToFloat("1e3"), 1000);
    EXPECT_DOUBLE_EQ(StrToFloat("-.5"), -0.5);
    EXPECT_DOUBLE_EQ(StrToFloat("5."), 5);
    EXPECT_DOUBLE_EQ(StrToFloat("25e-1"), 2.5);
    EXPECT_DOUBLE_EQ(StrToFloat(" 230 "), 230); // blanks around a rated value are no error
    EXPECT_EQ(StrToFloat("1e-400"), 0); // below a double's range: 0, as the float fields hold it
    // Beyond a double's range: too small is 0, too large is refused.
    const QString zeros(400, QLatin1Char('0'));
    // The size of the whole number counts, not the exponent alone: 100000e-330 is 1e-325, still
    // below the smallest double, so it converts to 0.
    for (const QString& tiny : {QString("-1e-400"), QString("0.00001e-330"), QString("100000e-330"), "0." + zeros + "1"})
        EXPECT_EQ(StrToFloat(tiny), 0) << tiny.size();
    // A 1 with 400 zeros is 1e400, beyond the largest double of about 1.8e308.
    EXPECT_THROW(StrToFloat("1" + zeros), Exception);
    // 0.001e312 is 1e309 and overflows although its mantissa is small; the last entry has an
    // exponent too long for an integer type.
    for (const char* bad : {"", ".", "abc", "1e", "inf", "nan", "1e999", "0.001e312", "1e99999999999999999999"})
        EXPECT_THROW(StrToFloat(bad), Exception) << bad;
    try {
        StrToFloat("x");
    } catch (const Exception& e) {
        // The exception's own text has no full stop; the display step adds it, as the boxes in the
        // typing tests show.
        EXPECT_EQ(e.message(), "'x' is not a valid floating point value");
    }
    // A rated value beyond the 32-bit float is refused, not stored as infinity.
    EXPECT_EQ(ToSingle(230.5), 230.5f);
    try {
        // The largest 32-bit float is about 3.4e38.
        ToSingle(1e39);
        ADD_FAILURE() << "1e39 fits no 32-bit float";
    } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Floating point overflow");
    }
    // The final character decides: a full stop is added after a letter, not doubled after an
    // existing one, and an empty text stays empty.
    EXPECT_EQ(ErrorDisplayText("Division by zero"), "Division by zero.");
    EXPECT_EQ(ErrorDisplayText("done."), "done.");
    EXPECT_EQ(ErrorDisplayText("what!"), "what!"); // '!' sorts before '.'
    EXPECT_EQ(ErrorDisplayText("错误"), "错误.");
    EXPECT_EQ(ErrorDisplayText(""), "");
}

TEST(FormLibrary, HandlerBoundaryShowsEscapingErrors)
{
    std::vector<BoxShown> shown;
    SetMessageSink([&](const BoxShown& b) { shown.push_back(b); });
    SetApplicationTitle(kTitle);
    // Three kinds of error reach the boundary: the library's own, a thrown value of no exception
    // class, and a standard exception. None gets past RunHandler, and each one brings up a box.
    RunHandler([] { RaiseDivisionByZero(); });
    RunHandler([] { throw 42; });
    RunHandler([] { throw std::out_of_range("index"); });
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Division by zero.");
    EXPECT_EQ(shown[0].caption, kTitle);
    EXPECT_EQ(shown[0].kind, BoxKind::Error);
    // An int carries no message, so its box has an empty text.
    EXPECT_EQ(shown[1].text, "");
    EXPECT_EQ(shown[2].text, "index.");
    // The sink captures the local vector and must not outlive it.
    SetMessageSink(nullptr);
}

TEST_F(ConsoleTest, RealMessageBoxIsAnsweredAndClosed)
{
    // Takes out the fixture's recording sink, so that a real modal box appears.
    SetMessageSink(nullptr);
    QString seen;
    // Armed before the click, since the box blocks the handler until it is closed. `seen` stays
    // empty if no box comes.
    WhenModal([&](QWidget* w) {
        seen = w->windowTitle();
        w->close();
    });
    form->BitBtn_CheckClick();
    EXPECT_EQ(seen, kTitle);
}

// The connection search against the in-process transducer at chosen line settings.
struct SearchCase {
    const char* name;
    // The high byte is the position in the rate list and the low byte names the line format.
    // 0x0503 is position 5, 9600, with format 3, no parity and one stop bit.
    uint16_t commCfg;
    // Counted from 1: ten per finished pass plus the rate's place. 19200 is the seventh rate and
    // two stop bits are the third pass, so 2 x 10 + 7 = 27.
    int attempts; // the attempt that finds it
    const char *baud, *parity, *stop;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.name;
}

class SearchTest : public ConsoleTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, FindsTheTransducerAtItsAttempt)
{
    const SearchCase& c = GetParam();
    // The model takes its line settings from this parameter, so it is set before the search
    // starts.
    model().params_[Param::Comm_Cfg] = c.commCfg;
    // Even parity and two stop bits are preset, a pair that none of the cases expects, so matching
    // boxes must have been written by the search.
    form->chkbit->SetItemIndex(2);
    form->stopbits->SetItemIndex(1);
    form->TogglePort();
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(form->ProgressBar->value(), 10 * c.attempts);
    // Each attempt opens the port anew.
    EXPECT_EQ(static_cast<int>(line->openedNames.size()), c.attempts);
    EXPECT_EQ(form->bps->currentText(), c.baud);
    EXPECT_EQ(form->chkbit->currentText(), c.parity);
    EXPECT_EQ(form->stopbits->currentText(), c.stop);
    EXPECT_EQ(form->BitBtn_Init->text(), "关闭串口");
    EXPECT_FALSE(form->bps->isEnabled());
    // Both probes go to station 0.
    EXPECT_EQ(line->frames.back()[0], 0);
    // Byte 3 of a request is the low byte of the register number. The last probe reads the station
    // address, after the communication parameter has answered.
    EXPECT_EQ(line->frames.back()[3], Param::Addr);
    EXPECT_EQ(PortState.savedSettings, model().lineSettings());
}

INSTANTIATE_TEST_SUITE_P(
    LineSettings, SearchTest,
    ::testing::Values(SearchCase{"at9600", 0x0503, 6, "9600bps", "无校验", "1位"},
                      SearchCase{"at19200TwoStop", 0x0600, 27, "19200bps", "无校验", "2位"},
                      SearchCase{"at115200Even", 0x0902, 40, "115200bps", "偶校验", "1位"},
                      // Code 5 names no line format: the boxes show what was found anyway.
                      SearchCase{"lowByteFive", 0x0505, 6, "9600bps", "无校验", "1位"}),
    [](const auto& info) { return std::string(info.param.name); });

// The address parameter is a 16-bit word, but a station has 8 bits. 0x8001 shows as 32769 - 65536
// = -32767, while its low byte gives station 1.
TEST_F(ConsoleTest, SearchTakesOverTheStationAddress)
{
    struct Row {
        uint16_t word;
        const char* shown; // the spinner takes the word as signed
        uint8_t station;
    };
    for (const Row& r : {Row{300, "300", 44}, Row{0xFFFF, "-1", 255}, Row{0x8001, "-32767", 1}}) {
        model().params_[Param::Addr] = r.word;
        // The probes go to station 0, so the transducer is found whatever address it holds.
        form->BitBtn_InitClick();
        ASSERT_TRUE(form->PortOpen) << r.word;
        EXPECT_EQ(form->DeviceAddress, r.station) << r.word;
        EXPECT_EQ(form->Edit_Addr->text(), r.shown) << r.word;
        EXPECT_TRUE(form->ProgressBar->isHidden());
        // Closes the port again, so that the next row's click searches.
        form->BitBtn_InitClick();
    }
}

TEST_F(ConsoleTest, SearchTriesEveryLineSettingPassByPassWithTheBarShown)
{
    model().setFault(Fault::Silent);
    std::vector<int> barAtBox; // -1 while hidden
    // The box blocks the handler while the bar still stands; after the click returns, the bar is
    // hidden and this moment cannot be seen any more.
    atBox = [&](const BoxShown&) {
        barAtBox.push_back(form->ProgressBar->isHidden() ? -1 : form->ProgressBar->value());
    };
    form->BitBtn_InitClick();
    EXPECT_EQ(boxTexts(), QStringList{"寻找通讯失败"});
    // Forty attempts of 10 each, with the bar still shown behind the failure box.
    EXPECT_EQ(barAtBox, std::vector<int>{400});
    EXPECT_TRUE(form->ProgressBar->isHidden());

    // The rate 0 is only a placeholder: the loop below fills in each of the ten rates, so a whole
    // pass runs at one parity and stop-bit setting before the next begins.
    const LineSettings passes[] = {{0, Parity::None, 1}, {0, Parity::Odd, 1}, {0, Parity::None, 2}, {0, Parity::Even, 1}};
    const int rates[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    std::vector<LineSettings> expected;
    for (LineSettings s : passes)
        for (const int rate : rates) {
            s.baudRate = rate;
            expected.push_back(s);
        }
    // Each attempt's setting, once however often its probe applies it.
    std::vector<LineSettings> tried;
    // Only equal neighbours are merged, so a setting that came back later in the search would
    // still show as an extra entry.
    for (const LineSettings& s : line->settings)
        if (tried.empty() || !(tried.back() == s))
            tried.push_back(s);
    EXPECT_EQ(tried, expected);
    // One probe of parameter 7 per attempt, each to station 0.
    ASSERT_EQ(line->frames.size(), 40u);
    // With no answer to the first probe, the second one for the address is not sent: 40 frames,
    // not 80.
    for (const auto& frame : line->frames) {
        EXPECT_EQ(frame[0], 0);
        EXPECT_EQ(frame[3], Param::Comm_Cfg);
    }
}

TEST_F(ConsoleTest, SearchOnAnAbsentPortLeavesTheClosedLook)
{
    // Opening fails in each attempt, yet the search runs through all 40, as the full bar shows.
    // Unlike with a silent device, the window ends up closed.
    line->present = false;
    form->BitBtn_InitClick();
    EXPECT_EQ(boxTexts(), QStringList{"寻找通讯失败"});
    EXPECT_FALSE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "打开串口");
    EXPECT_TRUE(form->bps->isEnabled());
    EXPECT_EQ(form->ProgressBar->value(), 400);
    // Plugged in: the next search starts its bar from 0 again.
    line->present = true;
    boxes.clear();
    form->BitBtn_InitClick();
    EXPECT_TRUE(boxes.empty());
    // 60 rather than 460 or a capped 400: the bar is reset before the first attempt.
    EXPECT_EQ(form->ProgressBar->value(), 60);
}

TEST_F(ConsoleTest, SearchWithASilentDeviceLeavesTheOpenLookUntilClicked)
{
    model().setFault(Fault::Silent);
    form->BitBtn_InitClick();
    EXPECT_EQ(boxTexts(), QStringList{"寻找通讯失败"});
    // The open look means that a port is held, not that a transducer was found.
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "关闭串口");
    EXPECT_NE(PortState.handle, nullptr); // the last attempt opened it
    EXPECT_EQ(form->DeviceAddress, 1);
    EXPECT_EQ(form->bps->currentText(), "9600bps");
    boxes.clear();
    // This click has to release the port, not start another search.
    form->BitBtn_InitClick();
    EXPECT_FALSE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "打开串口");
    EXPECT_TRUE(form->stopbits->isEnabled());
    EXPECT_EQ(PortState.handle, nullptr);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, AttemptThatFailsOnTheAddressKeepsItsDecoding)
{
    struct Row {
        uint16_t commCfg;
        const char *baud, *parity, *stop;
    };
    // In the first row, byte 7 selects 38400 while 5 names no format. In the second, 12 lies past
    // the ten rates, but format 0 still sets no parity and two stop bits.
    const Row rows[] = {
        {0x0705, "38400bps", "偶校验", "1位"}, // no line format named: parity and stop bits kept
        {0x0C00, "", "无校验", "2位"},          // no baud position: the box selects nothing
    };
    for (const Row& r : rows) {
        model().params_[Param::Comm_Cfg] = r.commCfg;
        // requestsSeen() keeps counting from row to row, so the fault is placed relative to the
        // current count and lets exactly one more request through.
        model().setFault(Fault::Silent, model().requestsSeen() + 1); // parameter 7 answers, 45 does not
        // Even parity and one stop bit: the first row must leave both alone, the second must
        // overwrite both.
        form->chkbit->SetItemIndex(2);
        form->stopbits->SetItemIndex(0);
        boxes.clear();
        form->TogglePort();
        EXPECT_EQ(boxTexts(), QStringList{"寻找通讯失败"});
        EXPECT_EQ(form->bps->currentText(), r.baud) << r.commCfg;
        EXPECT_EQ(form->chkbit->currentText(), r.parity) << r.commCfg;
        EXPECT_EQ(form->stopbits->currentText(), r.stop) << r.commCfg;
        EXPECT_EQ(form->DeviceAddress, 1);
        // The failed search left the port open, so this call closes it for the next row.
        form->TogglePort();
        model().setFault(Fault::None);
    }
}

TEST_F(ConsoleTest, SearchRunsOnThePortChosenInPortnum)
{
    const char* names[] = {"/dev/kv-com1", "/dev/kv-com2", "/dev/kv-com3", "/dev/kv-com4"};
    const EnvVar com1("KV3370_COM1", names[0]), com2("KV3370_COM2", names[1]), com3("KV3370_COM3", names[2]),
        com4("KV3370_COM4", names[3]);
    struct Row {
        int item; // -1: a typed text that matches no item
        const char* device;
    };
    // A typed text that matches no item falls back to the first port.
    const Row rows[] = {{0, names[0]}, {1, names[1]}, {2, names[2]}, {3, names[3]}, {-1, names[0]}};
    for (const Row& r : rows) {
        if (r.item >= 0)
            form->Portnum->SetItemIndex(r.item);
        else
            form->Portnum->setEditText("COM9");
        // Makes sure that "COM9" really left the box without a selected item, which is the case
        // being tested.
        ASSERT_EQ(form->Portnum->ItemIndex(), r.item);
        line->openedNames.clear();
        form->TogglePort();
        ASSERT_TRUE(form->PortOpen) << r.item;
        // The transducer answers at 9600, the sixth rate, so the same device is opened six times.
        EXPECT_EQ(line->openedNames, std::vector<std::string>(6, r.device)) << r.item;
        form->TogglePort();
    }
}

TEST_F(ConsoleTest, OpenAndClosedLooks)
{
    // Renders the button's icon at a fixed 30 x 32 pixels, to be compared as an image with the two
    // stored lamp pictures.
    auto lamp = [this] { return form->BitBtn_Init->icon().pixmap(30, 32).toImage(); };
    const QImage lit = form->Image_Open->pixmap().toImage();
    const QImage dark = form->Image_Close->pixmap().toImage();
    // If both pictures were the same, the lamp checks below would pass whatever the button showed.
    ASSERT_NE(lit, dark);
    auto boxesEnabled = [this] {
        return std::vector<bool>{form->Portnum->isEnabled(), form->bps->isEnabled(), form->chkbit->isEnabled(),
                                 form->stopbits->isEnabled()};
    };
    EXPECT_EQ(lamp(), dark);
    EXPECT_EQ(boxesEnabled(), std::vector<bool>(4, true));

    form->BitBtn_InitClick();
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "关闭串口");
    EXPECT_EQ(lamp(), lit);
    EXPECT_EQ(boxesEnabled(), std::vector<bool>(4, false));
    // Only the four boxes are locked: the way back and everything else stay usable.
    for (QWidget* w : std::initializer_list<QWidget*>{form->BitBtn_Init, form->Edit_Addr, form->UpDown_Addr,
                                                      form->LabeledEdit_StandVol, form->LabeledEdit_StandCur,
                                                      form->BitBtn_PSet, form->BitBtn_ClearPower, form->BitBtn_Check,
                                                      form->BitBtn_Exit, form->ListBox})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();

    // Drops the search's own requests, so that the emptiness check after closing covers the close
    // alone.
    line->frames.clear();
    form->BitBtn_InitClick();
    EXPECT_FALSE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "打开串口");
    EXPECT_EQ(lamp(), dark);
    EXPECT_EQ(boxesEnabled(), std::vector<bool>(4, true));
    EXPECT_EQ(PortState.handle, nullptr);
    EXPECT_TRUE(line->frames.empty()); // closing sends nothing
    EXPECT_TRUE(boxes.empty());
}

TEST_F(ConsoleTest, ExitEndsTheProgramAndLeavesThePortToTheProcess)
{
    // Also clears the recorded frames and boxes, so the checks at the end cover only the exit.
    connectToTransducer();
    form->show();
    // The click has to run inside the event loop, because quitting before exec() starts has no
    // effect. Code 0 is a normal end; 7 would mean the loop was still running after 5 s.
    EXPECT_EQ(RunEventLoop(form.get(), [this] { Click(form->BitBtn_Exit); }), 0);
    EXPECT_FALSE(form->isVisible());
    // Exit neither closes the port nor sends a farewell to the transducer; the handle is still
    // held once the loop has ended.
    EXPECT_NE(PortState.handle, nullptr);
    EXPECT_TRUE(line->frames.empty());
    EXPECT_TRUE(boxes.empty());
}
