/*
 * Finds lasting names for serial devices by searching the udev link directories, and reads a USB
 * adapter's latency timer from sysfs. Names are compared by the real path behind them, so a device
 * may be given by its kernel name or by a link. Nothing is cached: each call reads the file system
 * again, and entries that cannot be read give empty results instead of exceptions.
 */
#include "link/port_discovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kv {

namespace fs = std::filesystem;

namespace {

// The device a name stands for, links followed; the name itself when it cannot be resolved.
fs::path Resolved(const std::string& name)
{
    std::error_code ec;
    fs::path real = fs::canonical(name, ec);
    return ec ? fs::path(name) : real;
}

std::vector<std::string> LinksTo(const fs::path& target, const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // A directory that does not exist sets ec, so the loop never starts and the list stays empty.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_symlink(ec) && Resolved(it->path().string()) == target)
            names.push_back(it->path().string());
    }
    // Directory order is unspecified; sorting makes the first name, which callers pick, the same
    // on every call.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::vector<std::string> StableNames(const std::string& device, const std::string& serialDir)
{
    const fs::path target = Resolved(device);
    std::vector<std::string> names = LinksTo(target, fs::path(serialDir) / "by-id");
    const std::vector<std::string> byPath = LinksTo(target, fs::path(serialDir) / "by-path");
    names.insert(names.end(), byPath.begin(), byPath.end());
    return names;
}

std::vector<std::string> StablePortOrder(std::vector<std::string> devices, const std::string& serialDir)
{
    struct Keyed {
        bool hasId;
        std::string key;
        std::string device;
    };
    std::vector<Keyed> keyed;
    for (std::string& device : devices) {
        const std::vector<std::string> ids = LinksTo(Resolved(device), fs::path(serialDir) / "by-id");
        // Braced initialisers run left to right, so the key is copied before the device string is
        // moved from.
        keyed.push_back(ids.empty() ? Keyed{false, device, std::move(device)} : Keyed{true, ids.front(), device});
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Plain text order: without by-id names, ttyUSB10 comes before ttyUSB2.
        return a.hasId != b.hasId ? a.hasId : a.key < b.key;
    });
    std::vector<std::string> ordered;
    for (Keyed& k : keyed)
        ordered.push_back(std::move(k.device));
    return ordered;
}

std::optional<int> UsbLatencyTimerMs(const std::string& device, const std::string& sysfsRoot)
{
    // The sysfs directory goes by the kernel's name, so a by-id link must be followed first.
    const std::string tty = Resolved(device).filename().string();
    if (tty.empty())
        return std::nullopt;
    std::ifstream in(fs::path(sysfsRoot) / "bus/usb-serial/devices" / tty / "latency_timer");
    int ms = 0;
    // A file that is missing and one that holds no number both end here.
    if (!(in >> ms))
        return std::nullopt;
    return ms;
}

std::string UsbLatencyNotice(const std::string& device, const std::string& sysfsRoot)
{
    const std::optional<int> ms = UsbLatencyTimerMs(device, sysfsRoot);
    if (!ms || *ms <= 1)
        return {};
    const std::string tty = Resolved(device).filename().string();
    return device + ": USB latency timer " + std::to_string(*ms) +
           " ms holds back the end of every reply; set it to 1 ms with a udev rule (see the README: "
           "ATTR{latency_timer}=\"1\") or: echo 1 > /sys/bus/usb-serial/devices/" + tty + "/latency_timer";
}

} // namespace kv
