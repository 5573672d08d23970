#include "link/port_names.h"

#include <QSerialPortInfo>
#include <QStringList>
#include <QtGlobal>

namespace kv {

std::string PortDeviceName(int n)
{
#ifdef Q_OS_WIN
    return "COM" + std::to_string(n);
#else
    const QByteArray fromEnv = qgetenv(("KV3370_COM" + std::to_string(n)).c_str());
    if (!fromEnv.isEmpty())
        return fromEnv.toStdString();
    QStringList present;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        present << info.systemLocation();
    present.sort();
    if (n >= 1 && n <= present.size())
        return present.at(n - 1).toStdString();
    return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

} // namespace kv
