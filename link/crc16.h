#pragma once

#include <cstdint>

namespace kv {

// CRC-16/MODBUS: start 0xFFFF, reflected polynomial 0xA001, no final XOR.
// On the wire the low byte goes first.
uint16_t Crc16(const uint8_t* data, int length);

} // namespace kv
