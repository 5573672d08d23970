/*
 * Checks that each event on the serial line is told the same way wherever it appears: as a
 * formatted row, in the counters, the window, the copied, saved and traced text and the log. Many
 * tests feed on one table of hand-made events, each with the line it must give, so the numbers
 * they expect follow from that table. Later fixtures attach a monitor to the process-wide link and
 * compare its rows with what an in-process transducer or a real failing open produced. The last
 * tests go through the command line, up to starting the program itself.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLineEdit>
#include <QSpinBox>
#include <QScrollBar>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/command_line.h"
#include "commands/commands.h"
#include "console/main.h"
#include "device/register_map.h"
#include "link/crc16.h"
#include "link/serial_link.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "monitor/wire_counters.h"
#include "monitor/wire_row.h"
#include "monitor/wire_row_model.h"
#include "monitor/wire_trace.h"
#include "formlib/palette.h"
#include "tests/fixtures.h"
#include "tests/monitor_attach.h"
#include "tests/accessibility_tree.h"
#include "tests/as_user.h"
#include "tests/themes.h"

namespace kv::monitor {
namespace {

using std::chrono::microseconds;

// fromHex skips characters that are not hex digits, so the blanks inside some of the frames below
// do no harm.
std::vector<uint8_t> Bytes(const char* hex)
{
    const QByteArray b = QByteArray::fromHex(QByteArray(hex));
    return {b.begin(), b.end()};
}

// 12:34:56.789 on 25 December 2026, local time, plus `ms`.
std::chrono::system_clock::time_point At(int ms)
{
    // Built from local time because the rows print local time: the expected texts then hold in
    // whatever zone the test runs. At(612) is 12:34:57.401, as 789 + 612 carries into the next
    // second.
    const QDateTime t(QDate(2026, 12, 25), QTime(12, 34, 56, 789));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch() + ms));
}

const LineSettings Line9600{9600, Parity::None, 1};

// An open that worked has the outcome Answered, like a good reply, so whatever counts replies has
// to look at the kind too: SearchOpen in the table must not add to the answers.
WireEvent Open(int ms, LineSettings line, LinkOutcome outcome = LinkOutcome::Answered,
               OpenError why = OpenError::None, std::string system = {})
{
    WireEvent e;
    e.kind = WireEvent::Kind::Open;
    e.when = At(ms);
    e.port = 1;
    e.device = "/dev/ttyS0";
    e.line = line;
    e.result.outcome = outcome;
    e.result.openError = why;
    e.result.systemError = std::move(system);
    return e;
}

// The register and the data are given twice, as fields and inside the frame, and nothing here
// compares them. The row's words come from the fields, its bytes column from the frame: register
// 45 with data 1 goes with 002d 0001 in the hex.
WireEvent Request(int ms, uint8_t station, uint8_t function, uint16_t reg, uint16_t data, const char* hex,
                  LineSettings line = Line9600)
{
    WireEvent e;
    e.kind = WireEvent::Kind::Request;
    e.when = At(ms);
    e.port = 1;
    e.device = "/dev/ttyS0";
    e.line = line;
    e.station = station;
    e.function = function;
    e.reg = reg;
    e.data = data;
    e.bytes = Bytes(hex);
    return e;
}

// The reply to `request`; times in microseconds from the request's last bit, -1 for none.
WireEvent Reply(const WireEvent& request, int ms, const char* hex, LinkOutcome outcome, int64_t first = -1,
                int64_t complete = -1, uint8_t code = 0)
{
    // Starts as a copy so that the port, line setting, station and register carry over: a reply
    // row names the request it belongs to, even when not one byte came.
    WireEvent e = request;
    e.kind = WireEvent::Kind::Reply;
    e.when = At(ms);
    e.bytes = Bytes(hex);
    e.result.outcome = outcome;
    e.result.exceptionCode = code;
    // For -1 the field stays unset instead of taking a negative time, and the row then shows no
    // response time, as in the Silence case.
    if (first >= 0)
        e.firstByte = microseconds(first);
    if (complete >= 0)
        e.complete = microseconds(complete);
    return e;
}

// Station 1, function 3 and a byte count of 0x3a = 58, that is 29 words of zero, then the two CRC
// bytes: 63 bytes in all.
const char* const ReadoutReply =
    "01033a"
    "0000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000"
    "45f3";

// One event, the line it must give, and a name by which the filter test and the failure messages
// speak of it.
struct RowCase {
    const char* name;
    WireEvent event;
    const char* line;
};

// Built anew on each call, so a test may change its copy. Tests pick rows by position (0 is the
// readout request, 1 its reply, 5 a time-out) and also count them, so a new row goes behind those
// and changes the expected counters and filter results.
std::vector<RowCase> RowCases()
{
    const WireEvent readout = Request(0, 1, FnReadRegisters, 0, 29, "01030000001d85c3");
    const WireEvent probe = Request(0, 0, FnReadParameter, 7, 1, "00320007000149de");
    const WireEvent address = Request(0, 1, FnReadParameter, 45, 1, "0132002d000169c7");
    const WireEvent beyond = Request(0, 1, FnReadRaw, 15, 1, "0130000f0001b00d");
    const WireEvent none = Request(0, 1, FnReadRegisters, 0, 0, "01030000000045ca");
    WireEvent drained = Reply(address, 9, "0132002d000169c7", LinkOutcome::Answered, 1200, 8400);
    // The reply itself is good: the three drained bytes are added to the text of the outcome and
    // do not make the row a fault.
    drained.result.drained = Bytes("ff0102");
    // One mismatched echo is told by two events: this failed reply, which has no bytes of its own,
    // and the Echo event below, which shows them. The counters take the reply and pass over the
    // echo, so the mismatch counts once.
    WireEvent echo = Reply(address, 5, "", LinkOutcome::EchoMismatch);
    echo.result.echo = Bytes("0132002d00016900");
    WireEvent echoed = address;
    echoed.kind = WireEvent::Kind::Echo;
    echoed.when = At(8);
    WireEvent echoDiffers = echoed;
    echoDiffers.bytes = Bytes("0132002d00016900");
    echoDiffers.result.outcome = LinkOutcome::EchoMismatch;
    WireEvent late = Reply(address, 656, "0132002d000169c7", LinkOutcome::Answered);
    late.kind = WireEvent::Kind::Purged;
    late.lateReply = true;
    WireEvent noise = late;
    // Without lateReply the bytes belong to no request: the row leaves out the station and the
    // request, although this copy still carries them in its fields.
    noise.lateReply = false;
    noise.bytes = Bytes("ff");
    WireEvent split = Reply(address, 356, "0132002d000169c7", LinkOutcome::Answered, 1100, 159300);
    // 150 ms of silence inside the frame. At 9600 bit/s and ten bits a character, 1.5 characters
    // last about 1.6 ms, so the row is a fault although the outcome stays Answered and the bytes
    // are right.
    split.result.gap = microseconds(150000);
    const LineSettings odd1200{1200, Parity::Odd, 1};
    const LineSettings even19200{19200, Parity::Even, 1};
    WireEvent forbidden = Open(0, Line9600, LinkOutcome::OpenFailed, OpenError::Permission, "Permission denied");
    // Owner, group and mode of the device, then whether the user owns it and whether the user is
    // in its group.
    forbidden.result.access = DeviceAccess{"root", "dialout", 0660, false, false};
    // The CRC is printed in the order its bytes travel: a frame that ends in 38 69 is said to have
    // 0x3869, against the 0x69C7 it should have. Response times are rounded to a tenth of a
    // millisecond, so 3250 microseconds read 3.3 ms.
    return {
        {"ReadoutRequest", readout,
         "2026-12-25 12:34:56.789  发送  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0–28  01 03 00 00 00 1D 85 C3"},
        {"ReadoutReply", Reply(readout, 612, ReadoutReply, LinkOutcome::Answered, 3250, 65400),
         "2026-12-25 12:34:57.401  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0–28  "
         "01 03 3A " // 58 zero bytes
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 45 F3  "
         "首字节 3.3 ms，完成 65.4 ms  正确"},
        {"ExceptionCode2", Reply(beyond, 356, "01b002d401", LinkOutcome::Exception, 900, 5100, 2),
         "2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读原始 15  01 B0 02 D4 01  "
         "首字节 0.9 ms，完成 5.1 ms  异常应答 0x02：非法数据地址 (Illegal Data Address)"},
        {"ExceptionCode3", Reply(none, 612, "018303 0131", LinkOutcome::Exception, 1000, 6000, 3),
         "2026-12-25 12:34:57.401  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0 起 0 个  01 83 03 01 31  "
         "首字节 1.0 ms，完成 6.0 ms  异常应答 0x03：非法数据值 (Illegal Data Value)"},
        {"BadCrc", Reply(address, 356, "0132002d00013869", LinkOutcome::BadCrc, 1100, 9300),
         "2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  01 32 00 2D 00 01 38 69  "
         "首字节 1.1 ms，完成 9.3 ms  CRC 错误：收到 0x3869，应为 0x69C7"},
        {"Silence", Reply(address, 356, "", LinkOutcome::NoReply),
         "2026-12-25 12:34:57.145  超时  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  无应答"},
        {"OtherStation", Reply(address, 356, "0232002d000229f5", LinkOutcome::OtherStation, 1000, 9000),
         "2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  02 32 00 2D 00 02 29 F5  "
         "首字节 1.0 ms，完成 9.0 ms  其他站 2 的应答"},
        {"LateBytesDrained", drained,
         "2026-12-25 12:34:56.798  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  01 32 00 2D 00 01 69 C7  "
         "首字节 1.2 ms，完成 8.4 ms  正确，值 1；丢弃迟到字节 3 个：FF 01 02"},
        {"EchoDiffers", echo,
         "2026-12-25 12:34:56.794  失败  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  "
         "回显与发送的不同"},
        {"EchoDropped", echoed,
         "2026-12-25 12:34:56.797  回显  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  "
         "01 32 00 2D 00 01 69 C7  回显，已丢弃"},
        {"EchoThatDiffers", echoDiffers,
         "2026-12-25 12:34:56.797  回显  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  "
         "01 32 00 2D 00 01 69 00  回显与发送的不同"},
        // Found on the line before the next request: the reply that came after its time-out.
        {"LateReply", late,
         "2026-12-25 12:34:57.445  丢弃  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  "
         "01 32 00 2D 00 01 69 C7  迟到的应答"},
        {"BytesBeforeTheRequest", noise,
         "2026-12-25 12:34:57.445  丢弃  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  FF  请求前线路上的字节 1 个"},
        {"ReplyCutByASilence", split,
         "2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读参数 45  "
         "01 32 00 2D 00 01 69 C7  首字节 1.1 ms，完成 159.3 ms  正确，值 1；帧内停顿 150.0 ms，超过 1.5 个字符：帧错误"},
        {"WriteParameter", Request(0, 1, FnWriteParameter, 45, 3, "0131002d0003ac06"),
         "2026-12-25 12:34:56.789  发送  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  写参数 45 = 3  01 31 00 2D 00 03 AC 06"},
        {"WriteLineSetting", Request(0, 1, FnWriteParameter, 7, 0x0503, "01310007050 38e9e"),
         "2026-12-25 12:34:56.789  发送  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  写参数 7 = 1283 (0x0503)  "
         "01 31 00 07 05 03 8E 9E"},
        {"OpenMissing",
         Open(0, Line9600, LinkOutcome::OpenFailed, OpenError::Missing, "No such file or directory"),
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  "
         "失败：没有这个设备 (No such file or directory)，查看连线与 --port / KV3370_COMn"},
        {"OpenForbidden", forbidden,
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  失败：没有权限 (Permission denied)，"
         "用户不在 dialout 组：sudo adduser $USER dialout，然后重新登录"},
        {"OpenBusy", Open(0, Line9600, LinkOutcome::OpenFailed, OpenError::Busy, "Device or resource busy"),
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  "
         "失败：串口被占用 (Device or resource busy)，另一个程序占用着这个串口"},
        // One attempt of the search: its line setting on every row.
        {"SearchOpen", Open(0, odd1200),
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  1200bps 奇校验 1位  成功"},
        {"SearchProbe", Request(1, 0, FnReadParameter, 7, 1, "00320007000149de", odd1200),
         "2026-12-25 12:34:56.790  发送  主窗口  COM1 (/dev/ttyS0)  1200bps 奇校验 1位  站 0  读参数 7  00 32 00 07 00 01 49 DE"},
        {"SearchSilent",
         Reply(Request(1, 0, FnReadParameter, 7, 1, "00320007000149de", odd1200), 1023, "", LinkOutcome::NoReply),
         "2026-12-25 12:34:57.812  超时  主窗口  COM1 (/dev/ttyS0)  1200bps 奇校验 1位  站 0  读参数 7  无应答"},
        {"SearchEvenRefused", Open(0, even19200, LinkOutcome::OpenFailed, OpenError::Settings, "Invalid argument"),
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  19200bps 偶校验 1位  失败：串口不接受这个线路设置 (Invalid argument)"},
        {"SearchFound", Reply(probe, 356, "003200070600 8bbe", LinkOutcome::Answered, 1500, 9800),
         "2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 0  读参数 7  00 32 00 07 06 00 8B BE  "
         "首字节 1.5 ms，完成 9.8 ms  正确，值 1536 (0x0600)"},
    };
}

TEST(MonitorRows, TheOpenRowNamesThePathOpenedWhereItDiffers)
{
    // The name given and the path it opened, where they differ.
    WireEvent byId = Open(0, Line9600);
    // A link by id leads to another device name; the row shows both, joined by an arrow.
    byId.device = "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
    byId.opened = "/dev/ttyUSB0";
    WireEvent relative = Open(0, Line9600, LinkOutcome::OpenFailed, OpenError::Missing, "No such file or directory");
    relative.device = "run/com1";
    // The full path is shown although the open failed, which tells where a relative name was
    // looked for.
    relative.opened = "/home/tech/run/com1";
    WireEvent same = Open(0, Line9600);
    // Equal names are printed once, as in the rows of the table, where `opened` is left empty.
    same.opened = same.device;
    const RowCase cases[] = {
        {"OpenByItsLink", byId,
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/serial/by-id/usb-FTDI_FT232R-if00-port0 → /dev/ttyUSB0)  "
         "9600bps 无校验 1位  成功"},
        {"OpenRelativeMissing", relative,
         "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (run/com1 → /home/tech/run/com1)  9600bps 无校验 1位  "
         "失败：没有这个设备 (No such file or directory)，查看连线与 --port / KV3370_COMn"},
        {"OpenByItsOwnName", same, "2026-12-25 12:34:56.789  打开串口  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  成功"},
    };
    for (const RowCase& c : cases)
        EXPECT_EQ(FormatWireRow(c.event).Line(), QString::fromUtf8(c.line)) << c.name;
}

TEST(MonitorRows, APermissionRefusalHintsTheGroupOnlyWhereJoiningItWouldHelp)
{
    // Joining the group is offered where the group may read and write and the user is neither a
    // member nor the owner. The 0060 case is the least plain: for the owner of a device the system
    // looks at the owner's bits alone, so the group's rights would not help. Without access
    // details there is no hint at all.
    const struct {
        std::optional<DeviceAccess> access;
        const char* hint;
    } rows[] = {
        {DeviceAccess{"root", "dialout", 0660, false, false}, "，用户不在 dialout 组：sudo adduser $USER dialout，然后重新登录"},
        {DeviceAccess{"root", "uucp", 0660, false, false}, "，用户不在 uucp 组：sudo adduser $USER uucp，然后重新登录"},
        {DeviceAccess{"root", "dialout", 0660, false, true}, "，设备属于用户 root、组 dialout，权限 rw-rw----"},
        {DeviceAccess{"root", "dialout", 0600, false, false}, "，设备属于用户 root、组 dialout，权限 rw-------"},
        {DeviceAccess{"tech", "tech", 0060, true, false}, "，设备属于用户 tech、组 tech，权限 ---rw----"},
        {std::nullopt, ""},
    };
    for (const auto& r : rows) {
        LinkResult result;
        result.ok = false;
        result.outcome = LinkOutcome::OpenFailed;
        result.openError = OpenError::Permission;
        result.systemError = "Permission denied";
        result.access = r.access;
        EXPECT_EQ(OpenFailureText(result), QStringLiteral("失败：没有权限 (Permission denied)") + QString::fromUtf8(r.hint));
    }
}

TEST(MonitorRows, AVanishedPortSaysSoWithTheSystemsWordsAndWhatToDo)
{
    const WireEvent readout = Request(0, 1, FnReadRegisters, 0, 29, "01030000001d85c3");
    WireEvent during = Reply(readout, 40, "", LinkOutcome::PortGone);
    during.result.systemError = "Input/output error";
    // No words from the system here: the text drops the brackets and keeps the advice.
    WireEvent after = Reply(readout, 0, "", LinkOutcome::PortGone);
    EXPECT_EQ(FormatWireRow(during).Line(),
              "2026-12-25 12:34:56.829  失败  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0–28  "
              "串口设备已断开 (Input/output error)，重新插好后请关闭串口再打开");
    EXPECT_EQ(FormatWireRow(after).Line(),
              "2026-12-25 12:34:56.789  失败  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0–28  "
              "串口设备已断开，重新插好后请关闭串口再打开");
    EXPECT_TRUE(FormatWireRow(after).fault);
}

TEST(MonitorRows, EachEventAsOneLine)
{
    for (const RowCase& c : RowCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatWireRow(c.event).Line(), QString::fromUtf8(c.line));
    }
    // A link that is not the main window's says whose it is.
    WireEvent station = RowCases()[0].event;
    // The events of the table leave `link` at its default, which the rows print as 主窗口; a name
    // given takes its place.
    station.link = "标定工作站";
    EXPECT_EQ(FormatWireRow(station).Line(),
              "2026-12-25 12:34:56.789  发送  标定工作站  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 1  读 0–28  01 03 00 00 00 1D 85 C3");
}

// The filter row's choices over the table of events: the names of the rows each lets through.
TEST(MonitorRows, FilterPicksByFaultStationKindAndText)
{
    using Kind = WireRow::Kind;
    const struct {
        const char* name;
        // The filter's fields are faults only, the station with -1 for any, the kind with Other
        // for any, and a text to find. A row has to meet all of them at once.
        RowFilter filter;
        // In the order of the table, as the rows are tried one by one. The text "69 c7" does not
        // find BadCrc, which writes the CRC as 0x69C7 without a blank, and Station0 leaves out the
        // opens of the search, which have no station.
        QStringList shown;
    } cases[] = {
        {"FaultsOnly", {true, -1, Kind::Other, {}},
         {"ExceptionCode2", "ExceptionCode3", "BadCrc", "Silence", "OtherStation", "EchoDiffers", "EchoThatDiffers",
          "LateReply", "BytesBeforeTheRequest", "ReplyCutByASilence", "OpenMissing", "OpenForbidden", "OpenBusy",
          "SearchSilent", "SearchEvenRefused"}},
        {"Station0", {false, 0, Kind::Other, {}}, {"SearchProbe", "SearchSilent", "SearchFound"}},
        {"Writes", {false, -1, Kind::Write, {}}, {"WriteParameter", "WriteLineSetting"}},
        {"Opens", {false, -1, Kind::Open, {}}, {"OpenMissing", "OpenForbidden", "OpenBusy", "SearchOpen", "SearchEvenRefused"}},
        {"HexAnyCase", {false, -1, Kind::Other, "69 c7"},
         {"LateBytesDrained", "EchoDropped", "LateReply", "ReplyCutByASilence"}},
        {"Words", {false, -1, Kind::Other, "crc"}, {"BadCrc"}},
        {"FaultsOfStation0", {true, 0, Kind::Other, {}}, {"SearchSilent"}},
        {"ReadsOfStation1WithText", {false, 1, Kind::Read, "读参数"}, {"BadCrc", "Silence", "OtherStation",
                                                                         "LateBytesDrained", "EchoDiffers", "EchoDropped",
                                                                         "EchoThatDiffers", "LateReply", "ReplyCutByASilence"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList shown;
        for (const RowCase& r : RowCases())
            if (RowMatches(FormatWireRow(r.event), c.filter))
                shown << QString::fromUtf8(r.name);
        EXPECT_EQ(shown, c.shown);
    }
    // The default lets everything through.
    for (const RowCase& r : RowCases())
        EXPECT_TRUE(RowMatches(FormatWireRow(r.event), RowFilter{})) << r.name;
}

TEST(MonitorRows, AnEchoTakenForNoAnswerSaysToStartWithEcho)
{
    // A parameter read and its reply have the same shape, so a frame equal to the request could
    // pass for an answer. The outcome Echo tells them apart, and the row then has to name the
    // start option meant for such a line.
    const WireEvent probe = Request(0, 0, FnReadParameter, 45, 1, "0032002d00016816");
    const WireRow row = FormatWireRow(Reply(probe, 356, "0032002d00016816", LinkOutcome::Echo, 0, 8300));
    EXPECT_EQ(row.Line(),
              QString::fromUtf8("2026-12-25 12:34:57.145  接收  主窗口  COM1 (/dev/ttyS0)  9600bps 无校验 1位  站 0  读参数 45  "
                                "00 32 00 2D 00 01 68 16  首字节 0.0 ms，完成 8.3 ms  "
                                "回显：收到的是发送的请求本身，不是应答（线路回显请求，请以 --echo 启动）"));
    EXPECT_TRUE(row.fault);
}

TEST(MonitorRows, ExceptionCodesHaveTheirModbusMeaning)
{
    // The last code is outside the standard's list and still has to get a text of its own, so that
    // the outcome is not left blank.
    const struct {
        uint8_t code;
        const char* meaning;
    } cases[] = {
        {1, "非法功能 (Illegal Function)"},
        {2, "非法数据地址 (Illegal Data Address)"},
        {3, "非法数据值 (Illegal Data Value)"},
        {4, "从站设备故障 (Server Device Failure)"},
        {6, "从站设备忙 (Server Device Busy)"},
        {0x0B, "网关目标设备无响应 (Gateway Target Device Failed to Respond)"},
        {0x42, "非标准异常码"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExceptionMeaning(c.code), QString::fromUtf8(c.meaning)) << int(c.code);
}

TEST(MonitorRows, FaultsAreMarked)
{
    for (const RowCase& c : RowCases()) {
        SCOPED_TRACE(c.name);
        // Bytes nobody asked for, and a reply cut by a silence however right its bytes are.
        const WireEvent& e = c.event;
        const bool fault = e.kind == WireEvent::Kind::Purged
                           || (e.kind == WireEvent::Kind::Echo ? e.result.outcome == LinkOutcome::EchoMismatch
                                                               : e.kind != WireEvent::Kind::Request
                                                                     && (e.result.outcome != LinkOutcome::Answered
                                                                         || e.result.gap.count() > 0));
        EXPECT_EQ(FormatWireRow(c.event).fault, fault);
    }
}

TEST(MonitorCounters, CountTheTableOfEvents)
{
    WireCounters counters;
    for (const RowCase& c : RowCases())
        counters.Count(c.event);
    // The readout, the two writes and the search's probe. Replies carry the fields of their
    // request but do not count as one.
    EXPECT_EQ(counters.requests(), 4);
    // The readout, the drained reply, the reply cut by a silence and the search's find; the
    // echoes and the bytes found before a request count as nothing.
    EXPECT_EQ(counters.answered(), 4);
    // The time-out at station 1 and the one in the search.
    EXPECT_EQ(counters.noReply(), 2);
    EXPECT_EQ(counters.badCrc(), 1);
    EXPECT_EQ(counters.exceptions(), 2);
    // Another station, the echo, and the four opens that failed.
    EXPECT_EQ(counters.otherFaults(), 6);
    // Good replies alone are timed: the two exceptions were complete after 5.1 and 6.0 ms, yet the
    // minimum is the 8.4 ms of a good reply.
    EXPECT_EQ(counters.timed(), 4);
    EXPECT_EQ(counters.minimum(), microseconds(8400));
    EXPECT_EQ(counters.maximum(), microseconds(159300));
    // 242900 / 4 = 60725 microseconds, which the text below gives as 60.7 ms.
    EXPECT_EQ(counters.mean(), microseconds((65400 + 8400 + 159300 + 9800) / 4));
    EXPECT_EQ(counters.Text(), QStringLiteral("请求 4  应答 4  无应答 2  CRC 错误 1  异常 2  其他故障 6  "
                                              "响应时间 最小 8.4 ms  平均 60.7 ms  最大 159.3 ms"));

    counters.Clear();
    // With nothing timed, a dash stands where the three times would be, not zeros.
    EXPECT_EQ(counters.Text(), QStringLiteral("请求 0  应答 0  无应答 0  CRC 错误 0  异常 0  其他故障 0  响应时间 —"));
    counters.Count(RowCases()[1].event);
    EXPECT_EQ(counters.minimum(), microseconds(65400)); // not the 8.4 ms from before the clearing
}

// Rows with a number in the outcome column and nothing else. Line() leaves empty columns out, so
// such a row reads as its number alone.
std::vector<WireRow> Numbered(int from, int count)
{
    std::vector<WireRow> rows;
    for (int i = from; i < from + count; ++i) {
        WireRow r;
        r.columns[WireRow::Outcome] = QString::number(i);
        rows.push_back(r);
    }
    return rows;
}

QStringList Lines(const WireRowModel& model)
{
    QStringList lines;
    for (int i = 0; i < model.rowCount(); ++i)
        lines << model.row(i).Line();
    return lines;
}

TEST(MonitorRowModel, TheWindowShowsTheDateOnceADay)
{
    // A bench past midnight: the first row and the first of the new day carry the date; the
    // rows themselves (trace, save, copy) carry it always.
    WireEvent a = Request(0, 1, FnReadParameter, 45, 1, "0132002d000169c7");
    WireEvent b = a;
    WireEvent c = a;
    // Ten milliseconds before midnight, so that 20 ms later is 00:00:00.010 of the next day.
    const QDateTime night(QDate(2026, 12, 25), QTime(23, 59, 59, 990));
    b.when = std::chrono::system_clock::time_point(std::chrono::milliseconds(night.toMSecsSinceEpoch()));
    c.when = b.when + std::chrono::milliseconds(20);
    WireRowModel model;
    model.Append({FormatWireRow(a), FormatWireRow(b), FormatWireRow(c)});
    QStringList shown;
    // The short time is a matter of display: data() gives it, depending on the row before, while
    // Line() and TabLine() below give the time in full from the row alone.
    for (int r = 0; r < 3; ++r)
        shown << model.data(model.index(r, WireRow::Time), Qt::DisplayRole).toString();
    EXPECT_EQ(shown, (QStringList{"2026-12-25 12:34:56.789", "23:59:59.990", "2026-12-26 00:00:00.010"}));
    EXPECT_TRUE(model.row(1).Line().startsWith(QStringLiteral("2026-12-25 23:59:59.990  发送")));
    EXPECT_TRUE(model.row(1).TabLine().startsWith(QStringLiteral("2026-12-25 23:59:59.990\t发送")));
}

TEST(MonitorRowModel, KeepsTheNewestRowsUpToItsLimit)
{
    // With a limit of 4, the six rows 0 to 5 leave 2 to 5.
    WireRowModel model(4);
    model.Append(Numbered(0, 3));
    EXPECT_EQ(Lines(model), QStringList({"0", "1", "2"}));
    model.Append(Numbered(3, 3));
    EXPECT_EQ(Lines(model), QStringList({"2", "3", "4", "5"}));
    // The four rows held before and the first five of the batch, 6 to 10, have to go.
    model.Append(Numbered(6, 9)); // a batch larger than the limit
    EXPECT_EQ(Lines(model), QStringList({"11", "12", "13", "14"}));
    model.Clear();
    EXPECT_EQ(model.rowCount(), 0);
}

// The window with the table of events fed to it, rows not yet added.
class MonitorWindowTest : public ::testing::Test {
protected:
    void feed(MonitorWindow& w)
    {
        for (const RowCase& c : RowCases())
            w.Observe(c.event);
    }
    static QStringList tableLines()
    {
        QStringList lines;
        for (const RowCase& c : RowCases())
            lines << QString::fromUtf8(c.line);
        return lines;
    }
    // Lets the window take its queued rows into the model. Until a test calls this, it sees the
    // counters moved but no new rows.
    static void runEventLoop() { QCoreApplication::processEvents(); }
    QTemporaryDir dir;
};

TEST_F(MonitorWindowTest, RowsComeAfterTheTransactionInOneBatch)
{
    MonitorWindow w;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("通讯监视"));
    feed(w);
    // Nothing is made or painted while the link is still in its transaction.
    EXPECT_EQ(w.model()->rowCount(), 0);
    // The counts move with each event, at once; it is the rows that wait for the event loop.
    EXPECT_EQ(w.counters().requests(), 4);
    int inserts = 0;
    // One insertion for all 24 rows, so the view is told once for a batch and not once for each
    // row.
    QObject::connect(w.model(), &QAbstractItemModel::rowsInserted, [&] { ++inserts; });
    runEventLoop();
    EXPECT_EQ(inserts, 1);
    EXPECT_EQ(Lines(*w.model()), tableLines());
    EXPECT_TRUE(w.counterLabel()->text().startsWith(QStringLiteral("请求 4  应答 4  无应答 2  CRC 错误 1  异常 2")));
}

// As a screen reader meets it: the buttons by their word with Alt and a letter, the counters
// by their caption with the counts as the description, announced as they change.
TEST_F(MonitorWindowTest, ScreenReaderHearsButtonsKeysAndCounters)
{
    MonitorWindow w;
    w.show();
    QStringList names, keys;
    // Name and key are asked through the accessibility interface and not from the button, so the
    // test sees what a screen reader is given.
    for (QPushButton* b : {w.clearButton(), w.pauseButton(), w.saveButton()}) {
        QAccessibleInterface* i = kv::test::AccessibleOf(b);
        names << i->text(QAccessible::Name);
        keys << i->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()).value(0);
    }
    EXPECT_EQ(names, (QStringList{"清除", "暂停", "保存"}));
    EXPECT_EQ(keys, (QStringList{"Alt+L", "Alt+P", "Alt+S"}));

    // Set up before the events are fed, so that the change of the counters falls inside the
    // recording.
    kv::test::AccessibleEvents events;
    feed(w);
    runEventLoop();
    QAccessibleInterface* counters = kv::test::AccessibleOf(w.counterLabel());
    EXPECT_EQ(counters->text(QAccessible::Name), "计数");
    EXPECT_EQ(counters->text(QAccessible::Description), w.counterLabel()->text());
    EXPECT_TRUE(w.counterLabel()->text().startsWith(QStringLiteral("请求 4 ")));
    // The change event is looked for where something listens to accessibility; the name and the
    // description above have to hold either way.
    if (kv::test::AssistiveTechnologyListens()) {
        EXPECT_GE(events.count(w.counterLabel(), QAccessible::DescriptionChanged), 1);
    }
}

// The monitor follows the platform theme: its counters, buttons and rows, the faults' red
// included, stand at a contrast of 4.5 or more in a light and in a dark theme.
TEST_F(MonitorWindowTest, EveryTextReadableInALightAndADarkTheme)
{
    for (const QPalette& theme : {kv::FormPalette(), kv::test::DarkPalette()}) {
        // Applied before the window is made, so that the window starts out in the theme of this
        // round.
        const kv::test::AppPalette applied(theme);
        MonitorWindow w;
        w.show();
        feed(w);
        runEventLoop();
        const QTableView* view = w.findChild<QTableView*>();
        ASSERT_NE(view, nullptr);
        const QColor base = view->palette().color(QPalette::Base);
        int faults = 0;
        for (int r = 0; r < w.model()->rowCount(); ++r)
            for (int c = 0; c < w.model()->columnCount(); ++c) {
                // A cell with a foreground of its own, as the faults have, is measured in that
                // colour. The others are drawn in the view's text colour, so that one is measured
                // for them.
                const QVariant fg = w.model()->data(w.model()->index(r, c), Qt::ForegroundRole);
                const QColor text = fg.isValid() ? fg.value<QBrush>().color() : view->palette().color(QPalette::Text);
                faults += fg.isValid();
                EXPECT_GE(kv::ContrastRatio(text, base), 4.5) << r << "," << c << " on " << base.name().toStdString();
            }
        // Without a single coloured cell the red would have gone unmeasured while the loop above
        // still passed.
        EXPECT_GT(faults, 0);
        const QLabel* counters = w.counterLabel();
        EXPECT_GE(kv::ContrastRatio(counters->palette().color(counters->foregroundRole()),
                                    counters->palette().color(counters->backgroundRole())), 4.5);
        for (const QPushButton* b : {w.clearButton(), w.pauseButton(), w.saveButton()})
            EXPECT_GE(kv::ContrastRatio(b->palette().color(QPalette::ButtonText), b->palette().color(QPalette::Button)), 4.5);
    }
}

// The filter row hides rows, never counts: the counters stay those of everything.
TEST_F(MonitorWindowTest, FilterRowShowsSomeRowsAndCountsAll)
{
    MonitorWindow w;
    feed(w);
    runEventLoop();
    // Kept to show further down that the label moved with the second feed, although the filter let
    // just one more row through.
    const QString counted = w.counterLabel()->text();
    w.faultsOnlyBox()->setChecked(true);
    w.stationBox()->setValue(0);
    // Of the three rows of station 0, the probe, the time-out and the find, just the time-out is a
    // fault.
    EXPECT_EQ(w.view()->model()->rowCount(), 1);
    EXPECT_EQ(w.view()->model()->index(0, WireRow::Outcome).data().toString(), "无应答");
    w.faultsOnlyBox()->setChecked(false);
    w.stationBox()->setValue(-1);
    w.kindBox()->setCurrentText("写");
    // The frame that writes parameter 45 ends in AC 06, the one that writes parameter 7 in 8E 9E,
    // so the text picks one of the two writes. Lower case finds the upper case of the row.
    w.searchEdit()->setText("ac 06");
    EXPECT_EQ(w.view()->model()->rowCount(), 1);
    QApplication::clipboard()->clear();
    w.view()->selectAll();
    QTest::keyClick(w.view(), Qt::Key_C, Qt::ControlModifier);
    // Select all takes the rows the filter shows, so the copy holds one line and not the whole
    // table.
    EXPECT_EQ(QApplication::clipboard()->text(), tableLines().filter("写参数 45 = 3").value(0) + QLatin1Char('\n'));
    feed(w); // new rows go through the same filter
    runEventLoop();
    EXPECT_EQ(w.view()->model()->rowCount(), 2);
    // The model behind the filter holds both feeds in full.
    EXPECT_EQ(w.model()->rowCount(), 2 * tableLines().size());
    EXPECT_EQ(w.counters().requests(), 8);
    EXPECT_NE(w.counterLabel()->text(), counted);
    w.searchEdit()->clear();
    w.kindBox()->setCurrentIndex(0);
    EXPECT_EQ(w.view()->model()->rowCount(), w.model()->rowCount());
    // At -1 the box shows words for any station instead of the number.
    EXPECT_EQ(w.stationBox()->text(), "所有站");
}

TEST_F(MonitorWindowTest, PauseStopsRowsButNotCounters)
{
    MonitorWindow w;
    // Paused before the first event: rows that arrive now are dropped for good, not held back
    // until the pause ends.
    w.pauseButton()->click();
    feed(w);
    runEventLoop();
    EXPECT_EQ(w.model()->rowCount(), 0);
    EXPECT_EQ(w.counters().requests(), 4);
    EXPECT_TRUE(w.counterLabel()->text().startsWith(QStringLiteral("请求 4 ")));

    // After the pause the new event is the one row there is, while the counters go on from 4 to 5.
    w.pauseButton()->click();
    w.Observe(RowCases()[0].event);
    runEventLoop();
    EXPECT_EQ(Lines(*w.model()), QStringList{QString::fromUtf8(RowCases()[0].line)});
    EXPECT_EQ(w.counters().requests(), 5);
}

TEST_F(MonitorWindowTest, ClearEmptiesRowsAndCounters)
{
    MonitorWindow w;
    feed(w);
    runEventLoop();
    feed(w); // queued, not yet added: goes too
    w.clearButton()->click();
    // One more turn of the loop, in which rows left in the queue would show up.
    runEventLoop();
    EXPECT_EQ(w.model()->rowCount(), 0);
    EXPECT_EQ(w.counters().requests(), 0);
    // The response times on a line of their own.
    EXPECT_EQ(w.counterLabel()->text(), WireCounters().Text().replace(QStringLiteral("  响应时间"), QStringLiteral("\n响应时间")));
}

TEST_F(MonitorWindowTest, KeepsItsRowLimitAcrossBatches)
{
    // The table is longer than this limit, so each batch overfills the model by itself, and what
    // stays is the table's last ten rows. The counters know no limit: three rounds of 4 requests
    // make 12.
    MonitorWindow w(10);
    for (int round = 0; round < 3; ++round) {
        feed(w);
        runEventLoop();
    }
    const QStringList all = tableLines();
    EXPECT_EQ(Lines(*w.model()), all.mid(all.size() - 10));
    EXPECT_EQ(w.counters().requests(), 12);
}

// At the row limit, a view scrolled up stays on the rows it shows while older ones drop; a
// view at the bottom follows the newest.
TEST_F(MonitorWindowTest, AtTheLimitAScrolledUpViewStaysOnItsRows)
{
    MonitorWindow w(50);
    w.resize(900, 300);
    w.show();
    int next = 0;
    auto notices = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // A notice: an event with a text and no frame. The row puts the text in its outcome
            // column, where topRow finds the number again.
            WireEvent e;
            e.when = At(0);
            e.text = std::to_string(next++);
            w.Observe(e);
        }
        runEventLoop();
    };
    // The view's row number is used for the model as well, which holds as long as no filter is
    // set.
    auto topRow = [&] { return w.model()->row(w.view()->rowAt(0)).columns[WireRow::Outcome]; };
    notices(50);
    w.view()->scrollTo(w.view()->model()->index(20, 0), QAbstractItemView::PositionAtTop);
    ASSERT_EQ(topRow(), "20");
    // The new row pushes out row 0, so notice 20 now sits in the model's row 19. The scroll
    // position has to move with it, or the view would show 21 at the top.
    notices(1);
    EXPECT_EQ(topRow(), "20");
    notices(7);
    EXPECT_EQ(topRow(), "20");
    // 58 notices so far with 50 kept: 8 to 57.
    EXPECT_EQ(w.model()->row(0).columns[WireRow::Outcome], "8");

    // At the bottom the opposite is wanted: the view follows the three new rows. They are the last
    // of 61 notices, numbered 58 to 60.
    w.view()->scrollToBottom();
    notices(3);
    QScrollBar* bar = w.view()->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(w.model()->row(w.model()->rowCount() - 1).columns[WireRow::Outcome], "60");
    // The last row has to reach the lower edge of the view: rowAt two pixels above the edge gives
    // its number, where empty space would give -1.
    EXPECT_GE(w.view()->rowAt(w.view()->viewport()->height() - 2), w.model()->rowCount() - 1);
}

TEST_F(MonitorWindowTest, SaveWritesAHeaderAndTabSeparatedColumns)
{
    MonitorWindow w;
    feed(w);
    runEventLoop();
    const QString path = dir.filePath(QStringLiteral("wire.txt"));
    // Stands in for the save dialog, which would block the test; the path returned is the user's
    // choice.
    w.SetFileChooser([&](QWidget*) { return path; });
    w.saveButton()->click();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // A header, then each row in fixed tab-separated columns, an empty one still a field.
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // The header, and the empty piece behind the newline of the last row, make two more than there
    // are rows.
    ASSERT_EQ(lines.size(), tableLines().size() + 2); // and the last line's end
    EXPECT_EQ(lines[0], "时间\t事件\t链路\t端口\t线路设置\t站\t请求\t字节\t响应时间（自请求末位发出）\t结果");
    EXPECT_EQ(lines.back(), "");
    for (int i = 0; i < tableLines().size(); ++i) {
        const QStringList fields = lines[i + 1].split(QLatin1Char('\t'));
        // The count has to be the same for each row, so that a column can be found by its place.
        // Line(), in contrast, skips empty columns.
        ASSERT_EQ(fields.size(), WireRow::ColumnCount) << i;
        const WireRow row = FormatWireRow(RowCases()[static_cast<size_t>(i)].event);
        for (int c = 0; c < WireRow::ColumnCount; ++c)
            EXPECT_EQ(fields[c], row.columns[c]) << i << " " << c;
    }
    // A request has no response time nor outcome, yet its bytes stay in their column.
    EXPECT_EQ(lines[1], "2026-12-25 12:34:56.789\t发送\t主窗口\tCOM1 (/dev/ttyS0)\t9600bps 无校验 1位\t站 1\t读 0–28\t"
                        "01 03 00 00 00 1D 85 C3\t\t");
    // The name offered holds the date and time.
    EXPECT_EQ(SaveFileName(QDateTime(QDate(2026, 12, 25), QTime(23, 59, 58))), "kv3370-wire-20261225-235958.txt");

    // A dialog left with "取消" writes nothing.
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    // An empty name is how the chooser says that the dialog was cancelled.
    w.SetFileChooser([](QWidget*) { return QString(); });
    w.saveButton()->click();
    EXPECT_FALSE(QFile::exists(other));

    QString error;
    // The folder does not exist, so the save fails and has to hand back a reason.
    EXPECT_FALSE(w.Save(dir.filePath(QStringLiteral("missing/wire.txt")), error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(MonitorWindowTest, CtrlCCopiesTheSelectedRows)
{
    MonitorWindow w;
    feed(w);
    runEventLoop();
    QApplication::clipboard()->clear();
    auto* selection = w.view()->selectionModel();
    // Chosen out of order: the copy keeps the rows' order.
    selection->select(w.view()->model()->index(5, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Selected last, yet it has to come first in the copy, whose lines each end in a newline, the
    // last one too.
    selection->select(w.view()->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QTest::keyClick(w.view(), Qt::Key_C, Qt::ControlModifier);
    const QStringList all = tableLines();
    EXPECT_EQ(QApplication::clipboard()->text(), all[1] + QLatin1Char('\n') + all[5] + QLatin1Char('\n'));
}

TEST_F(MonitorWindowTest, ColumnsHoldTheirWidestTexts)
{
    // The widest request there is, on the widest line setting, and the slowest reply the
    // default link waits for (a readout at 300 bit/s ends within 3172 ms).
    const LineSettings line{115200, Parity::Odd, 2};
    // Station 255 and the value 65535 have the most digits their one and two bytes can give.
    const WireEvent write = Request(0, 255, FnWriteParameter, 45, 65535, "ff31002dfffff869", line);
    // Gives 395.0 ms for the first byte and 3171.9 ms for the whole reply, just inside the 3172
    // ms.
    const WireEvent reply = Reply(write, 3, "ff31002dfffff869", LinkOutcome::Answered, 395000, 3171900);
    const WireRow request = FormatWireRow(write);
    const WireRow answer = FormatWireRow(reply);
    MonitorWindow w;
    const QFontMetrics fm = w.view()->fontMetrics();
    const struct {
        WireRow::Column column;
        QString text;
    } cases[] = {
        {WireRow::Time, request.columns[WireRow::Time]},
        {WireRow::Event, QStringLiteral("关闭串口")},
        {WireRow::LineSetting, request.columns[WireRow::LineSetting]},
        {WireRow::Station, request.columns[WireRow::Station]},
        {WireRow::Request, request.columns[WireRow::Request]},
        {WireRow::Bytes, request.columns[WireRow::Bytes]},
        {WireRow::Timing, answer.columns[WireRow::Timing]},
    };
    for (const auto& c : cases) {
        // The bytes are drawn in a font of their own, so their width has to be measured with that
        // one.
        const QFontMetrics m = c.column == WireRow::Bytes ? QFontMetrics(w.model()->bytesFont()) : fm;
        // The item's own margins take a few pixels on each side.
        EXPECT_GE(w.view()->columnWidth(c.column), m.horizontalAdvance(c.text) + 8) << c.text.toStdString();
    }
}

TEST(MonitorPlacement, BesideTheMainWindowOrBelowIt)
{
    const QRect screen(0, 0, 1920, 1080);
    const QSize frame(1000, 420);
    // The gap between windows is 8. On the right that gives 10 + 600 + 8 = 618, and 618 + 1000
    // still fits in 1920. On the left it gives 1100 - 8 - 1000 = 92. Where neither side has the
    // width to spare, the monitor goes below, at 100 + 400 + 8 = 508.
    const struct {
        const char* what;
        QRect taken;
        QPoint at;
        // How far the other windows go up to make room below. 324 + 432 + 8 + 420 = 1184 is 104
        // too many for a screen of 1080. In the last case 148 would be needed, but the window
        // stands just 100 from the top: it goes up by 100, and the monitor, kept on the screen at
        // 1080 - 420 = 660, still covers its lowest 40.
        int raise;
    } cases[] = {
        {"room on the right", QRect(10, 20, 600, 400), QPoint(618, 20), 0},
        {"only on the left", QRect(1100, 20, 600, 400), QPoint(92, 20), 0},
        {"below", QRect(500, 100, 900, 400), QPoint(500, 508), 0},
        // A centred main window goes up as far as the monitor needs below it.
        {"below, the others raised", QRect(500, 324, 900, 432), QPoint(500, 660), 104},
        {"below, as far as the screen lets", QRect(500, 100, 900, 700), QPoint(500, 660), 100},
    };
    for (const auto& c : cases) {
        const BesidePlacement p = PlaceBeside(screen, c.taken, frame, 8);
        EXPECT_EQ(p.at, c.at) << c.what;
        EXPECT_EQ(p.raise, c.raise) << c.what;
    }
}

TEST(MonitorTrace, EachLineIsInTheFileAtOnceAndEqualsTheRow)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("trace.txt"));
    WireMonitor monitor;
    QString error;
    ASSERT_TRUE(monitor.OpenTrace(path, error)) << error.toStdString();
    monitor.CreateWindow(WireRowModel::DefaultLimit);
    // A second handle on the same file, so the lines are read as another program would see them.
    QFile reader(path);
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    QStringList written;
    for (const RowCase& c : RowCases()) {
        monitor.Observe(c.event);
        // Read while the monitor still holds the file open: nothing waits in a buffer.
        written << QString::fromUtf8(reader.readLine()).chopped(1);
    }
    QCoreApplication::processEvents();
    // The file got its lines inside Observe, the window its rows in the event loop; both have to
    // come out the same and in the same order.
    EXPECT_EQ(written, Lines(*monitor.window()->model()));
    EXPECT_TRUE(reader.atEnd());

    WireTrace refused;
    EXPECT_FALSE(refused.Open(dir.filePath(QStringLiteral("missing/trace.txt")), error));
}

TEST(MonitorTrace, OnlyARegularFileIsTakenAndALinkIsNeverFollowed)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("keep");
    t.close();
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    // Opening a FIFO for writing normally waits until something reads from it, so a trace that
    // opened it that way would hang here instead of refusing.
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QString path;
        QString why;
    };
    // For the folder `why` is empty, and an empty text is contained in any other, so there the
    // check comes down to some error being given.
    for (const Case& c : {Case{link, QStringLiteral("symbolic link")}, Case{fifo, QStringLiteral("not a regular file")},
                          Case{QStringLiteral("/dev/null"), QStringLiteral("not a regular file")},
                          Case{dir.path(), QString()}}) {
        WireTrace trace;
        QString error;
        EXPECT_FALSE(trace.Open(c.path, error)) << c.path.toStdString();
        EXPECT_TRUE(error.contains(c.why) && !error.isEmpty()) << error.toStdString();
    }
    // The refused link must not have been opened for writing on the way: its target still has the
    // text from above.
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), "keep");
    t.close();
    WireTrace regular;
    QString error;
    // The same file by its own name is accepted and loses its old text, as a trace starts empty.
    ASSERT_TRUE(regular.Open(target, error)) << error.toStdString();
    EXPECT_EQ(QFileInfo(target).size(), 0) << "emptied at the start";
}

// A file size limit stands in for a full disk: writes past it fail as they would.
TEST(MonitorTrace, AFailedWriteIsSaidOnceAndTheMonitorGoesOn)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("trace.txt"));
    WireMonitor monitor;
    QString error;
    ASSERT_TRUE(monitor.OpenTrace(path, error));
    monitor.CreateWindow(WireRowModel::DefaultLimit);
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, which is what the monitor has to cope with.
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    // Just the soft limit goes down; the hard one stays, so the process may raise the soft limit
    // again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    ::testing::internal::CaptureStderr();
    int observed = 0;
    // Ten rounds make 240 events, far more text than 1024 bytes, so the trace fails early and many
    // events follow the failure.
    for (int round = 0; round < 10; ++round)
        for (const RowCase& c : RowCases()) {
            monitor.Observe(c.event);
            ++observed;
        }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &was);
    // The limit and the signal are put back before the checks, so a check that fails leaves
    // neither changed for the tests that follow.
    std::signal(SIGXFSZ, xfsz);
    QCoreApplication::processEvents();

    const QString said = QString::fromStdString(err);
    EXPECT_EQ(said.count(QStringLiteral("cannot be written")), 1) << err;
    EXPECT_TRUE(said.contains(path)) << err;
    const QStringList rows = Lines(*monitor.window()->model());
    // The notice about the trace file stands among the events as a row of its own, which is the
    // one row more in the next check.
    EXPECT_EQ(rows.filter(QStringLiteral("跟踪文件")).size(), 1);
    EXPECT_EQ(rows.size(), observed + 1) << "every row still reaches the window";
    EXPECT_LE(QFileInfo(path).size(), 1024);
}

// Where Collect puts its lines. A Qt message handler is a plain function that can capture nothing,
// so the test lends it a list through this pointer and takes it back before the list goes.
QStringList* logged = nullptr;
void Collect(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Keeps the debug lines of the wire category; whatever else is logged while this handler is
    // installed is swallowed.
    if (logged && type == QtDebugMsg && QLatin1String(context.category) == QLatin1String("kv3370.wire"))
        *logged << message;
}

TEST(MonitorLog, TheCategoryPrintsTheLinesWhenSwitchedOn)
{
    // Rules from the environment may have switched the category on for this run, so the default is
    // looked at just where there are none.
    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
        EXPECT_FALSE(WireLogEnabled()); // a plain start prints nothing
    }
    QStringList lines;
    logged = &lines;
    const QtMessageHandler before = qInstallMessageHandler(Collect);
    QLoggingCategory::setFilterRules(QStringLiteral("kv3370.wire.debug=true"));
    EXPECT_TRUE(WireLogEnabled());
    WireMonitor monitor;
    monitor.SetLog(true);
    monitor.Observe(RowCases()[0].event);
    // The rules, the handler and the pointer belong to the whole process and go back before the
    // check. The pointer is last, when no handler is left that would use it.
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(before);
    logged = nullptr;
    EXPECT_EQ(lines, QStringList{QString::fromUtf8(RowCases()[0].line)});
}


// What a row says, without the time of day and the response times, which the clock decides.
QString Said(const WireRow& r)
{
    QStringList parts;
    // The column with the link's name is left out as well, since the tests below watch the one
    // process-wide link.
    for (int c : {WireRow::Event, WireRow::Port, WireRow::LineSetting, WireRow::Station, WireRow::Request, WireRow::Bytes,
                  WireRow::Outcome})
        if (!r.columns[c].isEmpty())
            parts << r.columns[c];
    return parts.join(QStringLiteral("  "));
}

// The monitor attached to the process-wide link as the tool attaches it, the link wired to
// the in-process transducer; in the link mode of the run.
class MonitorOverLink : public test::InProcessTest {
protected:
    void SetUp() override
    {
        InProcessTest::SetUp();
        // After the base class has wired the link, and before the test opens the port, so that the
        // first open already has its row.
        AttachWithTrace(dir, monitor);
    }
    void TearDown() override
    {
        // The monitor goes first, while the link it watches and the line behind it still stand.
        monitor.reset();
        InProcessTest::TearDown();
    }
    // What the rows added since the last call say.
    QStringList said()
    {
        // Rows are added by the event loop, so it has to run before the new ones can be read.
        QCoreApplication::processEvents();
        QStringList out;
        const WireRowModel& m = *monitor->window()->model();
        // `seen` stays where the loop ends and marks the start for the next call. It is a row
        // number, so it holds as long as the model has not reached its limit and dropped old rows.
        for (; seen < m.rowCount(); ++seen)
            out << Said(m.row(seen));
        return out;
    }
    QStringList allLines()
    {
        QCoreApplication::processEvents();
        return Lines(*monitor->window()->model());
    }
    QTemporaryDir dir;
    std::unique_ptr<WireMonitor> monitor;
    int seen = 0;
};

TEST_F(MonitorOverLink, EachTransactionAsTheLinkSawIt)
{
    // The two link modes differ in one row below, the one for another station's reply.
    const bool quick = QuickLink();
    openAtDefault();
    // The device's name is taken from the line, where the open above has just left it.
    const QString at = QStringLiteral("COM1 (%1)  9600bps 无校验 1位").arg(QString::fromStdString(line->openedNames.back()));
    EXPECT_EQ(said(), QStringList{QStringLiteral("打开串口  %1  成功").arg(at)});

    RegisterBlock words{};
    int count = 0;
    uint16_t value = 0;
    // Reads the parameter that holds the address. Its request is the frame in `asked`, and several
    // cases below send it under different faults.
    const auto address = [&] { return ReadParameter(1, Param::Addr, value); };
    const QString asked = QStringLiteral("发送  %1  站 1  读参数 45  01 32 00 2D 00 01 69 C7").arg(at);
    const QString answer = QStringLiteral("接收  %1  站 1  读参数 45  ").arg(at);
    // A readout: the words as the transducer measured and sent them.
    ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    // The expected reply is put together from the model's own words, not from a fixed text: 0x3A =
    // 58 bytes, each word high byte first, then the CRC low byte first, as Modbus RTU sends them.
    QByteArray reply("\x01\x03\x3A", 3);
    for (const uint16_t w : model().measurements_)
        reply.append(static_cast<char>(w >> 8)).append(static_cast<char>(w & 0xFF));
    const uint16_t crc = Crc16(reinterpret_cast<const uint8_t*>(reply.constData()), static_cast<int>(reply.size()));
    reply.append(static_cast<char>(crc & 0xFF)).append(static_cast<char>(crc >> 8));
    EXPECT_EQ(said(), (QStringList{
                          QStringLiteral("发送  %1  站 1  读 0–28  01 03 00 00 00 1D 85 C3").arg(at),
                          QStringLiteral("接收  %1  站 1  读 0–28  %2  正确").arg(at, QString::fromLatin1(reply.toHex(' ').toUpper())),
                      }));

    // Each case sets a fault on the model, makes one request and lists the two rows it must add,
    // the request and what came of it. The two exceptions need no fault: raw register 15 and a
    // count of zero draw them from the model by themselves.
    const struct {
        const char* name;
        sim::Fault fault;
        std::function<bool()> run;
        QStringList rows;
    } cases[] = {
        {"exception code 2", sim::Fault::None, [&] { return ReadRawRegisters(1, 15, 1, words, count); },
         {QStringLiteral("发送  %1  站 1  读原始 15  01 30 00 0F 00 01 B0 0D").arg(at),
          QStringLiteral("接收  %1  站 1  读原始 15  01 B0 02 D4 01  异常应答 0x02：非法数据地址 (Illegal Data Address)")
              .arg(at)}},
        {"exception code 3", sim::Fault::None, [&] { return ReadRegisters(1, 0, 0, words, count); },
         {QStringLiteral("发送  %1  站 1  读 0 起 0 个  01 03 00 00 00 00 45 CA").arg(at),
          QStringLiteral("接收  %1  站 1  读 0 起 0 个  01 83 03 01 31  异常应答 0x03：非法数据值 (Illegal Data Value)")
              .arg(at)}},
        {"bad CRC", sim::Fault::BadCrc, address, {asked, answer + QStringLiteral("01 32 00 2D 00 01 69 38  CRC 错误：收到 0x6938，应为 0x69C7")}},
        {"silence", sim::Fault::Silent, address,
         {asked, QStringLiteral("超时  %1  站 1  读参数 45  无应答").arg(at)}},
        // The quick link stops reading at the station byte; the rest is drained.
        {"another station", sim::Fault::OtherStation, address,
         {asked, answer + (quick ? QStringLiteral("02 32  其他站 2 的应答；丢弃迟到字节 6 个：00 2D 00 01 69 F4")
                                 : QStringLiteral("02 32 00 2D 00 01 69 F4  其他站 2 的应答"))}},
        {"answered", sim::Fault::None, address, {asked, answer + QStringLiteral("01 32 00 2D 00 01 69 C7  正确，值 1")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model().setFault(c.fault);
        // What the call returns is left aside; the rows it adds are what is checked.
        c.run();
        EXPECT_EQ(said(), c.rows);
    }

    const WireCounters counters = monitor->window()->counters();
    // The readout and the six cases.
    EXPECT_EQ(counters.requests(), 7);
    EXPECT_EQ(counters.answered(), 2);
    EXPECT_EQ(counters.exceptions(), 2);
    EXPECT_EQ(counters.badCrc(), 1);
    EXPECT_EQ(counters.noReply(), 1);
    EXPECT_EQ(counters.otherFaults(), 1);
    // The two answered requests, the readout and the last case. The exceptions, the bad CRC and
    // the other station's reply also brought bytes but are not timed.
    EXPECT_EQ(counters.timed(), 2);

    // The trace holds the same lines, time of day included.
    QFile trace(dir.filePath(QStringLiteral("trace.txt")));
    // Read while the monitor is still attached, so the lines must have reached the file without a
    // close.
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(trace.readAll()), allLines().join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

// Opens on Qt SerialPort of what COMn points at, and the row that says why it failed.
class MonitorOpenFailure : public ::testing::Test {
protected:
    // Attaches a monitor of its own for each call, so the model starts empty and the open is its
    // one row. With another number of rows the text says how many, which then shows up in the
    // failed comparison.
    QString openRow(const QString& device)
    {
        MonitorOptions options;
        options.window = true;
        QString error;
        const auto monitor = Attach(options, error);
        // Set before the open, which finds the device of COM2 through this variable.
        test::EnvVar com2("KV3370_COM2", device.toLocal8Bit());
        EXPECT_FALSE(OpenPort(2, 6, 1, 1));
        QCoreApplication::processEvents();
        const WireRowModel& rows = *monitor->window()->model();
        return rows.rowCount() == 1 ? Said(rows.row(0)) : QStringLiteral("%1 rows").arg(rows.rowCount());
    }
    QTemporaryDir dir;
};

TEST_F(MonitorOpenFailure, NoSuchDevice)
{
    const QString missing = dir.filePath(QStringLiteral("no-such-tty"));
    EXPECT_EQ(openRow(missing), QStringLiteral("打开串口  COM2 (%1)  9600bps 无校验 1位  失败：没有这个设备 "
                                               "(No such file or directory)，查看连线与 --port / KV3370_COMn")
                                    .arg(missing));
}

// As root (as CI runs) the open is made as nobody, in dialout or not, on a terminal of root's.
TEST_F(MonitorOpenFailure, NoPermissionSaysWhatWouldLetItOpen)
{
    const auto rowFor = [](const std::string& device, const QString& hint) {
        return QStringLiteral("打开串口  COM2 (%1)  9600bps 无校验 1位  失败：没有权限 (Permission denied)，%2")
            .arg(QString::fromStdString(device), hint);
    };
    // A pseudo-terminal stands in for the serial port: a real device node whose mode, and as root
    // whose owner, the test can set.
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string device = name;
    // The system does not hold root to the permission bits, so as root a plain open would work
    // whatever the mode, and the other branch has to change user first.
    if (geteuid() != 0) { // only the user's own device can be made: closed to all
        ASSERT_EQ(::fchmod(slave, 0), 0);
        const QString me = QString::fromLocal8Bit(::getpwuid(geteuid())->pw_name);
        // getgrgid gives null for a group id without an entry, hence the test before the name is
        // used.
        const QString group = QString::fromLocal8Bit(::getgrgid(getegid()) ? ::getgrgid(getegid())->gr_name : "");
        EXPECT_EQ(openRow(QString::fromStdString(device)),
                  rowFor(device, QStringLiteral("设备属于用户 %1、组 %2，权限 ---------").arg(me, group)));
    } else {
        const gid_t dialout = test::GroupId("dialout", 20);
        // Without an entry for the group its number stands in for the name.
        const QString group = QString::fromLocal8Bit(::getgrgid(dialout) ? ::getgrgid(dialout)->gr_name : "20");
        ASSERT_EQ(::fchown(slave, 0, dialout), 0);
        const struct {
            mode_t mode;
            bool inDialout;
            QString hint;
        } rows[] = {
            {0660, false, QStringLiteral("用户不在 %1 组：sudo adduser $USER %1，然后重新登录").arg(group)},
            // In the group already, or the group may not: joining would not help.
            {0600, true, QStringLiteral("设备属于用户 root、组 %1，权限 rw-------").arg(group)},
            {0600, false, QStringLiteral("设备属于用户 root、组 %1，权限 rw-------").arg(group)},
        };
        for (const auto& r : rows) {
            // The mode is set while the process is still root. AsUser then covers the rest of the
            // round, so that the open is made as the other user.
            ASSERT_EQ(::fchmod(slave, r.mode), 0);
            const test::AsUser user(r.inDialout ? std::vector<gid_t>{dialout} : std::vector<gid_t>{});
            ASSERT_TRUE(user.ok());
            EXPECT_EQ(openRow(QString::fromStdString(device)), rowFor(device, r.hint)) << r.mode << " " << r.inDialout;
        }
    }
    ::close(slave);
    ::close(master);
}

TEST_F(MonitorOverLink, TheSearchShowsEachAttemptsLineSetting)
{
    model().params_[Param::Comm_Cfg] = 0x0203; // 1200 bit/s, no parity, one stop bit: the third attempt
    const SearchResult found = Search(Link(), 1);
    ASSERT_TRUE(found.ok());
    // The attempts at 300 and 600 bit/s go unanswered before the third one fits.
    ASSERT_EQ(found.attempts.size(), 3u);
    const QString com1 = QStringLiteral("COM1 (%1)").arg(QString::fromStdString(line->openedNames.back()));
    const QString probe = QStringLiteral("站 0  读参数 7");
    // A failed attempt is four rows: open, request, time-out, close. The third is answered by
    // station 1 although station 0 was asked, and the read of parameter 45 follows it. No close
    // comes after that, as the port found stays open.
    EXPECT_EQ(said(), (QStringList{
                          QStringLiteral("打开串口  %1  300bps 无校验 1位  成功").arg(com1),
                          QStringLiteral("发送  %1  300bps 无校验 1位  %2  00 32 00 07 00 01 49 DE").arg(com1, probe),
                          QStringLiteral("超时  %1  300bps 无校验 1位  %2  无应答").arg(com1, probe),
                          QStringLiteral("关闭串口  %1").arg(com1),
                          QStringLiteral("打开串口  %1  600bps 无校验 1位  成功").arg(com1),
                          QStringLiteral("发送  %1  600bps 无校验 1位  %2  00 32 00 07 00 01 49 DE").arg(com1, probe),
                          QStringLiteral("超时  %1  600bps 无校验 1位  %2  无应答").arg(com1, probe),
                          QStringLiteral("关闭串口  %1").arg(com1),
                          QStringLiteral("打开串口  %1  1200bps 无校验 1位  成功").arg(com1),
                          QStringLiteral("发送  %1  1200bps 无校验 1位  %2  00 32 00 07 00 01 49 DE").arg(com1, probe),
                          QStringLiteral("接收  %1  1200bps 无校验 1位  %2  01 32 00 07 02 03 C8 AE  正确，值 515 (0x0203)")
                              .arg(com1, probe),
                          QStringLiteral("发送  %1  1200bps 无校验 1位  站 0  读参数 45  00 32 00 2D 00 01 68 16").arg(com1),
                          QStringLiteral("接收  %1  1200bps 无校验 1位  站 0  读参数 45  01 32 00 2D 00 01 69 C7  正确，值 1")
                              .arg(com1),
                      }));
    const WireCounters counters = monitor->window()->counters();
    // Three probes and the read of parameter 45.
    EXPECT_EQ(counters.requests(), 4);
    EXPECT_EQ(counters.noReply(), 2);
    EXPECT_EQ(counters.answered(), 2);
}

// --- How the operator chooses it ------------------------------------------------------

StartOptions Parse(QStringList args)
{
    // The program's name comes first, as it does in argv.
    args.prepend(QStringLiteral("/usr/bin/kv3370"));
    return ParseCommandLine(args);
}

TEST(MonitorCommandLine, MonitorAndTraceAreChosenOrNot)
{
    test::EnvVar env("KV3370_MONITOR");
    const StartOptions plain = Parse({});
    EXPECT_FALSE(plain.monitor);
    EXPECT_TRUE(plain.trace.isEmpty());
    EXPECT_TRUE(Parse({"--monitor"}).monitor);
    // A trace by itself asks for no window, and the option behind the file name is not taken for a
    // part of it.
    const StartOptions traced = Parse({"--trace", "/tmp/wire.txt", "--quick"});
    EXPECT_EQ(traced.trace, QStringLiteral("/tmp/wire.txt"));
    EXPECT_FALSE(traced.monitor);
    env.set("1");
    EXPECT_TRUE(Parse({}).monitor);
    // The value of the variable counts, not its presence: with 0 the monitor stays off.
    env.set("0");
    EXPECT_FALSE(Parse({}).monitor);

    // An empty name is refused while the options are read, before anything tries to open a file,
    // and the first line of the text says why.
    const StartOptions empty = Parse({"--trace="});
    EXPECT_EQ(empty.action, StartOptions::Action::Refuse);
    EXPECT_EQ(empty.text.section('\n', 0, 0), QStringLiteral("kv3370: --trace wants a file name."));
    const QString help = Parse({"--help"}).text;
    EXPECT_TRUE(help.contains(QStringLiteral("--monitor"))) << help.toStdString();
    EXPECT_TRUE(help.contains(QStringLiteral("--trace <FILE>"))) << help.toStdString();
}

TEST(MonitorCommandLine, NothingChosenWatchesNothing)
{
    QString error;
    // Null has two meanings here, told apart by the error: it is empty where nothing was asked
    // for, and filled where the trace could not be opened, as at the end of this test.
    EXPECT_EQ(AttachMonitor(Parse({}), error), nullptr);
    EXPECT_TRUE(error.isEmpty());
    // The log alone is a choice too, made by the logging rules.
    QLoggingCategory::setFilterRules(QStringLiteral("kv3370.wire.debug=true"));
    const auto logging = AttachMonitor(Parse({}), error);
    // The rule holds for the whole process, so it is taken back as soon as the monitor has been
    // made under it.
    QLoggingCategory::setFilterRules(QString());
    ASSERT_NE(logging, nullptr);
    // A monitor that just logs has no window, so callers have to expect null here.
    EXPECT_EQ(logging->window(), nullptr);

    QTemporaryDir dir;
    EXPECT_EQ(AttachMonitor(Parse({"--trace", dir.filePath(QStringLiteral("missing/wire.txt"))}), error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

TEST(MonitorCommandLine, TheWindowOpensBesideTheOthers)
{
    for (const bool calibration : {false, true}) {
        SCOPED_TRACE(calibration);
        QStringList args{"--monitor"};
        if (calibration)
            args << QStringLiteral("--calibration");
        QString error;
        const auto monitor = AttachMonitor(Parse(args), error);
        ASSERT_NE(monitor, nullptr);
        ASSERT_NE(monitor->window(), nullptr);
        // Attaching makes the window but leaves it hidden. OpenWindows below shows it together
        // with the others, clear of the main window.
        EXPECT_FALSE(monitor->window()->isVisible());
        // Small enough that the offscreen screen (800 × 800) has room beside or below.
        monitor->window()->resize(100, 80);
        const std::unique_ptr<TMainForm> form = OpenWindows(Parse(args), monitor.get());
        MonitorWindow* w = monitor->window();
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->windowTitle(), QStringLiteral("通讯监视"));
        EXPECT_FALSE(w->frameGeometry().intersects(form->frameGeometry()));
        // The window this button lives in tells where the calibration is: in the main window, or
        // with --calibration in one of its own.
        const QWidget* calibrationWindow = form->BitBtn_CalibrateVipc->window();
        if (calibration) {
            ASSERT_NE(calibrationWindow, form.get());
            // The three cannot all fit the offscreen screen (800 × 800) without one covering
            // another; each is wholly on it, the main window uncovered.
            const QRect screen = form->screen()->availableGeometry();
            for (const QWidget* window : {static_cast<const QWidget*>(form.get()), calibrationWindow,
                                          static_cast<const QWidget*>(w)})
                EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->windowTitle().toStdString();
        }
        // Closed, it comes back where it was with F11 in the main window, minimised too.
        const QPoint at = w->pos();
        w->close();
        ASSERT_TRUE(w->isHidden());
        form->activateWindow();
        // The key is meant for the main window, which has to be active again after the monitor's
        // window was closed.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        QTest::keyClick(form->BitBtn_Check, Qt::Key_F11);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->pos(), at);
        w->showMinimized();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        // Sent to an edit field this time, which must not swallow the key.
        QTest::keyClick(form->Edit_Addr, Qt::Key_F11);
        EXPECT_FALSE(w->isMinimized());
        // Closing the main window still ends the program, the monitor open or not.
        QTimer::singleShot(0, form.get(), [&] { form->close(); });
        QTimer giveUp; // gone with the scope, so it ends no later loop
        giveUp.setSingleShot(true);
        // If closing the main window did not end the loop, the exit code 7 after five seconds
        // makes the check below fail instead of letting the test hang.
        QObject::connect(&giveUp, &QTimer::timeout, [] { QApplication::exit(7); });
        giveUp.start(5000);
        EXPECT_EQ(QApplication::exec(), 0);
        // Cleared while the form still lives: the form is destroyed at the end of this round and
        // another is made in the next, so the global must not go on pointing at it.
        MainForm = nullptr;
    }
}

// A missing folder, a FIFO nobody reads (which must not hang the start), a link, a device.
TEST(MonitorCommandLine, AnUnwritableTraceEndsTheProgramBeforeAnyWindow)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = dir.filePath(QStringLiteral("link"));
    // Points at a file that does not exist. Had the program opened its trace through the link, it
    // would have created that file, which the last check looks for.
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("elsewhere")), link));
    for (const QString& trace : {dir.filePath(QStringLiteral("missing/wire.txt")), fifo, link, QStringLiteral("/dev/full")}) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Offscreen, so that the program under test needs no display.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(KV3370_PROGRAM), {QStringLiteral("--trace"), trace});
        // The wait is bounded: a program stuck on the FIFO fails here after 20 seconds.
        ASSERT_TRUE(program.waitForFinished(20000)) << trace.toStdString();
        // All four paths have to end alike, with exit code 2 and the path named on standard error.
        EXPECT_EQ(program.exitCode(), 2) << trace.toStdString();
        EXPECT_TRUE(QString::fromLocal8Bit(program.readAllStandardError())
                        .contains(QStringLiteral("kv3370: cannot write the trace file %1: ").arg(trace)))
            << trace.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("elsewhere")))) << "the link was followed";
}

} // namespace
} // namespace kv::monitor
