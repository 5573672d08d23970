#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "link/crc16.h"
#include "link/serial_device.h"

namespace kv::test {

// The bytes followed by their CRC, low byte first, as the transducer sends a reply.
inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> b)
{
    const uint16_t crc = Crc16(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// A line on which every request is answered with the same scripted bytes, handed out
// across as many reads as the link makes.
class ScriptedDevice final : public SerialDevice {
public:
    explicit ScriptedDevice(std::shared_ptr<const std::vector<uint8_t>> reply) : reply_(std::move(reply)) {}
    bool open(const std::string&) override { return true; }
    void close() override {}
    bool applySettings(const LineSettings&) override { return true; }
    void purgeAll() override {}
    void purgeInput() override {}
    bool startWrite(const uint8_t*, size_t) override
    {
        next_ = 0;
        return true;
    }
    bool finishWrite(int) override { return true; }
    bool read(uint8_t* buffer, size_t size, int, size_t& received) override
    {
        received = std::min(size, reply_->size() - next_);
        if (received)
            std::memcpy(buffer, reply_->data() + next_, received);
        next_ += received;
        return true;
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> reply_;
    size_t next_ = 0;
};

} // namespace kv::test
