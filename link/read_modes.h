#pragma once

// The two ways the link reads a reply, beside the transaction's sequence: the default read
// runs to its read size or its time-out, as the transducer's protocol describes it; the
// quick read, chosen by the operator, ends as soon as the reply is complete.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "link/serial_link.h"

namespace kv {

// The station address parameter: its write may be answered from the new address.
constexpr uint16_t kAddressRegister = 45;

// A transducer given a new station address may answer that write from the new address; -1
// for every other request.
int NewStation(uint8_t function, uint16_t reg, uint16_t data);

// One transaction's reads on its device, and what they met: when the first and the last
// byte came (on the link's clock), a read that failed, a reply to another request, late
// bytes drained.
class ReplyReader {
public:
    using Clock = std::function<std::chrono::microseconds()>;
    ReplyReader(SerialDevice& device, Clock now) : device_(device), now_(std::move(now)) {}

    // A device read; false (and ioError) when the read itself failed.
    bool Read(uint8_t* buffer, size_t size, int timeoutMs, size_t& got);
    std::chrono::microseconds Now() const { return now_(); }
    // The reply's own times start after the echo.
    void ForgetTimes()
    {
        first = last = std::chrono::microseconds(-1);
        chunks.clear();
    }

    std::chrono::microseconds first{-1};
    std::chrono::microseconds last{-1};
    std::vector<Chunk> chunks; // of every read since the times were forgotten
    bool ioError = false;
    bool refused = false; // the quick read stopped at a reply to another request
    std::vector<uint8_t> drained;

private:
    SerialDevice& device_;
    Clock now_;
};

class ReadMode {
public:
    virtual ~ReadMode() = default;
    // The request waits until the line has been quiet since the last byte received.
    virtual bool WaitsForQuiet() const = 0;
    // How long the request's own echo may take to come back, on a line that echoes.
    virtual int EchoTimeoutMs(const LineSettings& line, uint32_t readMultiplier, size_t frameSize) const = 0;
    // Reads the reply into `reply` (sized to the read size) within timeoutMs; returns how
    // many bytes it holds.
    virtual size_t Read(ReplyReader& reader, const LineSettings& line, const TransactionRequest& request,
                        int timeoutMs, std::vector<uint8_t>& reply) const = 0;
    // A reply whose CRC holds and which is no exception is this request's answer.
    virtual bool Takes(const std::vector<uint8_t>& reply, const TransactionRequest& request) const = 0;
};

// The longest silence between the bytes that came in these chunks: the time from one chunk to
// the next, less the wire time of the later one's bytes; zero when they came back to back.
std::chrono::microseconds LongestSilence(const std::vector<Chunk>& chunks, std::chrono::nanoseconds characterTime);
// Modbus RTU's longest silence inside a frame: 1.5 characters, 750 us above 19200 bit/s.
std::chrono::microseconds FrameSilenceLimit(const LineSettings& line);

const ReadMode& DefaultReadMode();
const ReadMode& QuickReadMode();

} // namespace kv
