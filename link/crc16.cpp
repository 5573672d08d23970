/*
 * Computes the checksum bit by bit, without a table; a length of zero reads nothing and gives
 * 0xFFFF.
 */
#include "link/crc16.h"

namespace kv {

uint16_t Crc16(const uint8_t* data, int length)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool lowBit = crc & 1u;
            crc >>= 1;
            if (lowBit)
                crc ^= 0xA001;
        }
    }
    return crc;
}

} // namespace kv
