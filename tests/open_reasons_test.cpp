// Opening a port: by which path, who else holds it, and why it would not open.

#include <gtest/gtest.h>

#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include "link/port_names.h"
#include "link/qt_serial_device.h"
#include "link/wire_observer.h"
#include "tests/as_user.h"
#include "tests/fixtures.h"
#include "tests/sim_process.h"
#include "tests/pty_pair.h"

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

namespace {

// The requests and replies of the process-wide link while it lives.
class TransactionRecord {
public:
    TransactionRecord()
        : handle_(AddWireObserver([this](const WireEvent& e) {
              if (e.kind == WireEvent::Kind::Request || e.kind == WireEvent::Kind::Reply)
                  events.push_back(e);
          }))
    {
    }
    ~TransactionRecord() { RemoveWireObserver(handle_); }
    std::vector<WireEvent> events;

private:
    int handle_;
};

} // namespace

// Unplugged in the middle of a transaction, or while the port waited: the transaction says
// the port is gone in the system's words, and every later one sends nothing and says the same,
// until the port is opened again.
TEST(VanishedPort, SaysSoAndSendsNothingUntilReopened)
{
    SetDeviceFactory(nullptr);
    for (const bool whileWaiting : {false, true}) {
        SCOPED_TRACE(whileWaiting ? "gone while the port waited" : "gone during a request");
        SimProcess sim({"--vanish-after", "1"});
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(OpenPort(1, 6, 1, 1));
        uint16_t v = 0;
        ASSERT_TRUE(ReadParameter(1, 45, v));
        TransactionRecord record;
        if (whileWaiting) {
            sim.stop();
            QElapsedTimer t;
            t.start();
            while (!PortState.handle->gone() && t.elapsed() < 3000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        } else {
            EXPECT_FALSE(ReadParameter(1, 45, v)); // the simulator goes with this request
            ASSERT_EQ(record.events.size(), 2u);
            EXPECT_EQ(record.events[0].kind, WireEvent::Kind::Request);
            record.events.clear();
        }
        ASSERT_TRUE(PortState.handle->gone());
        const LinkResult gone = LastLinkResult();
        if (!whileWaiting) {
            EXPECT_EQ(gone.outcome, LinkOutcome::PortGone);
        }
        RegisterBlock words{};
        int count = 0;
        EXPECT_FALSE(ReadRegisters(1, 0, 29, words, count));
        EXPECT_EQ(LastLinkResult().outcome, LinkOutcome::PortGone);
        EXPECT_FALSE(LastLinkResult().systemError.empty());
        ASSERT_EQ(record.events.size(), 1u); // the reply's row alone: no request went out
        EXPECT_EQ(record.events[0].kind, WireEvent::Kind::Reply);
        EXPECT_EQ(record.events[0].result.outcome, LinkOutcome::PortGone);
        EXPECT_TRUE(ClosePort());
        sim.restart();
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(OpenPort(1, 6, 1, 1));
        EXPECT_TRUE(ReadParameter(1, 45, v)); // back after the replug and the reopening
        EXPECT_TRUE(ClosePort());
    }
}

// A terminal of root's, group dialout, opened by an unprivileged user: as root (as CI runs)
// the test becomes nobody for the open, in dialout or not. Refused, the open says who may
// open the device and whether the user is among them.
TEST(OpenRefused, SaysWhoMayOpenTheDeviceAndWhetherTheUserIsAmongThem)
{
    SetDeviceFactory(nullptr);
    if (geteuid() != 0) {
        // Another user's device needs root to make: the user's own, closed to all.
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        ASSERT_EQ(::fchmod(pty.slave, 0), 0);
        const EnvVar com2("KV3370_COM2", QByteArray::fromStdString(pty.name));
        EXPECT_FALSE(OpenPort(2, 6, 1, 1));
        EXPECT_EQ(LastLinkResult().openError, OpenError::Permission) << LastLinkResult().systemError;
        ASSERT_TRUE(LastLinkResult().access.has_value());
        EXPECT_TRUE(LastLinkResult().access->isOwner);
        return;
    }
    const gid_t dialout = GroupId("dialout", 20);
    const struct {
        const char* what;
        mode_t mode;
        bool inDialout;
        bool opens;
    } rows[] = {
        {"the group may, the user is not in it", 0660, false, false},
        {"the group may, the user is in it", 0660, true, true},
        {"only the owner may, the user is in the group", 0600, true, false},
        {"only the owner may, the user is not in the group", 0600, false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Pty pty;
        ASSERT_FALSE(pty.name.empty());
        ASSERT_EQ(::fchown(pty.slave, 0, dialout), 0);
        ASSERT_EQ(::fchmod(pty.slave, r.mode), 0);
        const EnvVar com2("KV3370_COM2", QByteArray::fromStdString(pty.name));
        LinkResult result;
        bool opened = false;
        {
            const AsUser user(r.inDialout ? std::vector<gid_t>{dialout} : std::vector<gid_t>{});
            ASSERT_TRUE(user.ok());
            opened = OpenPort(2, 6, 1, 1);
            result = LastLinkResult();
            ClosePort();
        }
        ASSERT_EQ(geteuid(), 0u);
        EXPECT_EQ(opened, r.opens) << result.systemError;
        if (r.opens)
            continue;
        EXPECT_EQ(result.openError, OpenError::Permission) << result.systemError;
        ASSERT_TRUE(result.access.has_value());
        EXPECT_EQ(result.access->owner, "root");
        EXPECT_EQ(result.access->group, ::getgrgid(dialout) ? ::getgrgid(dialout)->gr_name : std::to_string(dialout));
        EXPECT_EQ(result.access->mode, static_cast<unsigned>(r.mode));
        EXPECT_FALSE(result.access->isOwner);
        EXPECT_EQ(result.access->inGroup, r.inDialout);
    }
}

TEST(OpenRefused, APortHeldElsewhereIsBusyNotForbidden)
{
    // The user may open it, another program holds it: the lock's refusal is no lack of permission.
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    SetDeviceFactory(nullptr);
    const EnvVar com1("KV3370_COM1", QByteArray::fromStdString(pty.name));
    QtSerialDevice other;
    ASSERT_TRUE(other.open(pty.name));
    const gid_t dialout = GroupId("dialout", 20);
    if (geteuid() == 0) {
        ASSERT_EQ(::fchown(pty.slave, 0, dialout), 0);
        ASSERT_EQ(::fchmod(pty.slave, 0660), 0);
    }
    const AsUser user({dialout}); // as root: nobody, in dialout
    EXPECT_FALSE(OpenPort(1, 6, 1, 1));
    EXPECT_EQ(LastLinkResult().openError, OpenError::Busy) << LastLinkResult().systemError;
    EXPECT_FALSE(LastLinkResult().access.has_value());
}
