#pragma once

// Names of controls for assistive technology.

#include <QString>

class QLabel;
class QWidget;

namespace kv {

// Names a control for assistive technology after its label: the label's text without colons
// and blanks ("额定电压：  " gives "额定电压"). The label becomes the control's buddy.
void NameAfterLabel(QWidget* control, QLabel* label);
QString AccessibleNameOfLabel(const QString& labelText);

} // namespace kv
