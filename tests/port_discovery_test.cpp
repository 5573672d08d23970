/*
 * Checks how serial ports are named, ordered and judged for latency, without real hardware. A fake
 * device tree of plain files and symlinks in a temporary directory stands in for /dev, and another
 * directory for sysfs; both roots are passed to the functions under test, so the machine's own
 * ports play no part there. The last test instead feeds a port list from a fixed enumerator and
 * refreshes it from several threads.
 */
#include "link/port_discovery.h"
#include "link/port_names.h"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kv;
namespace fs = std::filesystem;

namespace {

// A stand-in for /dev: device nodes as plain files, udev's links beside them.
struct FakeDev {
    // The order of these members matters: root is built from dir and serial from root. The tree is
    // deleted along with dir, so paths handed out are good only while the FakeDev lives.
    QTemporaryDir dir;
    fs::path root{dir.path().toStdString()};
    fs::path serial = root / "serial";

    FakeDev()
    {
        fs::create_directories(serial / "by-id");
        fs::create_directories(serial / "by-path");
    }
    std::string device(const std::string& name)
    {
        std::ofstream(root / name).put('\0');
        return (root / name).string();
    }
    std::string link(const std::string& kind, const std::string& name, const std::string& target)
    {
        const fs::path at = serial / kind / name;
        // Creating a symlink fails where the name already exists, so the old link goes first. This
        // removes the link and not its target, which lets a second call with the same name stand
        // for a replug.
        fs::remove(at);
        fs::create_symlink(target, at);
        return at.string();
    }
};

} // namespace

TEST(PortDiscovery, StableNamesOfADeviceByIdThenByPath)
{
    FakeDev dev;
    const std::string usb0 = dev.device("ttyUSB0");
    const std::string usb1 = dev.device("ttyUSB1");
    const std::string id = dev.link("by-id", "usb-FTDI_FT232R_A1-if00-port0", usb0);
    const std::string path = dev.link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", usb0);
    dev.link("by-id", "usb-Prolific_B2-if00-port0", usb1);

    EXPECT_EQ(StableNames(usb0, dev.serial.string()), (std::vector<std::string>{id, path}));
    // Asked by a stable name, the same device.
    EXPECT_EQ(StableNames(id, dev.serial.string()), (std::vector<std::string>{id, path}));
    EXPECT_TRUE(StableNames(dev.device("ttyS0"), dev.serial.string()).empty());
    // A links directory that does not exist gives an empty list, the same as a device without
    // links.
    EXPECT_TRUE(StableNames(usb0, (dev.root / "missing").string()).empty());
}

TEST(PortDiscovery, OrderSurvivesAReplugAsAnotherTty)
{
    FakeDev dev;
    const std::string s0 = dev.device("ttyS0");
    const std::string usb0 = dev.device("ttyUSB0");
    const std::string usb1 = dev.device("ttyUSB1");
    const std::string usb2 = dev.device("ttyUSB2");
    // Adapter A came up as ttyUSB1, adapter B as ttyUSB0: by name A is first.
    dev.link("by-id", "usb-A", usb1);
    dev.link("by-id", "usb-B", usb0);
    const std::vector<std::string> before = StablePortOrder({s0, usb0, usb1}, dev.serial.string());
    // The link names decide, not the tty numbers: usb-A points at ttyUSB1, so that comes before
    // ttyUSB0. ttyS0 has no link and goes last, though it was passed first.
    EXPECT_EQ(before, (std::vector<std::string>{usb1, usb0, s0}));

    // A is pulled and comes back as ttyUSB2: it is still counted first.
    dev.link("by-id", "usb-A", usb2);
    const std::vector<std::string> after = StablePortOrder({usb0, s0, usb2}, dev.serial.string());
    EXPECT_EQ(after, (std::vector<std::string>{usb2, usb0, s0}));
}

TEST(PortDiscovery, LatencyNoticeFromSysfs)
{
    FakeDev dev;
    QTemporaryDir sys;
    const fs::path sysRoot = sys.path().toStdString();
    auto timer = [&](const std::string& tty, const std::string& value) {
        const fs::path d = sysRoot / "bus/usb-serial/devices" / tty;
        fs::create_directories(d);
        std::ofstream(d / "latency_timer") << value;
    };
    timer("ttyUSB0", "16\n");
    timer("ttyUSB1", "1\n");
    const struct {
        std::string device;
        std::optional<int> ms;
        bool notice;
    } cases[] = {
        {dev.device("ttyUSB0"), 16, true},
        {dev.link("by-id", "usb-FTDI-port0", (dev.root / "ttyUSB0").string()), 16, true},
        {dev.device("ttyUSB1"), 1, false},
        {dev.device("ttyS0"), std::nullopt, false}, // not a USB device
    };
    for (const auto& c : cases) {
        // The sysfs directory is named after the tty, so the by-id case finds its 16 only if the
        // link is followed to ttyUSB0.
        EXPECT_EQ(UsbLatencyTimerMs(c.device, sysRoot.string()), c.ms) << c.device;
        const std::string notice = UsbLatencyNotice(c.device, sysRoot.string());
        EXPECT_EQ(!notice.empty(), c.notice) << c.device;
        if (c.notice) {
            EXPECT_NE(notice.find("16 ms"), std::string::npos) << notice;
            EXPECT_NE(notice.find("latency_timer"), std::string::npos) << notice;
        }
    }
}

// Several positions' links search at once, each taking the port list again on its own thread.
TEST(PortList, TakenAgainFromSeveralThreadsAtOnce)
{
    kv::PortList list;
    list.SetEnumerator([] { return std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0"}; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list] {
            for (int i = 0; i < 2000; ++i) {
                list.Refresh();
                // The enumerator gives ttyUSB1 first, yet it must be number 2 on every pass, even
                // while other threads are refreshing the same list.
                EXPECT_EQ(list.DeviceName(2), "/dev/ttyUSB1");
            }
        });
    for (std::thread& t : threads)
        t.join();
}
