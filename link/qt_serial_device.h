#pragma once

#include <QSerialPort>

#include "link/serial_device.h"

namespace kv {

// SerialDevice on Qt SerialPort, used with its blocking calls on the calling thread.
class QtSerialDevice final : public SerialDevice {
public:
    bool open(const std::string& systemName) override;
    void close() override;
    bool applySettings(const LineSettings& settings) override;
    void purgeAll() override;
    void purgeInput() override;
    bool startWrite(const uint8_t* data, size_t size) override;
    bool finishWrite(int timeoutMs) override;
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override;
    OpenError openError() const override { return openError_; }
    std::string systemError() const override { return systemError_; }
    std::chrono::microseconds firstArrival() const override { return first_; }
    std::chrono::microseconds lastArrival() const override { return last_; }
    // What Qt still holds to write.
    qint64 bytesToWrite() const { return port_.bytesToWrite(); }

private:
    bool failed() const;
    void drop(QSerialPort::Directions directions);
    // Drops what is pending in both directions after a failure; returns false.
    bool discardPending();
    void noteError();
    QSerialPort port_;
    OpenError openError_ = OpenError::None;
    std::string systemError_;
    std::chrono::microseconds first_{-1};
    std::chrono::microseconds last_{-1};
};

} // namespace kv
