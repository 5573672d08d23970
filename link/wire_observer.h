#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/serial_link.h"

namespace kv {

// One thing that happened on the wire, in the order it happened.
struct WireEvent {
    enum class Kind {
        Open,    // an open attempt: `result` says whether it worked and why not
        Close,
        Request, // a frame was sent: `bytes`
        Reply,   // a transaction ended: `bytes` received (empty for silence), `result`
        Notice,  // something the operator should know about the port: `text`
        Purged,  // bytes the line held before a request (or at a close), thrown away: `bytes`;
                 // the request before them in station..data, `lateReply` when they answer it
        Echo,    // with echo removal: the request's own bytes, read and dropped ahead of the reply
    };
    Kind kind = Kind::Notice;
    // Time of day: a request's when its last bit left, a reply's when its last byte came.
    std::chrono::system_clock::time_point when;
    std::string link;            // whose link: empty for the tool's own, else the name its owner gave
    int port = 0;                // COMn
    std::string device;          // the system device behind COMn
    std::string opened;          // Open only: the path opened (OpenPath of `device`)
    LineSettings line;
    uint8_t station = 0;
    uint8_t function = 0;
    uint16_t reg = 0;
    uint16_t data = 0;           // the request's data word: a count or a value
    std::vector<uint8_t> bytes;
    LinkResult result;           // Open, Close, Reply: the verdict and what was noticed
    // From when the request's last bit left (the end of its write and its wire time): the
    // first byte of the reply, and its last (Reply only; none when no byte came). Negative
    // for a line that answers faster than a real one carries the request (a simulator).
    std::optional<std::chrono::microseconds> firstByte;
    std::optional<std::chrono::microseconds> complete;
    std::string text;            // Notice only
    bool lateReply = false;      // Purged only
    bool hasRequest = true;      // Purged: false when no request came before them on this port
    size_t moreBytes = 0;        // Purged: thrown away beyond those in `bytes`
};

// Observers see every event of every link in the process (the tool's own and any other,
// such as the station's), on the thread that runs that link. Returns a handle for
// RemoveWireObserver, which waits for a call in progress on another thread to end.
int AddWireObserver(WireObserver observer);
void RemoveWireObserver(int handle);

} // namespace kv
