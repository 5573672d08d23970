#pragma once

#include <cstdint>
#include <vector>

#include "link/crc16.h"

namespace kv::test {

// The bytes followed by their CRC, low byte first, as the transducer sends a reply.
inline std::vector<uint8_t> WithCrc(std::vector<uint8_t> b)
{
    const uint16_t crc = Crc16(b.data(), static_cast<int>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

} // namespace kv::test
