#include "formlib/accessible.h"

#include <QLabel>

namespace kv {

QString AccessibleNameOfLabel(const QString& labelText)
{
    QString name;
    for (const QChar c : labelText)
        if (!c.isSpace() && c != QLatin1Char(':') && c != QChar(0xFF1A))
            name += c;
    return name;
}

void NameAfterLabel(QWidget* control, QLabel* label)
{
    label->setBuddy(control);
    control->setAccessibleName(AccessibleNameOfLabel(label->text()));
}

} // namespace kv
