#pragma once

// Colours and fonts of the forms.

#include <QColor>

class QWidget;

namespace kv {

// Colours of the forms.
QColor SkyBlue();
QColor MoneyGreen();
QColor TooltipBackground(); // the system's, behind edits and combo boxes
void SetTextColor(QWidget* w, const QColor& c);
void SetBaseColor(QWidget* w, const QColor& c);
void SetBackground(QWidget* w, const QColor& c);

// The forms' font, "MS Sans Serif", stands in by faces of nearly its widths where it is missing.
void SubstituteMissingFormFont();

} // namespace kv
