#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv {

// The names udev gives a serial device that survive a replug: the links under
// <serialDir>/by-id and <serialDir>/by-path that point at it, by-id first, each sorted.
std::vector<std::string> StableNames(const std::string& device, const std::string& serialDir = "/dev/serial");

// The devices present in an order that does not change when an adapter comes back as
// another ttyUSBn: those with a by-id name by that name, then the others by device path.
std::vector<std::string> StablePortOrder(std::vector<std::string> devices,
                                         const std::string& serialDir = "/dev/serial");

// A USB serial adapter's latency timer in ms, read from
// <sysfsRoot>/bus/usb-serial/devices/<tty>/latency_timer; none for other devices.
std::optional<int> UsbLatencyTimerMs(const std::string& device, const std::string& sysfsRoot = "/sys");

// The one-line notice for a latency timer that holds replies back, or empty when it does not.
std::string UsbLatencyNotice(const std::string& device, const std::string& sysfsRoot = "/sys");

} // namespace kv
