#include "calibration/calibration_form.h"

#include <algorithm>

#include <QGroupBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include "console/main.h"
#include "formlib/formlib.h"

namespace kv {

PairPlacement PlaceBeside(const QRect& screen, const QRect& mainFrame, const QSize& besideFrame, int gap)
{
    const int top = mainFrame.top();
    if (mainFrame.right() + gap + besideFrame.width() <= screen.right())
        return {mainFrame.topLeft(), {mainFrame.right() + 1 + gap, top}};
    if (mainFrame.left() - gap - besideFrame.width() >= screen.left())
        return {mainFrame.topLeft(), {mainFrame.left() - gap - besideFrame.width(), top}};
    const int pairWidth = mainFrame.width() + gap + besideFrame.width();
    const int left = std::max(screen.left(), screen.left() + (screen.width() - pairWidth) / 2);
    return {{left, top}, {left + mainFrame.width() + gap, top}};
}

TCalibrationForm::TCalibrationForm(TMainForm* mainForm) : QWidget(mainForm, Qt::Window), main_(mainForm)
{
    SetupFixedForm(this, "CalibrationForm", "标定", {489, 265}, mainForm->font());

    // The gain buttons in the order of the factory sequence, then the phase and the analog
    // output groups with their insides as the main window holds them.
    const struct {
        QWidget* control;
        QPoint place;
    } moved[] = {
        {mainForm->BitBtn_InitBD, {10, 18}}, {mainForm->BitBtn_BD, {10, 64}}, {mainForm->BitBtn1, {10, 110}},
        {mainForm->GroupBox4, {145, 8}},     {mainForm->GroupBox6, {317, 8}}, {mainForm->GroupBox7, {150, 163}},
    };
    for (const auto& m : moved) {
        m.control->setParent(this);
        m.control->move(m.place);
        m.control->show();
    }
    for (QPushButton* b : {mainForm->BitBtn_InitBD, mainForm->BitBtn_BD, mainForm->BitBtn1,
                           mainForm->BitBtn_ClearBC, mainForm->BitBtn_BC, mainForm->BitBtn_ReadBC,
                           mainForm->BitBtn_WriteBC, mainForm->BitBtn_JZ1, mainForm->BitBtn_JZ2})
        b->setEnabled(true);
    // Keys go through the steps in their order: read, adjust and write the compensation;
    // each channel's code, then its button.
    QWidget* const order[] = {mainForm->BitBtn_InitBD, mainForm->BitBtn_BD,      mainForm->BitBtn1,
                              mainForm->LE_RealPower,  mainForm->BitBtn_ClearBC, mainForm->BitBtn_BC,
                              mainForm->BitBtn_ReadBC, mainForm->LE_BC1,         mainForm->LE_BC2,
                              mainForm->LE_BC3,        mainForm->BitBtn_WriteBC, mainForm->LE_CH1,
                              mainForm->BitBtn_JZ1,    mainForm->LE_CH2,         mainForm->BitBtn_JZ2};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TCalibrationForm::ShowBesideMain()
{
    const QScreen* screen = main_->screen() ? main_->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        // This window has no frame before it is shown; it gets one like the main window's.
        const QRect mainFrame = main_->frameGeometry();
        const QSize frame = size() + (mainFrame.size() - main_->size());
        const PairPlacement p = PlaceBeside(screen->availableGeometry(), mainFrame, frame, 8);
        main_->move(p.main);
        move(p.beside);
    }
    show();
}

} // namespace kv
