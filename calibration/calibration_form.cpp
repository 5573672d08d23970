#include "calibration/calibration_form.h"

#include <algorithm>

#include <QGroupBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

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

TCalibrationForm::TCalibrationForm(QWidget* mainWindow, const TCalibrationPieces& pieces)
    : QWidget(mainWindow, Qt::Window), main_(mainWindow)
{
    SetupFixedForm(this, "CalibrationForm", "标定", {489, 265}, mainWindow->font());
    for (const auto& m : pieces.moved) {
        m.control->setParent(this);
        m.control->move(m.place);
        m.control->show();
    }
    for (QWidget* b : pieces.enabled)
        b->setEnabled(true);
    for (size_t i = 1; i < pieces.keyOrder.size(); ++i)
        setTabOrder(pieces.keyOrder[i - 1], pieces.keyOrder[i]);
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
