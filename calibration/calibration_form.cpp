#include "calibration/calibration_form.h"

#include <algorithm>

#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QToolTip>

#include "formlib/formlib.h"

namespace kv {

PairPlacement PlacePairBeside(const QRect& screen, const QRect& mainFrame, const QSize& besideFrame, int gap)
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

namespace {

// A tool tip where the mouse rests on a window's background or a group box's inside, not on
// a control: it says how to get the calibration window back, and is in no control's way.
class BackgroundTip : public QObject {
public:
    BackgroundTip(QWidget* window, const QString& text) : QObject(window), text_(text)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* e) override
    {
        // Tool tip events that no control takes reach the window, positioned in it.
        if (e->type() != QEvent::ToolTip)
            return false;
        auto* window = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(e);
        QWidget* at = window->childAt(help->pos());
        if (at && !qobject_cast<QGroupBox*>(at))
            return false;
        QToolTip::showText(help->globalPos(), text_, window);
        return true;
    }

private:
    QString text_;
};

} // namespace

TCalibrationForm::TCalibrationForm(const TCalibrationPieces& pieces)
    : QWidget(pieces.mainWindow, Qt::Window), main_(pieces.mainWindow)
{
    QWidget* mainWindow = main_;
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

    // Closed, the window only hides: a key in the main window brings it back, so the
    // technician need not start the tool again, which could not open the port the first
    // instance holds.
    auto* key = new QShortcut(QKeySequence(Qt::Key_F12), mainWindow);
    connect(key, &QShortcut::activated, this, &TCalibrationForm::ShowAgain);
    new BackgroundTip(mainWindow, QStringLiteral("F12：显示标定窗口"));
    new BackgroundTip(this, QStringLiteral("关闭后在主窗口按F12可再次显示"));
}

void TCalibrationForm::ShowAgain()
{
    kv::ShowAgain(this);
}

void TCalibrationForm::ShowBesideMain()
{
    const QScreen* screen = main_->screen() ? main_->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        // This window has no frame before it is shown; it gets one like the main window's.
        const QRect mainFrame = main_->frameGeometry();
        const QSize frame = size() + (mainFrame.size() - main_->size());
        const PairPlacement p = PlacePairBeside(screen->availableGeometry(), mainFrame, frame, 8);
        main_->move(p.main);
        move(p.beside);
    }
    show();
}

} // namespace kv
