#pragma once

// Platform themes as the tests put them on: the application palette a dark desktop gives.

#include <QApplication>
#include <QPalette>

namespace kv::test {

// A dark desktop's palette (as Adwaita:dark or Breeze Dark give it, near enough).
inline QPalette DarkPalette()
{
    QPalette p(QColor(53, 53, 53));
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(g, QPalette::Window, QColor(53, 53, 53));
        p.setColor(g, QPalette::WindowText, QColor(238, 238, 236));
        p.setColor(g, QPalette::Base, QColor(45, 45, 45));
        p.setColor(g, QPalette::AlternateBase, QColor(58, 58, 58));
        p.setColor(g, QPalette::Text, QColor(238, 238, 236));
        p.setColor(g, QPalette::Button, QColor(70, 70, 70));
        p.setColor(g, QPalette::ButtonText, QColor(238, 238, 236));
        p.setColor(g, QPalette::ToolTipBase, QColor(30, 30, 30));
        p.setColor(g, QPalette::ToolTipText, QColor(238, 238, 236));
        p.setColor(g, QPalette::Highlight, QColor(21, 83, 158));
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::PlaceholderText, QColor(160, 160, 160));
    }
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    return p;
}

// The application palette for as long as it lives, as a platform theme would set it.
class AppPalette {
public:
    explicit AppPalette(const QPalette& p) : before_(QApplication::palette()) { QApplication::setPalette(p); }
    ~AppPalette() { QApplication::setPalette(before_); }

private:
    QPalette before_;
};

} // namespace kv::test
