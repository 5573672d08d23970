#pragma once

#include <vector>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace kv {

// The main window's calibration controls the window takes over: the six pieces with their
// places, the nine buttons it enables, and the key order through them; and the main window,
// which owns the window.
struct TCalibrationPieces {
    QWidget* mainWindow = nullptr;
    struct Placed {
        QWidget* control;
        QPoint place;
    };
    std::vector<Placed> moved;
    std::vector<QWidget*> enabled;
    std::vector<QWidget*> keyOrder;
};

// Where a second window goes beside the main window: to its right, else to its left, tops
// level; when neither side has room both move so that the pair is centred on the screen.
struct PairPlacement {
    QPoint main;
    QPoint beside;
};
PairPlacement PlacePairBeside(const QRect& screen, const QRect& mainFrame, const QSize& besideFrame, int gap);

// The calibration window: the main window's own calibration buttons and group boxes, moved
// into a window of their own beside it, shown and enabled. Their handlers stay the main
// window's. Closing it only hides it; F12 in the main window shows it again, and a tool tip
// over either window's background says so. It goes with the main window.
class TCalibrationForm : public QWidget {
public:
    explicit TCalibrationForm(const TCalibrationPieces& pieces);
    // Puts the window beside the main window (which must have been shown) and shows it.
    void ShowBesideMain();
    // Shows it again where it was, in front; the key in the main window does this.
    void ShowAgain();

private:
    QWidget* main_;
};

} // namespace kv
