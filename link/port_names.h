#pragma once

#include <string>

namespace kv {

// The platform device behind "COM1" to "COM4" (n = 1..4). On Windows the name itself.
// Elsewhere KV3370_COM<n> names the device; without it COMn is the n-th serial port
// present, in the order of the device paths, and /dev/ttyS<n-1> when fewer are present.
std::string PortDeviceName(int n);

} // namespace kv
