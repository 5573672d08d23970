#include "formlib/placement.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace kv {

BesidePlacement PlaceBeside(const QRect& screen, const QRect& taken, const QSize& frame, int gap, bool sideBySide)
{
    BesidePlacement p;
    const int rowWidth = taken.width() + gap + frame.width();
    if (taken.right() + gap + frame.width() <= screen.right()) {
        p.at = {taken.right() + 1 + gap, taken.top()};
    } else if (taken.left() - gap - frame.width() >= screen.left()) {
        p.at = {taken.left() - gap - frame.width(), taken.top()};
    } else if (sideBySide && rowWidth <= screen.width()) {
        const int left = screen.left() + (screen.width() - rowWidth) / 2;
        p.shift = taken.left() - left;
        p.at = {left + taken.width() + gap, taken.top()};
    } else {
        p.at = {taken.left(), taken.bottom() + 1 + gap};
        // The others move up as far as the screen lets them, rather than be covered.
        const int over = p.at.y() + frame.height() - (screen.bottom() + 1);
        p.raise = std::clamp(over, 0, std::max(0, taken.top() - screen.top()));
        p.at.ry() -= p.raise;
    }
    p.at.setX(std::clamp(p.at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - frame.width())));
    p.at.setY(std::clamp(p.at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - frame.height())));
    return p;
}

void ShowBeside(QWidget* window, std::initializer_list<QWidget*> others, bool sideBySide)
{
    QWidget* main = others.size() ? *others.begin() : nullptr;
    const QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (main && screen) {
        QRect taken;
        for (QWidget* w : others)
            if (w)
                taken |= w->frameGeometry();
        // Not shown yet, the window has no frame; it gets one like the main window's.
        const QSize frame = window->size() + (main->frameGeometry().size() - main->size());
        const QRect available = screen->availableGeometry();
        BesidePlacement p = PlaceBeside(available, taken, frame, 8, sideBySide);
        for (QWidget* w : others)
            if (w && (p.raise || p.shift))
                w->move(w->pos() - QPoint(p.shift, p.raise));
        // Below others that the screen could not raise far enough: in the room left under
        // them, where that still holds the window, rather than on top of them.
        const QRect moved = taken.translated(-p.shift, -p.raise);
        const int top = moved.bottom() + 1 + 8;
        const int room = available.bottom() + 1 - top - (frame.height() - window->height());
        if (QRect(p.at, frame).intersects(moved) && room >= window->minimumSizeHint().height()) {
            window->resize(window->width(), room);
            p.at.setY(top);
        }
        window->move(p.at);
    }
    window->show();
}

void ShowAgain(QWidget* window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace kv
