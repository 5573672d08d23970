#pragma once

// Colours and fonts of the forms.

#include <QColor>
#include <QPalette>

class QWidget;

namespace kv {

// Colours of the forms.
QColor SkyBlue();
QColor MoneyGreen();
QColor TooltipBackground(); // the light default's, behind edits and combo boxes
// The described windows' one whole palette: Qt's light default, whatever the platform theme,
// so that no control takes a dark theme's colours under the forms' sky blue and blue text.
QPalette FormPalette();
// Sets the form palette on a described window, its children and its pop-ups (menus, lists).
void SetFormPalette(QWidget* form);

// The contrast ratio of two colours by their relative luminance, from 1 to 21; text wants
// 4.5 at least.
double ContrastRatio(const QColor& a, const QColor& b);
// `wanted` made darker or lighter, keeping its hue, until it stands at a contrast of 4.5 or
// more against `background`; unchanged when it already does.
QColor Readable(const QColor& wanted, const QColor& background);
void SetTextColor(QWidget* w, const QColor& c);
void SetBaseColor(QWidget* w, const QColor& c);
void SetBackground(QWidget* w, const QColor& c);

// The forms' font, "MS Sans Serif", stands in by faces of nearly its widths where it is missing.
void SubstituteMissingFormFont();

} // namespace kv
