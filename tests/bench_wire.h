#pragma once

// What the wire itself takes for the bench's exchanges: 10 or more bits a character, the
// transducer's turnaround and the silence between frames.

#include <algorithm>

#include "link/serial_device.h"

namespace kv::test {

inline double CharsMs(const LineSettings& line, double chars)
{
    return chars * CharacterBits(line) * 1000.0 / line.baudRate;
}

// A request, the transducer's turnaround of 3.5 characters and its reply.
inline double ExchangeMs(const LineSettings& line, int replyBytes)
{
    return CharsMs(line, 8 + 3.5 + replyBytes);
}

// Back to back, a request may follow a reply only after 3.5 characters of silence, and at
// least 1.75 ms above 19200 bit/s.
inline double GapMs(const LineSettings& line)
{
    const double chars = CharsMs(line, 3.5);
    return line.baudRate > 19200 ? std::max(chars, 1.75) : chars;
}

inline double ExchangesMs(const LineSettings& line, int count, int replyBytes)
{
    return count * ExchangeMs(line, replyBytes) + (count - 1) * GapMs(line);
}

} // namespace kv::test
