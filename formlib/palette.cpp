#include "formlib/palette.h"

#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>

namespace kv {

QColor SkyBlue()
{
    return QColor(166, 202, 240);
}

QColor MoneyGreen()
{
    return QColor(192, 220, 192);
}

QColor TooltipBackground()
{
    return QPalette().color(QPalette::ToolTipBase);
}

// Disabled controls keep the platform's greyed look, so a technician sees what is locked.
void SetTextColor(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(g, QPalette::WindowText, c);
        p.setColor(g, QPalette::Text, c);
        p.setColor(g, QPalette::ButtonText, c);
    }
    w->setPalette(p);
}

void SetBaseColor(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setColor(g, QPalette::Base, c);
    w->setPalette(p);
}

void SetBackground(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// The forms were laid out for "MS Sans Serif" 8 point. Where it is missing, fontconfig
// falls back to a much wider face and texts overflow their boxes; Liberation Sans has
// nearly its widths, and the CJK face draws the Chinese texts.
void SubstituteMissingFormFont()
{
    static const bool done = [] {
        const QString family = QStringLiteral("MS Sans Serif");
        // The installed families alone: hasFamily would ask fontconfig to resolve aliases too,
        // a few milliseconds of start-up, and an alias is no face with the form's widths.
        if (!QFontDatabase::families().contains(family, Qt::CaseInsensitive))
            QFont::insertSubstitutions(family, {QStringLiteral("Liberation Sans"), QStringLiteral("WenQuanYi Zen Hei")});
        return true;
    }();
    (void)done;
}

} // namespace kv
