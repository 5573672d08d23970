#pragma once

// What the fuzz targets share: a hard stop on a broken property, and a line that answers
// parameter reads from a table.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "link/serial_link.h"
#include "tests/scripted_device.h"

namespace kv::fuzz {

inline void check(bool condition, const char* property)
{
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Answers every 0x32 request with the register's value from `params`, as the transducer
// would; from request number `silentFrom` on it answers nothing.
struct ParameterLine {
    std::array<uint16_t, 256> params{};
    int silentFrom = -1;
    int requests = 0;
    std::vector<Frame> frames;
};

class ParameterDevice final : public SerialDevice {
public:
    explicit ParameterDevice(std::shared_ptr<ParameterLine> line) : line_(std::move(line)) {}
    bool open(const std::string&) override { return true; }
    void close() override {}
    bool applySettings(const LineSettings&) override { return true; }
    void purgeAll() override { pending_.clear(); }
    void purgeInput() override { pending_.clear(); }
    bool startWrite(const uint8_t* data, size_t size) override
    {
        if (size != 8)
            return false;
        Frame f;
        std::memcpy(f.data(), data, 8);
        line_->frames.push_back(f);
        const int n = line_->requests++;
        if (data[1] != FnReadParameter || (line_->silentFrom >= 0 && n >= line_->silentFrom))
            return true;
        const uint16_t v = line_->params[data[3]];
        pending_ = test::WithCrc({data[0], data[1], data[2], data[3], static_cast<uint8_t>(v >> 8),
                                  static_cast<uint8_t>(v & 0xFF)});
        return true;
    }
    bool finishWrite(int) override { return true; }
    bool read(uint8_t* buffer, size_t size, int, size_t& received) override
    {
        received = std::min(size, pending_.size());
        if (received)
            std::memcpy(buffer, pending_.data(), received);
        pending_.clear();
        return true;
    }

private:
    std::shared_ptr<ParameterLine> line_;
    std::vector<uint8_t> pending_;
};

} // namespace kv::fuzz
