#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/serial_device.h"

namespace kv {

// What became of one transaction or port call. The link's bool results stay the API the
// commands speak; this is for whoever wants to know why.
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
    PortNotOpen,   // no port is held
    OpenFailed,    // the port would not open or take its line setting; see LinkResult::openError
    IoError,       // a write or read on an open port failed
};

// OpenError (why an open failed) is declared with the serial device, which reports it.

struct LinkResult {
    LinkOutcome outcome = LinkOutcome::Answered;
    uint8_t exceptionCode = 0;    // Exception only
    OpenError openError = OpenError::None;
    std::string systemError;      // OpenFailed, IoError: the system's own words
};

// The result of the last transaction, open or close of the process-wide link.
const LinkResult& LastLinkResult();

// One thing that happened on the wire, in the order it happened.
struct WireEvent {
    enum class Kind {
        Open,    // an open attempt: `result` says whether it worked and why not
        Close,
        Request, // a frame was sent: `bytes`
        Reply,   // a transaction ended: `bytes` received (empty for silence), `result`
        Notice,  // something the operator should know about the port: `text`
    };
    Kind kind = Kind::Notice;
    std::chrono::system_clock::time_point when; // time of day
    int port = 0;                // COMn
    std::string device;          // the system device behind COMn
    LineSettings line;
    uint8_t station = 0;
    uint8_t function = 0;
    uint16_t reg = 0;
    uint16_t data = 0;           // the request's data word: a count or a value
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> echo;   // with echo removal: the echo read ahead of the reply
    size_t drained = 0;          // late bytes dropped after the reply
    LinkResult result;
    // From the end of the write: the first byte of the reply, and its last (Reply only;
    // negative when no byte came).
    std::chrono::microseconds firstByte{-1};
    std::chrono::microseconds complete{-1};
    std::string text;            // Notice only
};

using WireObserver = std::function<void(const WireEvent&)>;

// Observers see every event of the process-wide link, on the thread that runs it.
// Returns a handle for RemoveWireObserver.
int AddWireObserver(WireObserver observer);
void RemoveWireObserver(int handle);

} // namespace kv
