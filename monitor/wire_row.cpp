/*
 * Turns wire events into the text the operator reads and decides which rows a filter lets through.
 * FormatWireRow is the entry: it fills the columns that suit the kind of event with the help of
 * the small text functions, and sets fault, kind and station, which RowMatches tests later. Line
 * joins the columns for the log, the trace and the clipboard, TabLine for the saved file. Nothing
 * is kept between calls, which matters because WireMonitor formats on the link's thread while the
 * window formats on its own.
 */
#include "monitor/wire_row.h"

#include <QDateTime>
#include <QStringList>

#include "link/crc16.h"
#include "link/serial_link.h"

namespace kv::monitor {

namespace {

QString Hex2(uint8_t value)
{
    return QStringLiteral("0x") + QString::number(value, 16).rightJustified(2, QLatin1Char('0')).toUpper();
}

QString Milliseconds(std::chrono::microseconds t)
{
    return QString::number(static_cast<double>(t.count()) / 1000.0, 'f', 1);
}

// Words that pack two bytes (a line setting, a gain) read better in hex as well.
QString Value(uint16_t v)
{
    QString text = QString::number(v);
    // Up to 255 the high byte is zero and the decimal stands alone: 45 stays 45, while 300 becomes
    // 300 (0x012C).
    if (v > 255)
        text += QStringLiteral(" (0x%1)").arg(QString::number(v, 16).rightJustified(4, QLatin1Char('0')).toUpper());
    return text;
}

} // namespace

QString WireRow::Line() const
{
    QStringList parts;
    for (const QString& c : columns)
        if (!c.isEmpty())
            parts << c;
    return parts.join(QStringLiteral("  "));
}

QString WireRow::TabLine() const
{
    // Unlike in Line, empty columns stay as empty cells, so each cell stands under its title from
    // TabHeader. A tab inside a cell would shift those after it and becomes a space.
    QStringList parts;
    for (const QString& c : columns)
        parts << QString(c).replace(QLatin1Char('\t'), QLatin1Char(' '));
    return parts.join(QLatin1Char('\t'));
}

QString ColumnTitle(int column)
{
    // Indexed by the WireRow column constants: a new or moved column needs its title moved in
    // step.
    static const char* const titles[WireRow::ColumnCount] = {
        "时间", "事件", "链路", "端口", "线路设置", "站", "请求", "字节", "响应时间（自请求末位发出）", "结果"};
    return column >= 0 && column < WireRow::ColumnCount ? QString::fromUtf8(titles[column]) : QString();
}

QString TabHeader()
{
    QStringList parts;
    for (int c = 0; c < WireRow::ColumnCount; ++c)
        parts << ColumnTitle(c);
    return parts.join(QLatin1Char('\t'));
}

QString DateAndTime(std::chrono::system_clock::time_point when)
{
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

QString TimeShown(const QString& dateAndTime, const QString& before)
{
    // The ten characters of the date and the blank after it. A row of the same day as the one
    // before shows just the time; an empty `before` does not match, so a row with none before it
    // shows its date.
    constexpr int kDate = 11; // "yyyy-MM-dd "
    if (before.left(kDate) == dateAndTime.left(kDate))
        return dateAndTime.mid(kDate);
    return dateAndTime;
}

QString LineText(const LineSettings& line)
{
    // Indexed by the number of the parity enumerator, so the order has to follow that enum.
    static const char* const parity[] = {"无校验", "奇校验", "偶校验"};
    return QStringLiteral("%1bps %2 %3位")
        .arg(line.baudRate)
        .arg(QString::fromUtf8(parity[static_cast<int>(line.parity)]))
        .arg(line.stopBits);
}

QString PortText(int port, const std::string& device, const std::string& opened = {})
{
    QString text = QStringLiteral("COM%1").arg(port);
    // The opened path is added only where it differs from the device. Both go into one arg call,
    // so a % in the first path is not taken for a place marker.
    if (!device.empty() && !opened.empty() && opened != device)
        text += QStringLiteral(" (%1 → %2)").arg(QString::fromStdString(device), QString::fromStdString(opened));
    else if (!device.empty())
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(device));
    return text;
}

QString LinkName(const std::string& link)
{
    return link.empty() ? QStringLiteral("主窗口") : QString::fromStdString(link);
}

QString RequestText(uint8_t function, uint16_t reg, uint16_t data)
{
    auto range = [&](const char* verb) {
        const QString v = QString::fromUtf8(verb);
        if (data == 1)
            return QStringLiteral("%1 %2").arg(v).arg(reg);
        if (data == 0)
            return QStringLiteral("%1 %2 起 0 个").arg(v).arg(reg);
        // For a read, `data` is a count: 4 registers from 10 end at 10 + 4 - 1 = 13. The sum is an
        // int, so it does not wrap at 65535. A count of 0 is taken out above, since it would give
        // an end before the start.
        return QStringLiteral("%1 %2–%3").arg(v).arg(reg).arg(reg + data - 1);
    };
    switch (function) {
    case FnReadRegisters:
        return range("读");
    case FnReadRaw:
        return range("读原始");
    case FnReadParameter:
        return QStringLiteral("读参数 %1").arg(reg);
    case FnWriteParameter:
        return QStringLiteral("写参数 %1 = %2").arg(reg).arg(Value(data));
    case FnWriteRegister:
        return QStringLiteral("写 %1 = %2").arg(reg).arg(Value(data));
    // A function without a case is shown by its number and without reg and data, whose meaning is
    // not known here.
    default:
        return QStringLiteral("功能 %1").arg(Hex2(function));
    }
}

QString HexBytes(const std::vector<uint8_t>& bytes)
{
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size() * 3));
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            text += QLatin1Char(' ');
        // High digit first: 0x8B gives 8, then B. RowMatches searches this text, so bytes have to
        // be typed with the blanks between them.
        text += QLatin1Char(digits[bytes[i] >> 4]);
        text += QLatin1Char(digits[bytes[i] & 0xF]);
    }
    return text;
}

QString ExceptionMeaning(uint8_t code)
{
    switch (code) {
    case 0x01: return QStringLiteral("非法功能 (Illegal Function)");
    case 0x02: return QStringLiteral("非法数据地址 (Illegal Data Address)");
    case 0x03: return QStringLiteral("非法数据值 (Illegal Data Value)");
    case 0x04: return QStringLiteral("从站设备故障 (Server Device Failure)");
    case 0x05: return QStringLiteral("已确认，处理需要时间 (Acknowledge)");
    case 0x06: return QStringLiteral("从站设备忙 (Server Device Busy)");
    case 0x08: return QStringLiteral("存储奇偶校验错 (Memory Parity Error)");
    case 0x0A: return QStringLiteral("网关路径不可用 (Gateway Path Unavailable)");
    case 0x0B: return QStringLiteral("网关目标设备无响应 (Gateway Target Device Failed to Respond)");
    default: return QStringLiteral("非标准异常码");
    }
}

QString PermissionHint(const std::optional<DeviceAccess>& a)
{
    if (!a)
        return {};
    const QString group = QString::fromStdString(a->group);
    // Joining the group helps only where the group may read and write.
    if (!a->isOwner && !a->inGroup && (a->mode & 060) == 060)
        return QStringLiteral("用户不在 %1 组：sudo adduser $USER %1，然后重新登录").arg(group);
    // Reached when joining would not help: the user owns the device or is in the group already, or
    // the group lacks read or write. With mode 0600 the advice above would change nothing.
    return QStringLiteral("设备属于用户 %1、组 %2，权限 %3")
        .arg(QString::fromStdString(a->owner), group, QString::fromStdString(ModeText(a->mode)));
}

QString OpenFailureText(const LinkResult& result)
{
    QString why;
    QString hint;
    switch (result.openError) {
    case OpenError::Missing:
        why = QStringLiteral("没有这个设备");
        hint = QStringLiteral("查看连线与 --port / KV3370_COMn");
        break;
    case OpenError::Busy:
        why = QStringLiteral("串口被占用");
        hint = QStringLiteral("另一个程序占用着这个串口");
        break;
    case OpenError::Permission:
        why = QStringLiteral("没有权限");
        hint = PermissionHint(result.access);
        break;
    case OpenError::Settings:
        why = QStringLiteral("串口不接受这个线路设置");
        break;
    case OpenError::None:
    case OpenError::Other:
        why = QStringLiteral("打不开");
        break;
    }
    QString text = QStringLiteral("失败：") + why;
    if (!result.systemError.empty())
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(result.systemError));
    if (!hint.isEmpty())
        text += QStringLiteral("，") + hint;
    return text;
}

QString OutcomeText(const WireEvent& reply)
{
    const LinkResult& r = reply.result;
    QString text;
    switch (r.outcome) {
    case LinkOutcome::Answered:
        // Answered without bytes is a write that wants no reply. When a parameter is read, its
        // value is in bytes 4 and 5, high byte first, hence the test for 6 bytes: 0x01 and 0x2C
        // give 0x012C, which is 300.
        if (reply.bytes.empty())
            text = QStringLiteral("不读应答");
        else if (reply.function == FnReadParameter && reply.bytes.size() >= 6)
            text = QStringLiteral("正确，值 %1").arg(Value(static_cast<uint16_t>(reply.bytes[4] << 8 | reply.bytes[5])));
        else
            text = QStringLiteral("正确");
        break;
    case LinkOutcome::NoReply:
        text = QStringLiteral("无应答");
        break;
    case LinkOutcome::BadCrc: {
        // Both in the order the two bytes go on the wire, so that each reads as the bytes do.
        const std::vector<uint8_t>& b = reply.bytes;
        text = QStringLiteral("CRC 错误");
        // The last two bytes are the received CRC, and at least one byte has to come before them
        // to compute one from.
        if (b.size() >= 3) {
            const uint16_t crc = Crc16(b.data(), static_cast<int>(b.size() - 2));
            auto pair = [](uint8_t first, uint8_t second) {
                return QStringLiteral("0x") + HexBytes({first, second}).remove(QLatin1Char(' '));
            };
            // The computed CRC goes low byte first: 0xBE8B is shown as 0x8BBE, to be compared
            // digit by digit with the received pair.
            text += QStringLiteral("：收到 %1，应为 %2")
                        .arg(pair(b[b.size() - 2], b.back()),
                             pair(static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)));
        }
        break;
    }
    case LinkOutcome::ShortReply:
        text = QStringLiteral("应答过短 (%1 字节)").arg(reply.bytes.size());
        break;
    case LinkOutcome::LongReply:
        text = QStringLiteral("应答过长 (%1 字节)").arg(reply.bytes.size());
        break;
    case LinkOutcome::Exception: {
        uint8_t code = r.exceptionCode;
        // Where the result holds 0, the third byte of the frame, after station and function, is
        // taken instead. With a shorter frame the 0 stays and is shown as 0x00 with the default
        // meaning.
        if (code == 0 && reply.bytes.size() >= 3)
            code = reply.bytes[2];
        text = QStringLiteral("异常应答 %1：%2").arg(Hex2(code), ExceptionMeaning(code));
        break;
    }
    case LinkOutcome::OtherStation:
        text = reply.bytes.empty() ? QStringLiteral("其他站的应答")
                                   : QStringLiteral("其他站 %1 的应答").arg(reply.bytes[0]);
        break;
    case LinkOutcome::OtherFunction:
        text = reply.bytes.size() < 2
                   ? QStringLiteral("其他功能码的应答")
                   : QStringLiteral("其他功能码 %1 的应答").arg(Hex2(reply.bytes[1]));
        break;
    case LinkOutcome::OtherRequest:
        text = QStringLiteral("应答与请求不符");
        break;
    case LinkOutcome::Echo:
        text = QStringLiteral("回显：收到的是发送的请求本身，不是应答（线路回显请求，请以 --echo 启动）");
        break;
    case LinkOutcome::EchoMismatch:
        text = QStringLiteral("回显与发送的不同"); // the echo's own row holds its bytes
        break;
    case LinkOutcome::PortNotOpen:
        text = QStringLiteral("端口未打开");
        break;
    case LinkOutcome::OpenFailed:
        text = OpenFailureText(r);
        break;
    case LinkOutcome::IoError:
        text = QStringLiteral("读写错误");
        if (!r.systemError.empty())
            text += QStringLiteral(" (%1)").arg(QString::fromStdString(r.systemError));
        break;
    case LinkOutcome::PortGone:
        text = QStringLiteral("串口设备已断开");
        if (!r.systemError.empty())
            text += QStringLiteral(" (%1)").arg(QString::fromStdString(r.systemError));
        text += QStringLiteral("，重新插好后请关闭串口再打开");
        break;
    }
    // Late bytes and a pause are added to whatever verdict stands above, since they can come with
    // a correct answer too.
    if (!r.drained.empty())
        text += QStringLiteral("；丢弃迟到字节 %1 个：%2").arg(r.drained.size()).arg(HexBytes(r.drained));
    if (r.gap.count() > 0)
        text += QStringLiteral("；帧内停顿 %1 ms，超过 1.5 个字符：帧错误").arg(Milliseconds(r.gap));
    return text;
}

namespace {

QString EventName(const WireEvent& e)
{
    switch (e.kind) {
    case WireEvent::Kind::Open:
        return QStringLiteral("打开串口");
    case WireEvent::Kind::Close:
        return QStringLiteral("关闭串口");
    case WireEvent::Kind::Request:
        return QStringLiteral("发送");
    case WireEvent::Kind::Reply:
        // With bytes the event is a reception, whatever the verdict. Without, the outcome tells a
        // time-out, a write that ended without waiting for a reply, and a failure apart.
        if (!e.bytes.empty())
            return QStringLiteral("接收");
        switch (e.result.outcome) {
        case LinkOutcome::NoReply:
            return QStringLiteral("超时");
        case LinkOutcome::Answered:
            return QStringLiteral("结束");
        default:
            return QStringLiteral("失败");
        }
    case WireEvent::Kind::Notice:
        return QStringLiteral("提示");
    case WireEvent::Kind::Purged:
        return QStringLiteral("丢弃");
    case WireEvent::Kind::Echo:
        return QStringLiteral("回显");
    }
    return {};
}

WireRow::Kind KindOf(uint8_t function)
{
    // Whatever is not one of the two writes counts as a read, unknown functions included, and so
    // passes the read filter.
    return function == FnWriteParameter || function == FnWriteRegister ? WireRow::Kind::Write : WireRow::Kind::Read;
}

} // namespace

WireRow FormatWireRow(const WireEvent& e)
{
    WireRow row;
    row.columns[WireRow::Time] = DateAndTime(e.when);
    row.columns[WireRow::Event] = EventName(e);
    const bool hasLine = e.kind != WireEvent::Kind::Close && e.kind != WireEvent::Kind::Notice;
    // Run just for events that belong to a request. Rows that skip it keep the station a new
    // WireRow starts with, and the station filter judges them by that.
    auto request = [&] {
        row.kind = KindOf(e.function);
        row.station = e.station;
        row.columns[WireRow::Station] = QStringLiteral("站 %1").arg(e.station);
        row.columns[WireRow::Request] = RequestText(e.function, e.reg, e.data);
    };
    row.columns[WireRow::Link] = LinkName(e.link);
    row.columns[WireRow::Port] = PortText(e.port, e.device, e.opened);
    if (hasLine)
        row.columns[WireRow::LineSetting] = LineText(e.line);
    switch (e.kind) {
    case WireEvent::Kind::Open:
        row.kind = WireRow::Kind::Open;
        row.fault = e.result.outcome != LinkOutcome::Answered;
        row.columns[WireRow::Outcome] = row.fault ? OpenFailureText(e.result) : QStringLiteral("成功");
        break;
    case WireEvent::Kind::Close:
        break;
    case WireEvent::Kind::Request:
        request();
        row.columns[WireRow::Bytes] = HexBytes(e.bytes);
        break;
    case WireEvent::Kind::Echo:
        request();
        row.fault = e.result.outcome == LinkOutcome::EchoMismatch;
        row.columns[WireRow::Bytes] = HexBytes(e.bytes);
        row.columns[WireRow::Outcome] = row.fault ? QStringLiteral("回显与发送的不同") : QStringLiteral("回显，已丢弃");
        break;
    case WireEvent::Kind::Purged:
        // Bytes nobody asked for: a reply after its time-out, or noise.
        if (e.lateReply)
            request();
        row.fault = true;
        row.columns[WireRow::Bytes] = HexBytes(e.bytes);
        row.columns[WireRow::Outcome] =
            e.lateReply ? QStringLiteral("迟到的应答") : QStringLiteral("请求前线路上的字节 %1 个").arg(e.bytes.size());
        // The count above is of the bytes kept; those beyond are named apart, so 64 kept and 10
        // more read as 64 and 10, not 74.
        if (e.moreBytes)
            row.columns[WireRow::Outcome] += QStringLiteral("；另有 %1 个未保留").arg(e.moreBytes);
        break;
    case WireEvent::Kind::Reply:
        request();
        // A correct reply with a pause inside the frame is a fault too, so the faults filter shows
        // it.
        row.fault = e.result.outcome != LinkOutcome::Answered || e.result.gap.count() > 0;
        row.columns[WireRow::Outcome] = OutcomeText(e);
        if (e.firstByte) {
            row.columns[WireRow::Timing] = QStringLiteral("首字节 %1 ms").arg(Milliseconds(*e.firstByte));
            if (e.complete)
                row.columns[WireRow::Timing] += QStringLiteral("，完成 %1 ms").arg(Milliseconds(*e.complete));
        }
        row.columns[WireRow::Bytes] = HexBytes(e.bytes);
        break;
    case WireEvent::Kind::Notice:
        row.columns[WireRow::Outcome] = QString::fromStdString(e.text);
        break;
    }
    return row;
}

bool RowMatches(const WireRow& row, const RowFilter& filter)
{
    // A row has to pass each test below; false, a negative station, Kind::Other and an empty text
    // each switch their own test off.
    if (filter.faultsOnly && !row.fault)
        return false;
    if (filter.station >= 0 && row.station != filter.station)
        return false;
    if (filter.kind != WireRow::Kind::Other && row.kind != filter.kind)
        return false;
    if (filter.text.isEmpty())
        return true;
    // Typed text is sought in these four columns, not in time, port or timing. Case does not
    // count: 8b be finds 8B BE.
    for (int c : {WireRow::Event, WireRow::Request, WireRow::Bytes, WireRow::Outcome})
        if (row.columns[c].contains(filter.text, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace kv::monitor
