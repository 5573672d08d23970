#include "formlib/factories.h"

#include <QAbstractScrollArea>
#include <QColor>
#include <QEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "formlib/controls.h"
#include "formlib/messages.h"
#include "formlib/palette.h"

namespace kv {

void RepaintNow(QWidget* w)
{
    // A scroll area's contents are a child of their own, which the frame's repaint paints only
    // when it is due: a list just emptied would go on showing its old lines.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(w))
        area->viewport()->update();
    w->repaint();
}

namespace {

class FirstPaintWatch : public QObject {
public:
    FirstPaintWatch(QWidget* window, std::function<void()> work) : QObject(window), work_(std::move(work))
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued: the paint is flushed to the screen first.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    RunHandler(work_);
                    deleteLater();
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    std::function<void()> work_;
};

} // namespace

void AfterFirstPaint(QWidget* window, std::function<void()> work)
{
    new FirstPaintWatch(window, std::move(work));
}

void SetupFixedForm(QWidget* form, const QString& name, const QString& caption, const QSize& clientSize,
                    const QFont& font)
{
    SubstituteMissingFormFont();
    form->setObjectName(name);
    form->setWindowTitle(caption);
    form->setWindowFlags((form->windowFlags() & Qt::WindowType_Mask) | Qt::MSWindowsFixedSizeDialogHint
                         | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                         | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    form->setFixedSize(clientSize);
    form->setFont(font);
    SetFormPalette(form);
    SetBackground(form, SkyBlue());
    SetTextColor(form, QColor(0, 0, 255));
}

QGroupBox* MakeGroupBox(QWidget* parent, const QString& name, const QString& caption, const QRect& place)
{
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(name);
    g->setStyle(FormStyle());
    g->setGeometry(place);
    return g;
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& place)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(place);
    return l;
}

namespace {

// Qt clicks a focused button on Enter only when it may become a dialog's default button;
// these never do, yet Enter clicks them as Space does.
class TButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // One click per key press: a held key must not queue the command again and again.
            if (!e->isAutoRepeat())
                click();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

} // namespace

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& place)
{
    auto* b = new TButton(caption, parent);
    b->setObjectName(name);
    b->setGeometry(place);
    b->setAutoDefault(false);
    return b;
}

QProgressBar* MakeProgressBar(QWidget* parent, const QString& name, const QRect& place, int maximum)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setGeometry(place);
    bar->setRange(0, maximum);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->hide();
    return bar;
}

} // namespace kv
