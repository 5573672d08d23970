/*
 * Talks SCPI to one instrument over a TCP socket or a serial port, one text line per command and
 * per answer. open() must succeed before anything is sent; both kinds of link then sit behind the
 * same io_, and query() and set() are built from write() and readLine(). The calls block, each
 * write or read for at most about the instrument's timeout. Failures come back as a ScpiOutcome
 * whose message names the instrument and where it is reached.
 */
#include "instruments/scpi_client.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTcpSocket>

namespace kv::instruments {

// Takes the code from an entry such as -113,"Undefined header", which gives -113. An answer
// without the quoted text, or with a code too large for int, is no entry and gives nothing.
std::optional<int> ParseErrorEntry(const QString& answer)
{
    static const QRegularExpression entry(QStringLiteral("^\\s*([+-]?[0-9]+)\\s*,\\s*\"(.*)\"\\s*$"));
    const auto m = entry.match(answer);
    if (!m.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int code = m.captured(1).toInt(&ok);
    return ok ? std::optional<int>(code) : std::nullopt;
}

std::optional<double> ParseScpiNumber(const QString& answer)
{
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(?:[0-9]+\\.?[0-9]*|\\.[0-9]+)(?:[Ee][+-]?[0-9]+)?\\s*$"));
    if (!number.match(answer).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double v = answer.trimmed().toDouble(&ok);
    // 9.9E37 is SCPI's "not a number" and overload: no reading.
    if (!ok || std::abs(v) >= 9.9e37)
        return std::nullopt;
    return v;
}

ScpiClient::ScpiClient(Instrument instrument) : in_(std::move(instrument)) {}

ScpiClient::~ScpiClient() { close(); }

QString ScpiClient::where() const
{
    const Connection& c = in_.connection;
    if (c.kind == Connection::Kind::Serial)
        return c.device;
    // An IPv6 host holds colons itself, so "::1" is shown as "[::1]:5025" to keep the port apart.
    return QStringLiteral("%1:%2").arg(c.host.contains(':') ? '[' + c.host + ']' : c.host).arg(c.port);
}

ScpiOutcome ScpiClient::fail(ScpiFailure f, const QString& reason) const
{
    ScpiOutcome out;
    out.failure = f;
    out.reason = QStringLiteral("%1（%2）%3").arg(in_.role, where(), reason);
    return out;
}

// Drops an earlier connection first. io_ takes over the new device only once it is connected or
// fully set up, so after a failure the client is closed and the local pointer has cleaned up.
ScpiOutcome ScpiClient::open()
{
    close();
    const Connection& c = in_.connection;
    if (c.kind == Connection::Kind::Tcp) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(c.host, c.port);
        if (!socket->waitForConnected(in_.timeoutMs))
            return fail(ScpiFailure::NoConnection, QStringLiteral("无法连接：%1").arg(socket->errorString()));
        // A setting and its error query are two short lines: Nagle would hold the second
        // until the first is acknowledged, some 40 ms each time.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        io_ = std::move(socket);
    } else {
        auto port = std::make_unique<QSerialPort>();
        port->setPortName(c.device);
        if (!port->open(QIODevice::ReadWrite))
            return fail(ScpiFailure::NoConnection, QStringLiteral("无法打开：%1").arg(port->errorString()));
        const QSerialPort::Parity parity = c.line.parity == 'O'   ? QSerialPort::OddParity
                                           : c.line.parity == 'E' ? QSerialPort::EvenParity
                                                                  : QSerialPort::NoParity;
        if (!port->setBaudRate(c.line.baud) || !port->setDataBits(QSerialPort::DataBits(c.line.dataBits))
            || !port->setParity(parity)
            || !port->setStopBits(c.line.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop)
            || !port->setFlowControl(QSerialPort::NoFlowControl))
            return fail(ScpiFailure::NoConnection, QStringLiteral("线路设置失败：%1").arg(port->errorString()));
        port->clear();
        io_ = std::move(port);
    }
    pending_.clear();
    return {};
}

void ScpiClient::close()
{
    if (io_)
        io_->close();
    io_.reset();
    pending_.clear();
}

bool ScpiClient::isOpen() const { return io_ && io_->isOpen() && !lost(); }

// A socket reports its state, but a serial port has none, so there a resource or read error counts
// as the loss. A client that was never opened is lost too, which lets write() rely on io_ after
// this test.
bool ScpiClient::lost() const
{
    if (!io_ || !io_->isOpen())
        return true;
    if (auto* socket = qobject_cast<QTcpSocket*>(io_.get()))
        return socket->state() != QAbstractSocket::ConnectedState;
    if (auto* port = qobject_cast<QSerialPort*>(io_.get()))
        return port->error() == QSerialPort::ResourceError || port->error() == QSerialPort::ReadError;
    return false;
}

ScpiOutcome ScpiClient::write(const QString& command)
{
    if (lost())
        return fail(ScpiFailure::ConnectionLost, QStringLiteral("连接已中断"));
    // Whatever came unasked belongs to no question of ours.
    pending_.clear();
    io_->readAll();
    const QByteArray line = command.toLatin1() + '\n';
    if (io_->write(line) != line.size())
        return fail(ScpiFailure::ConnectionLost, QStringLiteral("发送 \"%1\" 时连接中断").arg(command));
    // One deadline for the whole command, so that a link taking a few bytes at a time cannot
    // stretch the wait.
    const QDeadlineTimer deadline(in_.timeoutMs);
    while (io_->bytesToWrite() > 0) {
        if (lost())
            return fail(ScpiFailure::ConnectionLost, QStringLiteral("发送 \"%1\" 时连接中断").arg(command));
        if (deadline.hasExpired())
            return fail(ScpiFailure::Timeout, QStringLiteral("在 %1 ms 内未能发送 \"%2\"").arg(in_.timeoutMs).arg(command));
        // The deadline may pass between the test above and this call; the wait is then 1 ms and
        // the next turn reports the timeout.
        io_->waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    return {};
}

// Looks at the received bytes before testing for loss or timeout, so a complete answer still
// counts if the peer closed right after sending it.
ScpiOutcome ScpiClient::readLine(const QString& command)
{
    const QDeadlineTimer deadline(in_.timeoutMs);
    for (;;) {
        pending_ += io_->readAll();
        if (const qsizetype end = pending_.indexOf('\n'); end >= 0) {
            QByteArray line = pending_.left(end);
            // Bytes after the newline stay in pending_ until the next write() discards them.
            pending_.remove(0, end + 1);
            if (line.endsWith('\r'))
                line.chop(1);
            // The cast matters where char is signed: bytes from 0x80 up would be negative and fail
            // the test, though UTF-8 text needs them.
            for (const char ch : line)
                if ((uchar(ch) < 0x20 && ch != '\t') || uchar(ch) == 0x7f)
                    return fail(ScpiFailure::Malformed,
                                QStringLiteral("对 \"%1\" 的应答含控制字符").arg(command));
            ScpiOutcome out;
            out.answer = QString::fromUtf8(line);
            return out;
        }
        if (pending_.size() > kMaxAnswerBytes)
            return fail(ScpiFailure::Malformed,
                        QStringLiteral("对 \"%1\" 的应答超过 %2 字节仍未结束").arg(command).arg(kMaxAnswerBytes));
        if (lost())
            return fail(ScpiFailure::ConnectionLost, QStringLiteral("等待 \"%1\" 的应答时连接中断").arg(command));
        if (deadline.hasExpired())
            return fail(ScpiFailure::Timeout,
                        QStringLiteral("在 %1 ms 内未应答 \"%2\"").arg(in_.timeoutMs).arg(command));
        io_->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

ScpiOutcome ScpiClient::query(const QString& command)
{
    if (ScpiOutcome w = write(command); !w.ok())
        return w;
    return readLine(command);
}

// value is written only on success, so callers keep their old number after a failure.
ScpiOutcome ScpiClient::queryNumber(const QString& command, double& value)
{
    ScpiOutcome out = query(command);
    if (!out.ok())
        return out;
    const std::optional<double> v = ParseScpiNumber(out.answer);
    if (!v)
        return fail(ScpiFailure::Malformed,
                    QStringLiteral("对 \"%1\" 的应答不是数值：%2").arg(command, out.answer.left(80)));
    value = *v;
    return out;
}

// SCPI instruments do not answer a setting, so its result is learned by asking the error queue
// afterwards. Code 0 is success; another code, such as -222, fails with the instrument's own text.
ScpiOutcome ScpiClient::set(const QString& command)
{
    if (ScpiOutcome w = write(command); !w.ok())
        return w;
    ScpiOutcome e = query(in_.errorQuery);
    if (!e.ok())
        return e;
    const std::optional<int> code = ParseErrorEntry(e.answer);
    if (!code)
        return fail(ScpiFailure::Malformed,
                    QStringLiteral("对 \"%1\" 的应答不是错误队列条目：%2").arg(in_.errorQuery, e.answer.left(80)));
    if (*code != 0)
        return fail(ScpiFailure::InstrumentError, QStringLiteral("执行 \"%1\" 报错：%2").arg(command, e.answer.trimmed()));
    return {};
}

ScpiOutcome ScpiClient::setFrom(const QString& key, const TemplateArgs& args)
{
    // A per-phase command keeps the limit of its quantity.
    const QString quantity = key.endsWith(QLatin1String("_phase")) ? key.chopped(6) : key;
    // With the default limits, voltage_phase with 350 is looked up as "voltage", lies outside 0 to
    // 300 and is refused before anything is sent. With 230 and phase 2 it goes out as "SOUR:VOLT2
    // 230". Commands without a value or a limit, such as output_on, skip the check.
    if (args.value && in_.limits.contains(quantity)) {
        const Range r = in_.limits.value(quantity);
        if (!r.contains(*args.value) || !std::isfinite(*args.value))
            return fail(ScpiFailure::OutOfRange, QStringLiteral("设定值 %1 超出范围 %2 到 %3，未发送")
                                                     .arg(*args.value)
                                                     .arg(r.lo)
                                                     .arg(r.hi));
    }
    return set(FillTemplate(in_.commands.value(key), args));
}

} // namespace kv::instruments
