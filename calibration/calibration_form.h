#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

namespace kv {

class TMainForm;

// Where a second window goes beside the main window: to its right, else to its left, tops
// level; when neither side has room both move so that the pair is centred on the screen.
struct PairPlacement {
    QPoint main;
    QPoint beside;
};
PairPlacement PlaceBeside(const QRect& screen, const QRect& mainFrame, const QSize& besideFrame, int gap);

// The calibration window: the main window's own calibration buttons and group boxes, moved
// into a window of their own beside it, shown and enabled. Their handlers stay the main
// window's. Closing it only hides it; it goes with the main window.
class TCalibrationForm : public QWidget {
public:
    explicit TCalibrationForm(TMainForm* mainForm);
    // Puts the window beside the main window (which must have been shown) and shows it.
    void ShowBesideMain();

private:
    TMainForm* main_;
};

} // namespace kv
