#include "link/qt_serial_device.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include "link/port_names.h"
#include "link/serial_link.h"

namespace kv {

namespace {

// Marks a call of the link for its length.
class InCall {
public:
    explicit InCall(bool& flag) : flag_(flag), was_(flag) { flag_ = true; }
    ~InCall() { flag_ = was_; }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

private:
    bool& flag_;
    bool was_;
};

#ifdef Q_OS_UNIX
speed_t SpeedConstant(int baudRate)
{
    switch (baudRate) {
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

bool TermiosHolds(const termios& t, const LineSettings& s)
{
    const speed_t speed = SpeedConstant(s.baudRate);
    const bool parity = s.parity != Parity::None;
    return speed != B0 && cfgetospeed(&t) == speed && cfgetispeed(&t) == speed && (t.c_cflag & CSIZE) == CS8
           && ((t.c_cflag & PARENB) != 0) == parity
           && (!parity || ((t.c_cflag & PARODD) != 0) == (s.parity == Parity::Odd))
           && ((t.c_cflag & CSTOPB) != 0) == (s.stopBits == 2) && (t.c_cflag & CRTSCTS) == 0
           && (t.c_iflag & (IXON | IXOFF)) == 0;
}
#endif

} // namespace

QString PortLockFilePath(const QString& name)
{
    // The folders and the rule Qt SerialPort's own lock takes on Unix, so that the two meet.
    static const char* const folders[] = {"/var/lock",  "/etc/locks",        "/var/spool/locks", "/var/spool/uucp",
                                          "/tmp",       "/var/tmp",          "/var/lock/lockdev", "/run/lock"};
    QSerialPort named;
    named.setPortName(name);
    QString file = named.portName();
    file.replace(QLatin1Char('/'), QLatin1Char('_'));
    file.prepend(QLatin1String("/LCK.."));
    QStringList candidates;
    for (const char* f : folders)
        candidates << QString::fromLatin1(f);
    candidates << QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    for (const QString& folder : candidates) {
        const QFileInfo info(folder);
        if (info.isReadable() && (QFile::exists(folder + file) || info.isWritable()))
            return folder + file;
    }
    return {};
}

QtLineSettings QtSettingsFor(const LineSettings& s)
{
    QSerialPort::Parity parity = QSerialPort::NoParity;
    if (s.parity == Parity::Odd)
        parity = QSerialPort::OddParity;
    else if (s.parity == Parity::Even)
        parity = QSerialPort::EvenParity;
    return {s.baudRate, QSerialPort::Data8, parity, s.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop,
            QSerialPort::NoFlowControl};
}

bool QtSerialDevice::open(const std::string& systemName)
{
    // By its real path: two programs given two names of one device (a by-id link and its
    // ttyUSBn) meet the same lock, which root, unlike the terminal's exclusive flag, cannot pass.
    const std::string path = OpenPath(systemName);
    const QString given = QString::fromStdString(systemName);
    const QString lockPath = PortLockFilePath(given);
    nameLock_.reset();
    if (!lockPath.isEmpty() && lockPath != PortLockFilePath(QString::fromStdString(path))) {
        nameLock_ = std::make_unique<QLockFile>(lockPath);
        nameLock_->setStaleLockTime(0); // only a lock whose program has ended is stale
        if (!nameLock_->tryLock(0)) {
            nameLock_.reset();
            openError_ = OpenError::Busy;
            systemError_ = "locked as " + systemName + " by another program (" + lockPath.toStdString() + ")";
            return false;
        }
    }
    port_.setPortName(QString::fromStdString(path));
    // A line that has hung up reads as end-of-file for ever, and Qt would poll it from the
    // event loop without end. The device is gone: let it go; transactions then fail at
    // once until the operator closes and reopens the port.
    gone_ = false;
    QObject::connect(&port_, &QSerialPort::errorOccurred, &port_, [this](QSerialPort::SerialPortError e) {
        if ((e == QSerialPort::ReadError || e == QSerialPort::ResourceError) && !gone_) {
            gone_ = true;
            systemError_ = port_.errorString().toStdString();
            QMetaObject::invokeMethod(&port_, [this] { port_.close(); }, Qt::QueuedConnection);
        }
    });
    // Qt's read buffer grows without bound by default: a line that streams while nobody asks
    // would grow the program with it. Between transactions what comes in goes, as the next
    // purge would drop it anyway.
    port_.setReadBufferSize(kReadBufferBytes);
    QObject::connect(&port_, &QSerialPort::readyRead, &port_, [this] {
        if (!inCall_ && port_.isOpen()) {
            keepInput(false);
            port_.clear(QSerialPort::Input);
        }
    });
    // Qt opens the port exclusively (lock file and TIOCEXCL) and in raw mode.
    errno = 0;
    if (!port_.open(QIODevice::ReadWrite)) {
        const int err = errno;
        nameLock_.reset();
        systemError_ = port_.errorString().toStdString();
        // Qt reports a busy device (its lock file held by another program) and a forbidden
        // one both as a permission error, in words that depend on the language: a device
        // that this user may open is busy, not forbidden.
#ifdef Q_OS_UNIX
        // As the open was judged: by the effective user and groups.
        const bool permitted = ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
#else
        const bool permitted = true; // Windows denies a port only while another program holds it
#endif
        // Qt's own error code first: errno may be left over from its lock file.
        const QSerialPort::SerialPortError qtError = port_.error();
        if (qtError == QSerialPort::PermissionError || err == EBUSY || err == EACCES || err == EPERM)
            openError_ = err == EBUSY || permitted ? OpenError::Busy : OpenError::Permission;
        else if (qtError == QSerialPort::DeviceNotFoundError || err == ENOENT || err == ENODEV || err == ENXIO)
            openError_ = OpenError::Missing;
        else
            openError_ = OpenError::Other;
        return false;
    }
    port_.setFlowControl(QSerialPort::NoFlowControl);
    return true;
}

void QtSerialDevice::close()
{
    if (port_.isOpen()) {
        // Qt puts the earlier terminal settings back on close, which would cut what is still
        // going out at the old rate: let it go out first, at most for its time on the wire.
        const InCall call(inCall_);
        const qint64 rate = std::max<qint64>(port_.baudRate(), 300);
        QDeadlineTimer deadline(port_.bytesToWrite() * 12 * 1000 / rate + 100);
        while (port_.bytesToWrite() > 0 && !deadline.hasExpired()) {
            if (!port_.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
                break;
        }
#ifdef Q_OS_UNIX
        if (port_.handle() >= 0)
            ::tcdrain(port_.handle());
#endif
    }
    port_.close();
    nameLock_.reset();
}

bool QtSerialDevice::applySettings(const LineSettings& s)
{
    const QtLineSettings q = QtSettingsFor(s);
    const bool ok = port_.setBaudRate(q.baudRate) && port_.setDataBits(q.dataBits) && port_.setParity(q.parity)
                    && port_.setStopBits(q.stopBits) && port_.setFlowControl(q.flowControl);
    if (!ok)
        noteError();
    port_.clearError();
    return ok;
}

bool QtSerialDevice::holdsSettings(const LineSettings& s) const
{
#ifdef Q_OS_UNIX
    // One ioctl, where applying the setting again takes eighteen and two flushes; a driver
    // that dropped part of it (a pseudo-terminal drops the parity) gets it applied again.
    termios t{};
    return port_.isOpen() && port_.handle() >= 0 && ::tcgetattr(port_.handle(), &t) == 0 && TermiosHolds(t, s);
#else
    Q_UNUSED(s);
    return false;
#endif
}

void QtSerialDevice::drop(QSerialPort::Directions directions)
{
    if (port_.isOpen()) { // it is closed once the line has hung up
        if (directions & QSerialPort::Input)
            keepInput(true);
        port_.clear(directions);
    }
    port_.clearError();
}

void QtSerialDevice::keepInput(bool pull)
{
    if (!keep_ || !port_.isOpen())
        return;
    const InCall call(inCall_);
    if (pull) // what the driver holds beside what Qt has read already
        port_.waitForReadyRead(0);
    const QByteArray got = port_.readAll();
    port_.clearError();
    if (got.isEmpty())
        return;
    const size_t room = static_cast<size_t>(kReadBufferBytes) - std::min(dropped_.bytes.size(), size_t(kReadBufferBytes));
    const size_t kept = std::min(room, static_cast<size_t>(got.size()));
    dropped_.bytes.insert(dropped_.bytes.end(), got.begin(), got.begin() + static_cast<qsizetype>(kept));
    dropped_.beyond += static_cast<size_t>(got.size()) - kept;
    dropped_.last = LinkNow();
}

void QtSerialDevice::keepDropped(bool on)
{
    keep_ = on;
    if (!on)
        dropped_ = {};
}

DroppedInput QtSerialDevice::takeDropped()
{
    return std::exchange(dropped_, {});
}

std::chrono::microseconds QtSerialDevice::arrivalSlack() const
{
    // A UART hands over the end of a reply after four characters of silence; the driver and
    // the scheduler add their own.
    LineSettings line;
    line.baudRate = std::max<qint32>(port_.baudRate(), 300);
    line.parity = port_.parity() == QSerialPort::NoParity ? Parity::None : Parity::Odd;
    line.stopBits = port_.stopBits() == QSerialPort::TwoStop ? 2 : 1;
    return std::chrono::microseconds(4LL * CharacterBits(line) * 1'000'000 / line.baudRate)
           + std::chrono::milliseconds(2);
}

void QtSerialDevice::purgeAll()
{
    drop(QSerialPort::AllDirections);
}

void QtSerialDevice::purgeInput()
{
    drop(QSerialPort::Input);
}

void QtSerialDevice::noteError()
{
    if (gone_) // the words of its going, not of what was tried on it since
        return;
    if (port_.error() != QSerialPort::NoError && port_.error() != QSerialPort::TimeoutError)
        systemError_ = port_.errorString().toStdString();
}

bool QtSerialDevice::failed() const
{
    const auto e = port_.error();
    return e != QSerialPort::NoError && e != QSerialPort::TimeoutError;
}

bool QtSerialDevice::discardPending()
{
    // Qt keeps unwritten bytes and retries them from the event loop; on a port that has
    // gone away every retry fails at once and the window would spin.
    noteError();
    drop(QSerialPort::AllDirections);
    return false;
}

bool QtSerialDevice::startWrite(const uint8_t* data, size_t size)
{
    const InCall call(inCall_);
    if (!port_.isOpen())
        return false;
    const qint64 n = port_.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    if (n != static_cast<qint64>(size))
        return discardPending();
    port_.flush(); // hands what it can to the driver without blocking
    return !failed() || discardPending();
}

bool QtSerialDevice::finishWrite(int timeoutMs)
{
    const InCall call(inCall_);
    QDeadlineTimer deadline(timeoutMs);
    while (port_.bytesToWrite() > 0) {
        if (deadline.hasExpired() || !port_.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
            const bool broken = failed() || port_.bytesToWrite() > 0;
            port_.clearError();
            if (broken)
                return discardPending();
        }
    }
    return !failed() || discardPending();
}

bool QtSerialDevice::read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received)
{
    const InCall call(inCall_);
    received = 0;
    first_ = last_ = std::chrono::microseconds(-1);
    chunks_.clear();
    QDeadlineTimer deadline(timeoutMs);
    // A read that may not wait still takes what the driver has already.
    if (timeoutMs <= 0 && port_.bytesAvailable() == 0 && !port_.waitForReadyRead(0)) {
        const bool broken = failed();
        port_.clearError();
        if (broken)
            return discardPending();
    }
    // waitForReadyRead returns on the first chunk: keep collecting until the read size has
    // arrived or the deadline has passed, as the transducer's framing has no end marker.
    for (;;) {
        const qint64 n = port_.read(reinterpret_cast<char*>(buffer + received),
                                    static_cast<qint64>(size - received));
        if (n < 0)
            return discardPending();
        if (n > 0) {
            last_ = LinkNow();
            if (received == 0)
                first_ = last_;
            chunks_.push_back({last_, static_cast<size_t>(n)});
        }
        received += static_cast<size_t>(n);
        if (received >= size)
            return true;
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return true;
        if (!port_.waitForReadyRead(static_cast<int>(remaining))) {
            const bool broken = failed(); // a read error or a hang-up
            port_.clearError(); // a time-out leaves an error state behind
            if (broken)
                return discardPending();
            if (port_.bytesAvailable() == 0 && deadline.hasExpired())
                return true;
        }
    }
}

} // namespace kv
