#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/crc16.h"
#include "link/device_access.h"
#include "link/serial_device.h"

namespace kv {

// How a transaction's reply read, or why a port call failed.
enum class LinkOutcome {
    Answered,      // a reply the request takes
    NoReply,       // nothing came within the time-out
    BadCrc,        // bytes came, their CRC does not hold
    ShortReply,    // fewer bytes than the reply needs
    LongReply,     // more bytes than the reply holds
    Exception,     // the transducer refused the request; LinkResult::exceptionCode says why
    OtherStation,  // a reply from a station that was not asked
    OtherFunction, // a reply with another function code
    OtherRequest,  // a reply that answers another request: byte count, register or value differ
    EchoMismatch,  // the line's echo of the request differs from what was sent (a collision)
    Echo,          // the request's own bytes came back: the line echoes and echo removal is off
    PortNotOpen,   // no port is held
    OpenFailed,    // the port would not open or take its line setting; see LinkResult::openError
    IoError,       // a write or read on an open port failed
    PortGone,      // the device went away (unplugged): nothing more is sent until it is reopened
};

// OpenError (why an open failed) is declared with the serial device, which reports it.

// What became of one transaction, open or close. `ok` is the verdict, the bool the call
// returned and the command acts on; the rest is what the link saw on the way, for whoever
// wants to know why. The two are judged apart: the default link takes a reply from another
// station or one a word short, and then `ok` holds while `outcome` says what was odd.
struct LinkResult {
    bool ok = true;
    LinkOutcome outcome = LinkOutcome::Answered;
    uint8_t exceptionCode = 0;    // Exception only
    OpenError openError = OpenError::None;
    std::string systemError;      // OpenFailed, IoError, PortGone: the system's own words
    std::optional<DeviceAccess> access; // OpenFailed for want of permission: who may open the device
    std::vector<uint8_t> echo;    // with echo removal: the request's echo, read ahead of the reply
    std::vector<uint8_t> drained; // late bytes dropped after the reply (kept only while watched)
    // The longest silence inside the reply when it was longer than a frame allows and than the
    // port can be wrong by (Modbus RTU's framing fault, whatever the bytes); zero otherwise.
    std::chrono::microseconds gap{0};
};

// The result of the last transaction, open or close of the process-wide link.
const LinkResult& LastLinkResult();

// One thing that happened on the wire (link/wire_observer.h).
struct WireEvent;
using WireObserver = std::function<void(const WireEvent&)>;

// The request a transaction sends and its reply is judged against.
struct TransactionRequest {
    uint8_t station;
    uint8_t function;
    uint16_t reg;
    uint16_t data; // a count or a value
};

class ReplyReader;
class ReadMode;

// The one serial port of the program and the line settings it was opened with.
struct TPortState {
    std::unique_ptr<SerialDevice> handle; // null while no port is held
    LineSettings savedSettings;
    uint32_t writeMultiplier = 0; // ms per byte
    uint32_t readMultiplier = 0;  // ms per byte
};

// The process-wide link's port.
extern TPortState& PortState;

using RegisterBlock = std::array<uint16_t, 256>;
using Frame = std::array<uint8_t, 8>;

enum FunctionCode : uint8_t {
    FnReadRegisters = 0x03,
    FnWriteRegister = 0x06,
    FnReadRaw = 0x30,
    FnWriteParameter = 0x31,
    FnReadParameter = 0x32,
};

// Baud index 1..10 of the link; anything else is 9600 bit/s.
struct BaudEntry {
    int rate;
    uint32_t multiplier;
};
BaudEntry BaudTableEntry(int baudIndex);
// Parity code 1 none, 2 odd, 3 even; stop-bit code 2 two, otherwise one.
Parity ParityFromCode(int parityCode);
int StopBitsFromCode(int stopBitCode);

Frame BuildFrame(uint8_t station, uint8_t function, uint16_t reg, uint16_t data);
// More than four bytes whose last two are the CRC of the rest, low byte first.
bool ReplyCrcValid(const uint8_t* reply, size_t length);
// The device refused the request: function byte with the top bit set.
bool IsExceptionReply(const uint8_t* reply, size_t length, uint8_t function);
// (length - 5) / 2 big-endian words from byte 3 on; returns how many were stored.
int ParseWords(const uint8_t* reply, size_t length, RegisterBlock& words);

// Quick link: how long the reply to a request with this function (and, for block reads,
// this count) is, judged from the `received` bytes so far. Fewer than the answer means
// more must come; a block reply shorter than asked counts once its own byte count and CRC
// say it is whole.
size_t QuickReplyLength(const uint8_t* reply, size_t received, uint8_t function, uint8_t count);
// A reply that repeats the search's probes at station 0 byte for byte: the request's echo. No
// transducer answers the address probe so (one at address 0 reports 0, any other answers from
// its own address), and the line-setting probe only one at address 0 set to 300 bit/s, odd
// parity, one stop bit.
bool IsCertainEcho(const uint8_t* reply, size_t length, uint8_t station, uint8_t function, uint16_t reg,
                   uint16_t data);
// The reply comes from the station asked (any station for station 0; `newStation` too, when
// it is 0..255) and carries the request's function, plain or as an exception.
bool ReplyAnswersRequest(const uint8_t* reply, size_t length, uint8_t station, uint8_t function,
                         int newStation = -1);
// Quick link: the reply answers this request and no other. A block reply's byte count is twice
// the count asked and the bytes received are just that many; a single-register reply (0x06,
// 0x31, 0x32) names the request's register.
bool ReplyMatchesRequest(const uint8_t* reply, size_t length, uint8_t function, uint16_t reg, uint8_t count);
// Quick link timing on a line setting.
struct QuickTiming {
    int silentMs;                    // no first byte by then (from the start of the read): nobody answers
    std::chrono::microseconds quiet; // 3.5 characters without a byte (1.75 ms above 19200 bit/s): the end of a frame
};
QuickTiming QuickTimingFor(const LineSettings& line);

// The millisecond tick counter that BusyWait reads; wraps around at 2^32.
using TickCounter = std::function<uint32_t()>;
// How BusyWait sleeps in quick mode (empty: the thread sleeps); tests move a fake clock on.
using Sleeper = std::function<void(uint32_t milliseconds)>;
// The link's clock for the times of wire events, read without moving it (empty: steady clock).
using LinkClock = std::function<std::chrono::microseconds()>;

// One serial link: the port and its saved line settings, the link mode, the clock, the
// sleeper and where its devices come from, and whoever watches its wire. Everything the
// commands do goes through one of these, on the thread that owns it.
class SerialLink {
public:
    TPortState port;

    // Where Open gets its devices from: Qt SerialPort unless a test puts another here
    // (an empty factory restores Qt SerialPort, an empty counter the steady clock).
    void SetDeviceFactory(DeviceFactory factory) { factory_ = std::move(factory); }
    void SetTickCounter(TickCounter counter) { ticks_ = std::move(counter); }
    void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
    void SetClock(LinkClock clock)
    {
        clock_ = std::move(clock);
        quietUntil_ = {};
    }
    // Where the USB adapters' latency timers are read (a test's fake tree; "/sys" by default).
    void SetSysfsRoot(std::string root) { sysfsRoot_ = std::move(root); }
    uint32_t GetTickCount();
    std::chrono::microseconds Now() const;

    // Quick link, chosen by the operator at start: a read ends as soon as its reply is
    // complete, a read that gets no first byte soon ends as silent, a request goes out only
    // once the line has been quiet for 3.5 characters since the last byte received, a reply
    // to another station, function or request is not taken, and BusyWait sleeps. Off by
    // default: every read then runs to its read size or its time-out.
    void SetQuick(bool on) { quick_ = on; }
    bool Quick() const { return quick_; }
    // Echo removal, chosen by the operator for a two-wire adapter that hears its own
    // requests: after the write the link reads the request's own 8 bytes and drops them; bytes
    // that differ from the request fail the transaction (EchoMismatch). Off by default.
    // Without it, an echo is never taken as an answer (Echo): a certain echo (IsCertainEcho),
    // and, once the line has echoed so, any reply that repeats its request byte for byte (on
    // such a line a real answer only ever comes after the echo).
    void SetEcho(bool on) { echo_ = on; }
    bool Echo() const { return echo_; }
    // Takes only the answer to each request, on either link: a reply from another station, with
    // another function or to another request fails its transaction, as the quick link's do.
    // Off by default, where the described link takes them; the station's own link turns it on.
    void SetAnswersOnly(bool on) { answersOnly_ = on; }
    bool AnswersOnly() const { return answersOnly_; }

    bool Open(int port, int baudIndex, int parityCode, int stopBitCode);
    bool Close();
    int32_t BusyWait(int32_t milliseconds);
    bool ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount);
    bool ReadRawRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount);
    bool ReadParameter(uint8_t station, uint16_t reg, uint16_t& value);
    bool WriteParameter(uint8_t station, uint16_t reg, uint16_t value);
    bool WriteRegister(uint8_t station, uint16_t reg, uint16_t value);

    // What became of the last transaction, open or close.
    const LinkResult& LastResult() const { return last_; }
    bool IsOpen() const { return port.handle != nullptr; }
    int PortNumber() const { return portNumber_; }
    const std::string& DeviceName() const { return deviceName_; }

    // Whose link this is, carried by each of its events (empty: the tool's own).
    void SetName(std::string name) { name_ = std::move(name); }
    const std::string& Name() const { return name_; }

    // This link's own observers; the process-wide ones (AddWireObserver) see it as well.
    int AddObserver(WireObserver observer);
    void RemoveObserver(int handle);

private:
    // What a transaction asks of the sequence beside its frame.
    struct Exchange {
        size_t readSize;
        bool busyWaitDuringWrite; // WriteParameter's 100 ms, while the frame may still go out
        bool readsReply;          // false: the write of a new line setting switches the line
        // The transaction's own check of a whole reply (its value, its length).
        bool (*holds)(const std::vector<uint8_t>& reply, uint16_t data);
    };
    // One request and what became of it, left by the sequence for the observers.
    struct Transaction {
        TransactionRequest request{};
        Frame frame{};
        bool sent = false; // the frame was handed to the driver
        std::chrono::system_clock::time_point sentAt;
        std::vector<uint8_t> reply;
        // From when the request's last bit left (the end of the write and the frame's wire
        // time); none when no byte came or the times would measure the write's wait instead
        // of the transducer.
        std::optional<std::chrono::microseconds> firstByte;
        std::optional<std::chrono::microseconds> complete;
        LinkResult result;
        // What the line held before the request, and the request it may answer.
        DroppedInput purged;
        std::optional<TransactionRequest> previous;
        std::chrono::system_clock::time_point echoAt;
        std::chrono::system_clock::time_point replyAt;
        // The link's clock and the time of day at the end of the write, to tell the one by the other.
        std::chrono::microseconds handedAt{0};
        std::chrono::microseconds writeEnd{0};
        std::chrono::system_clock::time_point writeEndAt;
        std::chrono::system_clock::time_point At(std::chrono::microseconds onLink) const;
    };
    const ReadMode& Mode() const;
    // The quick link: sleeps until the line has been quiet long enough for the next request.
    void WaitQuiet();
    void NoteQuiet(std::chrono::microseconds lastByte);
    void SleepFor(std::chrono::microseconds time);
    // The transaction as the last result and the observers see it; returns the result.
    const LinkResult& Transact(const Exchange& ex, const TransactionRequest& request, std::vector<uint8_t>& reply);
    // The steps of one transaction in the order the transducer expects them.
    Transaction Run(const Exchange& ex, const TransactionRequest& request);
    // Purges, applies the line setting and writes the frame; false when one of them failed.
    bool Send(SerialDevice& dev, const Exchange& ex, Transaction& t);
    // With echo removal: reads and drops the request's own bytes; false when they did not come back.
    bool DropEcho(SerialDevice& dev, ReplyReader& reader, const ReadMode& mode, Transaction& t);
    void Tell(const Transaction& t);
    void TellPurged(const DroppedInput& dropped, const std::optional<TransactionRequest>& previous,
                    std::chrono::system_clock::time_point when);
    bool ReadBlock(uint8_t function, uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words,
                   int& wordCount, size_t readSize);
    // Sets the last result of an open or close and tells the observers; returns its verdict.
    bool Report(const LinkResult& result, WireEvent&& event);
    void Notify(const WireEvent& event);
    // Someone watches: this link's observers or the process-wide ones.
    bool Watched() const;

    DeviceFactory factory_;
    TickCounter ticks_;
    Sleeper sleeper_;
    LinkClock clock_;
    bool quick_ = false;
    bool echo_ = false;
    bool answersOnly_ = false;
    std::string sysfsRoot_ = "/sys";
    // The quick link sends no request before this time on the link's clock: 3.5 characters
    // after the last byte received.
    std::chrono::microseconds quietUntil_{0};
    LinkResult last_;
    int portNumber_ = 0;
    std::string deviceName_;
    std::string name_;
    // The line has echoed a request back and no answer since came without the echo ahead of it.
    bool lineEchoes_ = false;
    // The request sent last on this port, which bytes found before the next may answer.
    std::optional<TransactionRequest> previous_;
    // Shared, so that the copy Notify walks calls the observers themselves, state and all.
    std::vector<std::pair<int, std::shared_ptr<WireObserver>>> observers_;
    int nextHandle_ = 1;
};

// The process-wide link, which the free functions below and the windows use.
SerialLink& Link();

// How a transaction's reply reads, judged from its bytes alone: the typed outcome of a
// reply of `length` bytes to this request (the link's bool result is decided apart).
LinkResult ClassifyReply(const uint8_t* reply, size_t length, uint8_t station, uint8_t function, uint16_t reg,
                         uint16_t data);

// Bytes found on the line before a request are a reply to `previous` (whole, maybe with more
// after it, or an exception), not noise nor another station's.
bool FormsReplyTo(const std::vector<uint8_t>& bytes, const TransactionRequest& previous);

// The process-wide link's clock for wire events.
std::chrono::microseconds LinkNow();

void SetDeviceFactory(DeviceFactory factory);
void SetTickCounter(TickCounter counter);
uint32_t GetTickCount();
void SetSleeper(Sleeper sleeper);
void SetLinkClock(LinkClock clock);
void SetQuickLink(bool on);
bool QuickLink();
void SetEchoLink(bool on);
bool EchoLink();
void SetSysfsRoot(std::string root);

// The program is ending (a termination signal): from now on every transaction of the
// process-wide link fails at once, sending nothing, so a command the interface thread is
// running stops between its transactions as at a failed one. Safe in a signal handler; the
// station's own links are not affected (their runs stop by their own request).
void SetLinkEnding(bool ending);
bool OpenPort(int port, int baudIndex, int parityCode, int stopBitCode);
bool ClosePort();
int32_t BusyWait(int32_t milliseconds);

// Block reads also report how many words the reply carried; callers treat fewer words
// than requested as a failed read.
bool ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount);
bool ReadRawRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount);
bool ReadParameter(uint8_t station, uint16_t reg, uint16_t& value);
bool WriteParameter(uint8_t station, uint16_t reg, uint16_t value);
bool WriteRegister(uint8_t station, uint16_t reg, uint16_t value);

} // namespace kv
