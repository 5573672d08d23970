#include "formlib/palette.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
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
    return FormPalette().color(QPalette::ToolTipBase);
}

QPalette FormPalette()
{
    static const QPalette palette = [] {
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        return fusion ? fusion->standardPalette() : QPalette(QColor(239, 239, 239));
    }();
    return palette;
}

void SetFormPalette(QWidget* form)
{
    form->setPalette(FormPalette());
    form->setAttribute(Qt::WA_WindowPropagation);
}

namespace {

double luminance(const QColor& c)
{
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

double ContrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor Readable(const QColor& wanted, const QColor& background)
{
    if (ContrastRatio(wanted, background) >= 4.5)
        return wanted;
    // Darker on a light background, lighter on a dark one, in small steps of lightness.
    const bool darken = luminance(background) > 0.18;
    float h, s, l, a;
    wanted.getHslF(&h, &s, &l, &a);
    QColor c = wanted;
    for (int step = 0; step < 100 && ContrastRatio(c, background) < 4.5; ++step) {
        l = std::clamp(l + (darken ? -0.01f : 0.01f), 0.0f, 1.0f);
        c = QColor::fromHslF(h, s, l, a);
    }
    return c;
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
