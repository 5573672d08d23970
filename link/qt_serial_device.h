#pragma once

#include <memory>

#include <QLockFile>
#include <QSerialPort>

#include "link/serial_device.h"

namespace kv {

// A line setting as Qt SerialPort's settings.
struct QtLineSettings {
    qint32 baudRate;
    QSerialPort::DataBits dataBits;
    QSerialPort::Parity parity;
    QSerialPort::StopBits stopBits;
    QSerialPort::FlowControl flowControl;
};
QtLineSettings QtSettingsFor(const LineSettings& settings);

// What Qt may hold of the bytes that come in: room for the largest reply and then some; what
// a line sends beyond that waits in the driver, or is dropped between transactions.
constexpr qint64 kReadBufferBytes = 4096;

// Where Qt SerialPort puts the lock file of a port given by this name: the first lock folder
// that can be read and that holds it or can take it; empty when none can.
QString PortLockFilePath(const QString& name);

// SerialDevice on Qt SerialPort, used with its blocking calls on the calling thread.
class QtSerialDevice final : public SerialDevice {
public:
    ~QtSerialDevice() override { close(); }
    bool open(const std::string& systemName) override;
    void close() override;
    bool applySettings(const LineSettings& settings) override;
    bool holdsSettings(const LineSettings& settings) const override;
    void purgeAll() override;
    void purgeInput() override;
    bool startWrite(const uint8_t* data, size_t size) override;
    bool finishWrite(int timeoutMs) override;
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override;
    bool gone() const override { return gone_; }
    OpenError openError() const override { return openError_; }
    std::string systemError() const override { return systemError_; }
    std::chrono::microseconds firstArrival() const override { return first_; }
    std::chrono::microseconds lastArrival() const override { return last_; }
    std::vector<Chunk> chunks() const override { return chunks_; }
    std::chrono::microseconds arrivalSlack() const override;
    void keepDropped(bool on) override;
    DroppedInput takeDropped() override;
    // What Qt still holds to write.
    qint64 bytesToWrite() const { return port_.bytesToWrite(); }
    // What Qt holds of the bytes that have come in.
    qint64 bytesBuffered() const { return port_.bytesAvailable(); }

private:
    bool failed() const;
    void drop(QSerialPort::Directions directions);
    // Drops what is pending in both directions after a failure; returns false.
    bool discardPending();
    void noteError();
    // Before input is thrown away: keeps it, when asked to.
    void keepInput(bool pull);
    QSerialPort port_;
    // Opened by its real path, which Qt locks; the name given is locked as well, so that a
    // program given that name meets this one too.
    std::unique_ptr<QLockFile> nameLock_;
    // Inside one of the link's calls; bytes that come while none runs are dropped.
    bool inCall_ = false;
    OpenError openError_ = OpenError::None;
    std::string systemError_;
    bool gone_ = false; // hung up: unplugged or switched off
    std::chrono::microseconds first_{-1};
    std::chrono::microseconds last_{-1};
    std::vector<Chunk> chunks_;
    bool keep_ = false;
    DroppedInput dropped_;
};

} // namespace kv
