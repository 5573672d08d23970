#pragma once

#include <optional>
#include <string>

namespace kv {

// Who may read and write a device, and whether this process is among them, as the system
// says when an open is refused.
struct DeviceAccess {
    std::string owner; // the user's name, or its number where it has none
    std::string group;
    unsigned mode = 0; // the permission bits
    bool isOwner = false;
    bool inGroup = false; // the device's group is the effective group or a supplementary one
};

// The access of the device at `path` for the effective user and groups; none when it cannot be
// told (the path cannot be reached).
std::optional<DeviceAccess> AccessOf(const std::string& path);

// rwxrwxrwx as ls shows the permission bits.
std::string ModeText(unsigned mode);

} // namespace kv
