#pragma once

#include <QPixmap>

namespace kv {

QPixmap LitLampPicture();  // 30 x 32, lit red
QPixmap DarkLampPicture(); // 30 x 32, dark
QPixmap FlagPicture();     // 20 x 20, small red flag

} // namespace kv
