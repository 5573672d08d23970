#pragma once

#include <string>

namespace kv {

// The platform device behind "COM1" to "COM4" (n = 1..4). On Windows the name itself.
// Elsewhere KV3370_COM<n> names the device (a /dev/serial/by-id name keeps its adapter over
// a replug); without it COMn is the n-th serial port present, counted by by-id name, then by
// device path, named by its by-id name where it has one, and /dev/ttyS<n-1> when fewer are
// present.
std::string PortDeviceName(int n);
// The device behind COMn for its tooltip: the kernel's name and every stable name, one a line.
std::string PortDescription(int n);

} // namespace kv
