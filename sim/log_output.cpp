#include "sim/log_output.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace kv::sim {

void LogOutput::write(std::string_view line)
{
    if (broken_)
        return;
    if (queue_.size() - sent_ + line.size() + 1 > bound_) {
        ++dropped_;
    } else {
        queue_.append(line);
        queue_.push_back('\n');
    }
    flush();
}

void LogOutput::flush(int waitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(waitMs);
    while (!broken_) {
        if (sent_ == queue_.size()) {
            queue_.clear();
            sent_ = 0;
            if (dropped_ == 0)
                return;
            // Said as soon as there is room again, ahead of what comes next.
            queue_ = std::to_string(dropped_) + " log lines dropped: nobody read the log\n";
            dropped_ = 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // Writable means a pipe has room for PIPE_BUF bytes: a write of no more never blocks.
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            broken_ = true;
            return;
        }
        const size_t chunk = std::min<size_t>(queue_.size() - sent_, PIPE_BUF);
        const ssize_t n = ::write(fd_, queue_.data() + sent_, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                broken_ = true;
            return;
        }
        sent_ += static_cast<size_t>(n);
        if (sent_ > queue_.size() / 2 && sent_ > 64 * 1024) { // keep the queue from growing at its front
            queue_.erase(0, sent_);
            sent_ = 0;
        }
    }
}

} // namespace kv::sim
