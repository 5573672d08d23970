// Opening a port: by which path, who else holds it, and why it would not open.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QByteArray>
#include <QTemporaryDir>

#include "link/port_names.h"
#include "link/qt_serial_device.h"
#include "link/wire_observer.h"
#include "tests/fixtures.h"

using namespace kv;
using namespace kv::test;
namespace fs = std::filesystem;

namespace {

// The current directory moved for a scope, then put back.
class InDirectory {
public:
    explicit InDirectory(const fs::path& dir) : was_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(was_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    fs::path was_;
};

// A pseudo-terminal whose tool end the tests open; the peer end stays unused.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string name;
    Pty()
    {
        char buf[256] = {};
        if (openpty(&master, &slave, buf, nullptr, nullptr) == 0)
            name = buf;
    }
    ~Pty()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
};

// The open events of the process-wide observers while it lives.
class OpenRecord {
public:
    OpenRecord()
        : handle_(AddWireObserver([this](const WireEvent& e) {
              if (e.kind == WireEvent::Kind::Open)
                  events.push_back(e);
          }))
    {
    }
    ~OpenRecord() { RemoveWireObserver(handle_); }
    std::vector<WireEvent> events;

private:
    int handle_;
};

} // namespace

TEST(OpenPath, RelativeNamesFromTheCurrentDirectoryLinksFollowed)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path dir = fs::canonical(tmp.path().toStdString());
    fs::create_directories(dir / "run");
    std::ofstream(dir / "run/com1").put('\0');
    fs::create_directories(dir / "by-id");
    fs::create_symlink("../run/com1", dir / "by-id/usb-adapter");
    const InDirectory here(dir);
    const struct {
        std::string given, opened;
    } rows[] = {
        {"run/com1", (dir / "run/com1").string()},
        {"./run/com1", (dir / "run/com1").string()},
        {"by-id/usb-adapter", (dir / "run/com1").string()},
        {(dir / "by-id/usb-adapter").string(), (dir / "run/com1").string()},
        // Missing: the path that was tried, still relative to here.
        {"run/com2", (dir / "run/com2").string()},
        {"run/../run/com2", (dir / "run/com2").string()},
        // A bare name is a device, as Qt takes it.
        {"kv3370-no-such-tty", "/dev/kv3370-no-such-tty"},
        {"/dev/kv3370-no-such-tty", "/dev/kv3370-no-such-tty"},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(OpenPath(r.given), r.opened) << r.given;
}

TEST(OpenPath, ARelativeDeviceIsOpenedWhereItIsAndTheOpenSaysWhere)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path dir = fs::canonical(tmp.path().toStdString());
    fs::create_directories(dir / "run");
    fs::create_symlink(pty.name, dir / "run/com1");
    const InDirectory here(dir);
    const EnvVar com1("KV3370_COM1", "run/com1");
    const EnvVar com2("KV3370_COM2", "run/com2");
    SetDeviceFactory(nullptr);
    OpenRecord record;
    EXPECT_TRUE(OpenPort(1, 6, 1, 1));
    EXPECT_TRUE(ClosePort());
    EXPECT_FALSE(OpenPort(2, 6, 1, 1));
    EXPECT_EQ(LastLinkResult().openError, OpenError::Missing);
    ASSERT_EQ(record.events.size(), 2u);
    EXPECT_EQ(record.events[0].device, "run/com1");
    EXPECT_EQ(record.events[0].opened, pty.name);
    EXPECT_EQ(record.events[1].device, "run/com2");
    EXPECT_EQ(record.events[1].opened, (dir / "run/com2").string());
}

// Two programs, one given the by-id link and the other the kernel's name, meet the same lock,
// root or not (root passes the terminal's own exclusive flag).
TEST(OpenPath, TwoNamesOfOneDeviceMeetTheSameLock)
{
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const std::string byId = tmp.filePath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").toStdString();
    fs::create_symlink(pty.name, byId);
    SetDeviceFactory(nullptr);
    const struct {
        std::string first, second;
    } orders[] = {{byId, pty.name}, {pty.name, byId}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.first + " then " + o.second);
        const EnvVar com1("KV3370_COM1", QByteArray::fromStdString(o.first));
        const EnvVar com2("KV3370_COM2", QByteArray::fromStdString(o.second));
        SerialLink first;
        SerialLink second;
        ASSERT_TRUE(first.Open(1, 6, 1, 1));
        EXPECT_FALSE(second.Open(2, 6, 1, 1));
        EXPECT_EQ(second.LastResult().openError, OpenError::Busy) << second.LastResult().systemError;
        first.Close();
        EXPECT_TRUE(second.Open(2, 6, 1, 1)); // let go, it opens
        second.Close();
    }
}
