#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv {

// The system locations of the serial ports present (Qt SerialPort's list by default).
using PortEnumerator = std::function<std::vector<std::string>()>;

// The serial ports present as one enumeration saw them. Enumerating costs a scan of the
// system's devices, so the list is taken once when first needed and again only when asked
// (Refresh); COMn's device and its tooltip both come from it.
class PortList {
public:
    // An empty enumerator restores Qt SerialPort's; the list is taken again when next needed.
    void SetEnumerator(PortEnumerator enumerate);
    void Refresh();
    // Refresh, unless KV3370_COM<n> names COMn's device and the list is not needed for it.
    void RefreshFor(int n);

    // The platform device behind "COM1" to "COM4" (n = 1..4). On Windows the name itself.
    // Elsewhere KV3370_COM<n> names the device (a /dev/serial/by-id name keeps its adapter
    // over a replug); without it COMn is the n-th serial port present, counted by by-id name,
    // then by device path, named by its by-id name where it has one, and /dev/ttyS<n-1> when
    // fewer are present.
    std::string DeviceName(int n);
    // The device behind COMn for its tooltip: the kernel's name and every stable name, one a line.
    std::string Description(int n);

private:
    std::vector<std::string> present();

    // Several positions' links search at once, each on its own thread.
    std::mutex mutex_;
    PortEnumerator enumerate_;
    std::optional<std::vector<std::string>> present_; // in the stable order
};

// The path a device name is opened by. A name with a slash is a path, a relative one taken from
// the current directory; a bare name is a device in /dev. Symbolic links are followed (a by-id
// name opens its ttyUSBn), so that every program meets the same port lock whatever name it was
// given; a path that does not exist stays as it was made. On Windows the name itself.
std::string OpenPath(const std::string& name);

// The process-wide list, which the link's opens and the port box use.
PortList& Ports();
void SetPortEnumerator(PortEnumerator enumerate);
std::string PortDeviceName(int n);
std::string PortDescription(int n);

} // namespace kv
