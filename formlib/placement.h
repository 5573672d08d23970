#pragma once

#include <initializer_list>

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

namespace kv {

// Where a window goes beside the frame that the other windows take: to its right, else to
// its left, tops level; `sideBySide`, when the screen is wide enough for both, to the right
// with the others moved left by `shift` so that the row is centred; else below it, the
// others raised by `raise` when the screen has no room under them. Inside the screen as far
// as it fits.
struct BesidePlacement {
    QPoint at;
    int raise = 0;
    int shift = 0;
};
BesidePlacement PlaceBeside(const QRect& screen, const QRect& taken, const QSize& frame, int gap,
                            bool sideBySide = false);

// Puts `window` beside the windows given (the first one shown, whose screen and frame it
// takes; nulls are skipped), moving them where that makes room, and shows it.
void ShowBeside(QWidget* window, std::initializer_list<QWidget*> others, bool sideBySide = false);

// Shows a window that was closed (hidden) or minimised again where it was, in front.
void ShowAgain(QWidget* window);

} // namespace kv
