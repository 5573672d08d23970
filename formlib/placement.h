#pragma once

#include <initializer_list>
#include <vector>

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

// The windows opened together, as their frames: where each goes on the available screen area
// (without the panels). The first (the main window) goes first, each later one beside, below
// or above those before it where it covers none of them, shrunk down to `minimum` (a
// resizable window) where that makes it fit; where no place covers none, where it covers the
// least. Every frame stays wholly inside the screen as far as it is not larger; the group is
// then centred. `size` is what each frame gets.
struct WindowFrame {
    QSize size;
    QSize minimum; // the same as size for a window of fixed size
};
std::vector<QRect> ArrangeWindows(const QRect& screen, const std::vector<WindowFrame>& windows, int gap);
// The total area by which the frames cover one another.
long long CoveredArea(const std::vector<QRect>& frames);
// Arranges the windows given (shown, the first the main window; nulls are skipped) on the
// main window's screen.
void ArrangeOnScreen(std::initializer_list<QWidget*> windows);

// Shows a window that was closed (hidden) or minimised again where it was, in front.
void ShowAgain(QWidget* window);

} // namespace kv
