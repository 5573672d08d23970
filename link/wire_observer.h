#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
    };
    Kind kind = Kind::Notice;
    std::chrono::system_clock::time_point when; // time of day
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
    // From the end of the write: the first byte of the reply, and its last (Reply only;
    // negative when no byte came).
    std::chrono::microseconds firstByte{-1};
    std::chrono::microseconds complete{-1};
    std::string text;            // Notice only
};

// Observers see every event of every link in the process (the tool's own and any other,
// such as the station's), on the thread that runs that link. Returns a handle for
// RemoveWireObserver, which waits for a call in progress on another thread to end.
int AddWireObserver(WireObserver observer);
void RemoveWireObserver(int handle);

} // namespace kv
