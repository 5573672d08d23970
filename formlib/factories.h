#pragma once

// The forms and the controls placed at absolute positions in them.

#include <functional>

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace kv {

// Paints a widget now: while a command blocks the window this is the only feedback.
void RepaintNow(QWidget* w);

// Runs `work` once, as soon as the event loop is free after `window` was first painted:
// start-up work the first sight of the window need not wait for.
void AfterFirstPaint(QWidget* window, std::function<void()> work);

// A form of fixed client size with system menu and minimise box only, sky blue, blue texts.
void SetupFixedForm(QWidget* form, const QString& name, const QString& caption, const QSize& clientSize,
                    const QFont& font);
// Controls placed at absolute positions in their parent.
QGroupBox* MakeGroupBox(QWidget* parent, const QString& name, const QString& caption, const QRect& place);
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& place);
// A push button that Enter or Space clicks while it has the focus; it is never a default button.
QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& place);
// A progress bar from 0 to `maximum` without text, hidden until a command shows it.
QProgressBar* MakeProgressBar(QWidget* parent, const QString& name, const QRect& place, int maximum);

} // namespace kv
