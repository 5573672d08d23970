#include "link/qt_serial_device.h"

#include <cerrno>

#include <QDeadlineTimer>

#include "link/serial_link.h"

namespace kv {

bool QtSerialDevice::open(const std::string& systemName)
{
    port_.setPortName(QString::fromStdString(systemName));
    // A line that has hung up reads as end-of-file for ever, and Qt would poll it from the
    // event loop without end. The device is gone: let it go; transactions then fail at
    // once until the operator closes and reopens the port.
    QObject::connect(&port_, &QSerialPort::errorOccurred, &port_, [this](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ReadError || e == QSerialPort::ResourceError)
            QMetaObject::invokeMethod(&port_, [this] { port_.close(); }, Qt::QueuedConnection);
    });
    // Qt opens the port exclusively (lock file and TIOCEXCL) and in raw mode.
    errno = 0;
    if (!port_.open(QIODevice::ReadWrite)) {
        const int err = errno;
        systemError_ = port_.errorString().toStdString();
        // Qt reports a busy device and a forbidden one both as a permission error; errno
        // and Qt's own lock tell them apart.
        if (err == EBUSY || systemError_.find("locking") != std::string::npos)
            openError_ = OpenError::Busy;
        else if (err == EACCES || err == EPERM)
            openError_ = OpenError::Permission;
        else if (err == ENOENT || err == ENODEV || err == ENXIO)
            openError_ = OpenError::Missing;
        else if (port_.error() == QSerialPort::DeviceNotFoundError)
            openError_ = OpenError::Missing;
        else if (port_.error() == QSerialPort::PermissionError)
            openError_ = OpenError::Permission;
        else
            openError_ = OpenError::Other;
        return false;
    }
    port_.setFlowControl(QSerialPort::NoFlowControl);
    return true;
}

void QtSerialDevice::close()
{
    port_.close();
}

bool QtSerialDevice::applySettings(const LineSettings& s)
{
    QSerialPort::Parity parity = QSerialPort::NoParity;
    if (s.parity == Parity::Odd)
        parity = QSerialPort::OddParity;
    else if (s.parity == Parity::Even)
        parity = QSerialPort::EvenParity;
    const bool ok = port_.setBaudRate(s.baudRate) && port_.setDataBits(QSerialPort::Data8)
                    && port_.setParity(parity)
                    && port_.setStopBits(s.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop)
                    && port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!ok)
        noteError();
    port_.clearError();
    return ok;
}

void QtSerialDevice::drop(QSerialPort::Directions directions)
{
    if (port_.isOpen()) // it is closed once the line has hung up
        port_.clear(directions);
    port_.clearError();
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
    received = 0;
    first_ = last_ = std::chrono::microseconds(-1);
    QDeadlineTimer deadline(timeoutMs);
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
