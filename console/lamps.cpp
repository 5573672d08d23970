/*
 * Paints the tool's lamp and flag pictures in code, so no image files are needed. The lit and dark
 * lamps share one drawing and differ only in the two colours of the bulb.
 */
#include "console/lamps.h"

#include <QPainter>
#include <QRadialGradient>

namespace kv {

namespace {

QImage lampImage(const QColor& glow, const QColor& body)
{
    QImage image(30, 32, QImage::Format_RGB888);
    image.fill(QColor(192, 192, 192));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Base of the lamp.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(96, 96, 96));
    p.drawRect(9, 25, 12, 6);
    p.setBrush(QColor(140, 140, 140));
    p.drawRect(9, 25, 12, 2);
    // Bulb.
    QRadialGradient g(QPointF(12, 10), 13);
    g.setColorAt(0.0, glow);
    g.setColorAt(1.0, body);
    p.setBrush(g);
    p.setPen(QPen(QColor(64, 0, 0), 1));
    p.drawEllipse(QRectF(3, 1, 24, 24));
    return image;
}

// Kept as a QImage so that LitLampIcon can use it without a QPixmap, which needs a running GUI
// application.
QImage litLampImage()
{
    return lampImage(QColor(255, 200, 200), QColor(230, 0, 0));
}

} // namespace

QPixmap LitLampPicture()
{
    return QPixmap::fromImage(litLampImage());
}

QPixmap DarkLampPicture()
{
    return QPixmap::fromImage(lampImage(QColor(110, 90, 90), QColor(50, 20, 20)));
}

QImage LitLampIcon()
{
    QImage icon(32, 32, QImage::Format_RGB888);
    icon.fill(QColor(192, 192, 192));
    // The lamp is 30 wide, so an offset of 1 centres it in 32. The temporary painter ends with
    // this statement, before the icon is returned.
    QPainter(&icon).drawImage(1, 0, litLampImage());
    return icon;
}

QPixmap FlagPicture()
{
    QImage image(20, 20, QImage::Format_RGB888);
    image.fill(QColor(166, 202, 240));
    QPainter p(&image);
    p.setPen(QPen(QColor(80, 50, 20), 2));
    p.drawLine(4, 2, 4, 19);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 0, 0));
    p.drawPolygon(QPolygon({QPoint(5, 2), QPoint(17, 6), QPoint(5, 11)}));
    return QPixmap::fromImage(image);
}

} // namespace kv
