#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

enum class Parity { None, Odd, Even };

// The line setting put on the wire. Data bits are always 8, no flow control.
struct LineSettings {
    int baudRate = 9600;
    Parity parity = Parity::None;
    int stopBits = 1;
};

// Bits of one character on the wire: start bit, 8 data bits, the parity bit if any, stop bits.
inline int CharacterBits(const LineSettings& s)
{
    return 1 + 8 + (s.parity == Parity::None ? 0 : 1) + s.stopBits;
}

inline bool operator==(const LineSettings& a, const LineSettings& b)
{
    return a.baudRate == b.baudRate && a.parity == b.parity && a.stopBits == b.stopBits;
}

// Bytes that came in one piece, and when the last of them did (on the link's clock).
struct Chunk {
    std::chrono::microseconds at;
    size_t bytes;
};

// Input a device threw away: by a purge, or because it came while none of the link's calls
// ran.
struct DroppedInput {
    std::vector<uint8_t> bytes;
    size_t beyond = 0; // dropped past what is kept
    std::chrono::microseconds last{-1}; // when the device last saw some, on the link's clock
};

// Why an open failed, as far as the system says.
enum class OpenError { None, Missing, Busy, Permission, Settings, Other };

// The few services the register link needs from a serial port. The product runs on
// Qt SerialPort; tests run the same link code on an in-process transducer.
class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Opens the device exclusively in raw mode; false when it is missing or held.
    virtual bool open(const std::string& systemName) = 0;
    virtual void close() = 0;
    // 8 data bits, no flow control, the given rate, parity and stop bits.
    virtual bool applySettings(const LineSettings& settings) = 0;
    // The port still has this line setting, as the driver reports it; false when it cannot
    // tell. Asking costs less than applying it again.
    virtual bool holdsSettings(const LineSettings&) const { return false; }
    // Drops pending output and buffered input.
    virtual void purgeAll() = 0;
    // Drops buffered input only.
    virtual void purgeInput() = 0;
    // Starts sending; the bytes may still be under way when this returns.
    virtual bool startWrite(const uint8_t* data, size_t size) = 0;
    // Waits until the bytes have gone out; false when that fails or takes longer than timeoutMs.
    virtual bool finishWrite(int timeoutMs) = 0;
    // Reads until `size` bytes have arrived or timeoutMs has passed, whichever comes first,
    // and delivers what arrived in `received`. False only when the read itself failed.
    virtual bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) = 0;

    // The device went away (unplugged, switched off): nothing reaches it until the port is
    // closed and opened again. systemError() keeps the system's words for it.
    virtual bool gone() const { return false; }
    // Why the last open failed and the system's words for it; a device that cannot tell
    // says Other.
    virtual OpenError openError() const { return OpenError::Other; }
    virtual std::string systemError() const { return {}; }
    // When the first and the last byte of the latest read arrived, on the link's clock
    // (LinkNow()); negative when no byte came or the device cannot tell.
    virtual std::chrono::microseconds firstArrival() const { return std::chrono::microseconds(-1); }
    virtual std::chrono::microseconds lastArrival() const { return std::chrono::microseconds(-1); }
    // The pieces the latest read got, in order; empty when the device cannot tell.
    virtual std::vector<Chunk> chunks() const { return {}; }
    // How much later than its last bit a byte may be seen (a UART's receive time-out, the
    // driver, the scheduler): a silence shorter than this cannot be told from none.
    virtual std::chrono::microseconds arrivalSlack() const { return std::chrono::microseconds::max(); }
    // While on, what the device throws away of its input is kept for takeDropped; off, nothing
    // is kept and nothing else changes.
    virtual void keepDropped(bool) {}
    virtual DroppedInput takeDropped() { return {}; }
};

using DeviceFactory = std::function<std::unique_ptr<SerialDevice>()>;

} // namespace kv
