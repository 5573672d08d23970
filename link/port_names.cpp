/*
 * Turns COM numbers into device paths, and device names into the path to open. Off Windows an
 * environment variable wins; otherwise the number indexes a cached, ordered list of the ports
 * present, filled on first need and replaced by a refresh. The mutex guards the list and the
 * enumerator, while link lookups and path resolution run outside it. The free functions at the end
 * forward to one shared list.
 */
#include "link/port_names.h"

#include <filesystem>
#include <system_error>

#include <QSerialPortInfo>
#include <QtGlobal>

#include "link/port_discovery.h"

namespace kv {

namespace {

std::string FromEnvironment(int n)
{
    // An unset variable and an empty one both read as empty, so either falls back to the list.
    return qgetenv(("KV3370_COM" + std::to_string(n)).c_str()).toStdString();
}

std::vector<std::string> QtPorts()
{
    std::vector<std::string> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.push_back(info.systemLocation().toStdString());
    return ports;
}

} // namespace

void PortList::SetEnumerator(PortEnumerator enumerate)
{
    const std::lock_guard lock(mutex_);
    enumerate_ = std::move(enumerate);
    present_.reset();
}

void PortList::Refresh()
{
    // The enumerator runs with the mutex held, so it must not call back into this list.
    const std::lock_guard lock(mutex_);
    present_ = StablePortOrder(enumerate_ ? enumerate_() : QtPorts());
}

void PortList::RefreshFor(int n)
{
#ifndef Q_OS_WIN
    if (FromEnvironment(n).empty())
        Refresh();
#else
    (void)n;
#endif
}

std::vector<std::string> PortList::present()
{
    const std::lock_guard lock(mutex_);
    // Enumerates here instead of through Refresh, which would lock the same non-recursive mutex
    // again.
    if (!present_)
        present_ = StablePortOrder(enumerate_ ? enumerate_() : QtPorts());
    return *present_;
}

std::string PortList::DeviceName(int n)
{
#ifdef Q_OS_WIN
    return "COM" + std::to_string(n);
#else
    const std::string fromEnv = FromEnvironment(n);
    if (!fromEnv.empty())
        return fromEnv;
    // A copy taken under the lock: a refresh on another thread cannot change it between the size
    // check and the indexing.
    const std::vector<std::string> ports = present();
    if (n >= 1 && n <= static_cast<int>(ports.size())) {
        // Its by-id name, where udev gives one, still finds the adapter after a replug.
        const std::vector<std::string> stable = StableNames(ports.at(n - 1));
        return stable.empty() ? ports.at(n - 1) : stable.front();
    }
    // With two ports present, n = 3 gives /dev/ttyS2.
    return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

std::string PortList::Description(int n)
{
    const std::string device = DeviceName(n);
#ifndef Q_OS_WIN
    std::string text = device;
    const std::vector<std::string> stable = StableNames(device);
    std::error_code ec;
    // The kernel's name first, then the names that survive a replug.
    const std::string real = std::filesystem::canonical(device, ec).string();
    // When the device cannot be resolved, its name stands alone on the first line.
    if (!ec && real != device)
        text = real + "\n" + device;
    for (const std::string& name : stable) {
        if (name != device)
            text += "\n" + name;
    }
    return text;
#else
    return device;
#endif
}

std::string OpenPath(const std::string& name)
{
#ifdef Q_OS_WIN
    return name;
#else
    namespace fs = std::filesystem;
    // An empty name would otherwise turn into the /dev directory itself.
    if (name.empty())
        return name;
    // Qt would put /dev/ ahead of any name that does not start with / or ./, relative paths
    // included: made absolute here, it opens what was given.
    fs::path path = name.find('/') == std::string::npos ? fs::path("/dev") / name : fs::path(name);
    std::error_code ec;
    if (path.is_relative()) {
        fs::path absolute = fs::absolute(path, ec);
        if (ec)
            return name;
        path = std::move(absolute);
    }
    const fs::path real = fs::canonical(path, ec);
    // canonical fails for a path that does not exist: an absent ttyUSB9 still comes back as
    // /dev/ttyUSB9.
    return ec ? path.lexically_normal().string() : real.string();
#endif
}

PortList& Ports()
{
    // Built on first use; the language makes that initialisation happen once even when several
    // threads arrive together.
    static PortList ports;
    return ports;
}

void SetPortEnumerator(PortEnumerator enumerate)
{
    Ports().SetEnumerator(std::move(enumerate));
}

std::string PortDeviceName(int n)
{
    return Ports().DeviceName(n);
}

std::string PortDescription(int n)
{
    return Ports().Description(n);
}

} // namespace kv
