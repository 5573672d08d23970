#include "link/qt_serial_device.h"

#include <QDeadlineTimer>

namespace kv {

bool QtSerialDevice::open(const std::string& systemName)
{
    port_.setPortName(QString::fromStdString(systemName));
    // Qt opens the port exclusively (lock file and TIOCEXCL) and in raw mode.
    if (!port_.open(QIODevice::ReadWrite))
        return false;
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
    port_.clearError();
    return ok;
}

void QtSerialDevice::purgeAll()
{
    port_.clear(QSerialPort::AllDirections);
    port_.clearError();
}

void QtSerialDevice::purgeInput()
{
    port_.clear(QSerialPort::Input);
    port_.clearError();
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
    port_.clear(QSerialPort::AllDirections);
    port_.clearError();
    return false;
}

bool QtSerialDevice::startWrite(const uint8_t* data, size_t size)
{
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
    QDeadlineTimer deadline(timeoutMs);
    // waitForReadyRead returns on the first chunk: keep collecting until the read size has
    // arrived or the deadline has passed, as the transducer's framing has no end marker.
    for (;;) {
        const qint64 n = port_.read(reinterpret_cast<char*>(buffer + received),
                                    static_cast<qint64>(size - received));
        if (n < 0)
            return discardPending();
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
