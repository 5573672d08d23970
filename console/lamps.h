#pragma once

#include <QImage>
#include <QPixmap>

namespace kv {

QPixmap LitLampPicture();  // 30 x 32, lit red
QPixmap DarkLampPicture(); // 30 x 32, dark
QPixmap FlagPicture();     // 20 x 20, small red flag
// 32 x 32, the lit lamp on its grey, for the desktop entry; needs no application object.
QImage LitLampIcon();

} // namespace kv
