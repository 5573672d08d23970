#pragma once

// Names of controls for assistive technology.

#include <QLabel>
#include <QString>

class QWidget;

namespace kv {

// Names a control for assistive technology after its label: the label's text without colons
// and blanks ("额定电压：  " gives "额定电压"). The label becomes the control's buddy, so a
// screen reader says "caption, value"; a combo box's edit part takes the same name.
void NameAfterLabel(QWidget* control, QLabel* label);
QString AccessibleNameOfLabel(const QString& labelText);

// A label whose text changes under a fixed caption (a prompt, a verdict, live readings): its
// accessible name is the caption, its description the text as plain text, so a screen reader
// hears both, and every change of the text is announced as a change of the description.
class CaptionedLabel : public QLabel {
public:
    explicit CaptionedLabel(const QString& caption, QWidget* parent = nullptr);
    // Hides QLabel::setText so that the description follows the text.
    void setText(const QString& text);
    void clear() { setText(QString()); }
};

// The plain text of a label's text, which may be rich text.
QString PlainLabelText(const QString& text);

} // namespace kv
