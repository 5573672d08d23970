#include <gtest/gtest.h>

#include <QGroupBox>
#include <QHelpEvent>
#include <QPushButton>
#include <QTest>
#include <QToolTip>

#include "calibration/calibration_form.h"
#include "device/register_map.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;

namespace {

// The six pieces that the calibration window holds: the gain buttons and the three group boxes.
std::vector<QWidget*> Pieces(const TMainForm& form)
{
    return {form.BitBtn_ClearGains, form.BitBtn_CalibrateVipc, form.BitBtn_CalibrateReactive, form.GroupBox_Phase, form.GroupBox_FineAdjust, form.GroupBox_Outputs};
}

// Every calibration command's button.
std::vector<QPushButton*> CalibrationButtons(const TMainForm& form)
{
    return {form.BitBtn_ClearGains, form.BitBtn_CalibrateVipc, form.BitBtn_CalibrateReactive, form.BitBtn_ClearCompensation, form.BitBtn_CompensatePhase,
            form.BitBtn_ReadCompensation, form.BitBtn_WriteCompensation, form.BitBtn_CalibrateOutput1, form.BitBtn_CalibrateOutput2};
}

// The main window started without the calibration window.
class CalibrationWindowNotChosen : public ConsoleTest {};

class CalibrationWindow : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        form->show();
        calibration = new TCalibrationForm(form->CalibrationPieces());
        calibration->ShowBesideMain();
    }
    TCalibrationForm* calibration = nullptr; // owned by the main window
};

} // namespace

TEST_F(CalibrationWindow, ShowsTheMainWindowsControlsEnabledWithoutOverlaps)
{
    EXPECT_EQ(calibration->windowTitle(), "标定");
    EXPECT_TRUE(calibration->isVisible());
    EXPECT_FALSE(calibration->isModal());
    const QRect inside(QPoint(0, 0), calibration->size());
    const std::vector<QWidget*> p = Pieces(*form);
    for (size_t i = 0; i < p.size(); ++i) {
        const std::string name = p[i]->objectName().toStdString();
        EXPECT_EQ(p[i]->parentWidget(), calibration) << name;
        EXPECT_TRUE(p[i]->isVisible()) << name;
        EXPECT_TRUE(inside.contains(p[i]->geometry())) << name;
        for (size_t j = i + 1; j < p.size(); ++j)
            EXPECT_FALSE(p[i]->geometry().intersects(p[j]->geometry())) << name << " / "
                                                                        << p[j]->objectName().toStdString();
    }
    for (QPushButton* b : CalibrationButtons(*form)) {
        EXPECT_TRUE(b->isVisible()) << b->objectName().toStdString();
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    }
    for (TLabeledEdit* e : {form->LE_RealPower, form->LE_CompensationA, form->LE_CompensationC, form->LE_Output2Code}) {
        EXPECT_TRUE(e->isVisible()) << e->objectName().toStdString();
        EXPECT_TRUE(e->isEnabled()) << e->objectName().toStdString();
    }
    // Sizes and the groups' insides as the main window gives them.
    EXPECT_EQ(form->BitBtn_CalibrateVipc->size(), QSize(125, 30));
    EXPECT_EQ(form->GroupBox_Phase->size(), QSize(162, 145));
    EXPECT_EQ(form->GroupBox_Outputs->size(), QSize(324, 92));
    EXPECT_EQ(form->LE_RealPower->geometry(), QRect(85, 26, 60, 21));
    EXPECT_EQ(form->BitBtn_WriteCompensation->geometry(), QRect(86, 103, 56, 29));
    EXPECT_EQ(form->BitBtn_CalibrateOutput2->geometry(), QRect(181, 54, 125, 30));
    EXPECT_EQ(form->LE_Output1Code->text(), "3000");
    EXPECT_EQ(form->BitBtn_CalibrateReactive->text(), "Q标定");
    // Beside the main window, not over it.
    EXPECT_FALSE(calibration->frameGeometry().intersects(form->frameGeometry()));
}

TEST_F(CalibrationWindow, ClosingHidesItAndClosingTheMainWindowStillEndsTheProgram)
{
    calibration->close();
    EXPECT_TRUE(calibration->isHidden());
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(form->GroupBox_Phase->parentWidget(), calibration);
    // With the calibration window open, closing the main window ends the event loop.
    calibration->show();
    EXPECT_EQ(RunEventLoop(form.get(), [this] { form->close(); }), 0);
}

namespace {

// A key press as the operator makes it, in the active window, so that its shortcuts apply.
void PressIn(QWidget* window, QWidget* focus, Qt::Key key)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(focus, key);
}

// Hides a tool tip at once (QToolTip::hideText takes its time).
void HideTip()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel"))
            w->hide();
}

// The tool tip a pause of the mouse at `at` in `w` shows; empty when none.
QString TipAt(QWidget* w, QPoint at)
{
    HideTip();
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &help);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    HideTip();
    return text;
}

} // namespace

TEST_F(CalibrationWindow, F12InTheMainWindowBringsItBackWhereItWas)
{
    const QPoint at = calibration->pos();
    calibration->close();
    ASSERT_TRUE(calibration->isHidden());
    PressIn(form.get(), form->Edit_Addr, Qt::Key_F12);
    EXPECT_TRUE(calibration->isVisible());
    EXPECT_EQ(calibration->pos(), at);
    EXPECT_EQ(form->GroupBox_Outputs->parentWidget(), calibration);
    // Shown already, it stays shown, and the key does the same from a minimised window.
    PressIn(form.get(), form->BitBtn_Check, Qt::Key_F12);
    EXPECT_TRUE(calibration->isVisible());
    calibration->showMinimized();
    PressIn(form.get(), form->BitBtn_Check, Qt::Key_F12);
    EXPECT_FALSE(calibration->isMinimized());
    // The key is told where the mouse rests between the controls of either window.
    EXPECT_EQ(TipAt(form->GroupBox_Commands, {10, 10}), "F12：显示标定窗口");
    EXPECT_EQ(TipAt(calibration, {5, 250}), "关闭后在主窗口按F12可再次显示");
    EXPECT_EQ(TipAt(form->BitBtn_Check, {10, 10}), "");
}

TEST_F(CalibrationWindowNotChosen, WithoutTheCalibrationWindowF12DoesNothing)
{
    form->show();
    PressIn(form.get(), form->Edit_Addr, Qt::Key_F12);
    int shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        shown += w->isVisible() ? 1 : 0;
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(TipAt(form->GroupBox_Commands, {10, 10}), "");
}

TEST_F(CalibrationWindow, TabGoesThroughTheStepsInOrder)
{
    QStringList order;
    for (QWidget* w = form->BitBtn_ClearGains; order.size() < 15; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            order << w->objectName();
    EXPECT_EQ(order, (QStringList{"BitBtn_InitBD", "BitBtn_BD", "BitBtn1", "LE_RealPower", "BitBtn_ClearBC",
                                  "BitBtn_BC", "BitBtn_ReadBC", "LE_BC1", "LE_BC2", "LE_BC3", "BitBtn_WriteBC",
                                  "LE_CH1", "BitBtn_JZ1", "LE_CH2", "BitBtn_JZ2"}));
}

TEST_F(CalibrationWindow, CommandsStillStartWithThePortGuard)
{
    form->AppendLog("kept");
    form->BitBtn_CalibrateVipc->click();
    EXPECT_EQ(boxTexts(), QStringList{"端口未初始化"});
    EXPECT_EQ(lines(), QStringList{"kept"});
    EXPECT_TRUE(line->frames.empty());
}

TEST_F(CalibrationWindow, GainCalibrationWritesItsGainsAndReportsInTheMainWindow)
{
    connectToTransducer();
    model().raw_[9] = 20000;
    model().raw_[10] = 20004;
    model().raw_[11] = 19996;
    form->BitBtn_CalibrateReactive->click();
    EXPECT_EQ(params(29, 3), (std::vector<uint16_t>{32768, 32761, 32774}));
    EXPECT_EQ(lines().value(11), "标定数据为：32768    32761    32774    ");
    EXPECT_EQ(lines().last(), "无功标定完成，请将功率因数置成0.5后清除补偿");
    // The phase fine adjustment reads the same edits that the window shows.
    model().params_[41] = 253;
    form->BitBtn_ReadCompensation->click();
    EXPECT_EQ(form->LE_CompensationA->text(), "253");
}

TEST_F(CalibrationWindowNotChosen, WithoutTheCalibrationWindowItsControlsStayHiddenAndDisabled)
{
    form->show();
    for (QWidget* w : Pieces(*form)) {
        EXPECT_EQ(w->parentWidget(), form->GroupBox_Commands) << w->objectName().toStdString();
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    }
    for (QPushButton* b : CalibrationButtons(*form))
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_EQ(form->GroupBox_FineAdjust->geometry(), QRect(421, 95, 162, 145));
    EXPECT_EQ(form->BitBtn_CalibrateReactive->geometry(), QRect(368, 104, 125, 30));
}

TEST(CalibrationWindowPlacement, BesideTheMainWindowOrBothCentred)
{
    struct Row {
        QRect screen, main;
        QPoint mainAt, besideAt;
    };
    const QSize beside(489, 290);
    const Row rows[] = {
        // Room on the right.
        {{0, 0, 1920, 1080}, {630, 300, 659, 460}, {630, 300}, {1297, 300}},
        // Room on the right to the last pixel.
        {{0, 0, 1920, 1080}, {764, 300, 659, 460}, {764, 300}, {1431, 300}},
        // No room on the right, room on the left.
        {{0, 0, 1920, 1080}, {1200, 300, 659, 460}, {1200, 300}, {703, 300}},
        // Room on the left to the screen's first pixel.
        {{100, 0, 1300, 1080}, {597, 300, 659, 460}, {597, 300}, {100, 300}},
        // Neither: the pair is centred. 659 + 8 + 489 = 1156 in 1024 starts at the left edge.
        {{0, 0, 1280, 1024}, {310, 280, 659, 460}, {62, 280}, {729, 280}},
        {{0, 0, 1024, 768}, {182, 150, 659, 460}, {0, 150}, {667, 150}},
    };
    for (const Row& r : rows) {
        const PairPlacement p = PlacePairBeside(r.screen, r.main, beside, 8);
        EXPECT_EQ(p.main, r.mainAt) << r.main.x();
        EXPECT_EQ(p.beside, r.besideAt) << r.main.x();
    }
}
