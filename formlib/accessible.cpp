/*
 * Gives controls the names and descriptions a screen reader reads, derived from the text shown on
 * screen, with rich text reduced to plain text first.
 */
#include "formlib/accessible.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTextDocumentFragment>

namespace kv {

QString AccessibleNameOfLabel(const QString& labelText)
{
    QString name;
    // Blanks inside the text go too, not just those at its ends; 0xFF1A is the full-width colon.
    for (const QChar c : labelText)
        if (!c.isSpace() && c != QLatin1Char(':') && c != QChar(0xFF1A))
            name += c;
    return name;
}

void NameAfterLabel(QWidget* control, QLabel* label)
{
    label->setBuddy(control);
    control->setAccessibleName(AccessibleNameOfLabel(label->text()));
    // A combo box has a line edit only while it is editable, hence the second test.
    if (auto* box = qobject_cast<QComboBox*>(control); box && box->lineEdit())
        box->lineEdit()->setAccessibleName(control->accessibleName());
}

QString PlainLabelText(const QString& text)
{
    return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

CaptionedLabel::CaptionedLabel(const QString& caption, QWidget* parent) : QLabel(parent)
{
    setAccessibleName(caption);
}

void CaptionedLabel::setText(const QString& text)
{
    QLabel::setText(text);
    // Sends QAccessible::DescriptionChanged, which is what a screen reader announces.
    const QString plain = PlainLabelText(text);
    // When only the markup changes, the plain text stays equal and the description is not set
    // again.
    if (plain != accessibleDescription())
        setAccessibleDescription(plain);
}

} // namespace kv
