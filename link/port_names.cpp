#include "link/port_names.h"

#include <filesystem>
#include <system_error>

#include <QSerialPortInfo>
#include <QtGlobal>

#include "link/port_discovery.h"

namespace kv {

std::string PortDeviceName(int n)
{
#ifdef Q_OS_WIN
    return "COM" + std::to_string(n);
#else
    const QByteArray fromEnv = qgetenv(("KV3370_COM" + std::to_string(n)).c_str());
    if (!fromEnv.isEmpty())
        return fromEnv.toStdString();
    std::vector<std::string> present;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        present.push_back(info.systemLocation().toStdString());
    present = StablePortOrder(std::move(present));
    if (n >= 1 && n <= static_cast<int>(present.size())) {
        // Its by-id name, where udev gives one, still finds the adapter after a replug.
        const std::vector<std::string> stable = StableNames(present.at(n - 1));
        return stable.empty() ? present.at(n - 1) : stable.front();
    }
    return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

std::string PortDescription(int n)
{
    const std::string device = PortDeviceName(n);
#ifndef Q_OS_WIN
    std::string text = device;
    const std::vector<std::string> stable = StableNames(device);
    std::error_code ec;
    // The kernel's name first, then the names that survive a replug.
    const std::string real = std::filesystem::canonical(device, ec).string();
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

} // namespace kv
