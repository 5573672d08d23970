#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::sim {

// The simulator's log on a descriptor without ever holding up the line. A pipe whose reader
// does not read (a test harness that never looks at the output) or a paused terminal would
// otherwise block the simulator in its write, and every request meanwhile goes unanswered.
// What the descriptor cannot take at once waits here, in order, up to `bound` bytes; lines
// beyond are dropped and counted, and the count is written once the reader has caught up.
class LogOutput {
public:
    static constexpr size_t kDefaultBound = size_t{4} << 20;
    explicit LogOutput(int fd, size_t bound = kDefaultBound) : fd_(fd), bound_(bound) {}

    // Queues the line (a newline is added) and writes what the descriptor takes now.
    void write(std::string_view line);
    // Writes what the descriptor takes now, waiting up to `waitMs` for it to take more.
    void flush(int waitMs = 0);
    // Something waits for the descriptor to take it: wait for it to be writable, then flush.
    bool waiting() const { return !broken_ && (sent_ < queue_.size() || dropped_ > 0); }
    int fd() const { return fd_; }

private:
    int fd_;
    size_t bound_;
    std::string queue_;
    size_t sent_ = 0;     // bytes at the front of queue_ already written
    size_t dropped_ = 0;  // lines not kept since the last note of them
    bool broken_ = false; // the reader has gone: nothing more is written
};

} // namespace kv::sim
