#pragma once

#include <chrono>
#include <cstdint>

#include <QString>

#include "link/wire_observer.h"

namespace kv::monitor {

// How the link is doing since the start or since "清除": what was asked, what came back,
// and how long complete answers took.
class WireCounters {
public:
    void Count(const WireEvent& event);
    void Clear() { *this = WireCounters(); }

    int64_t requests() const { return requests_; }
    int64_t answered() const { return answered_; }
    int64_t noReply() const { return noReply_; }
    int64_t badCrc() const { return badCrc_; }
    int64_t exceptions() const { return exceptions_; }
    // Short, long, another station, function or request, an echo that differs, an I/O error,
    // a transaction with no port, and a port that would not open.
    int64_t otherFaults() const { return otherFaults_; }

    // Of the answered requests, from the end of the write to the reply's last byte; zero
    // while none has been timed.
    int64_t timed() const { return timed_; }
    std::chrono::microseconds minimum() const { return timed_ ? min_ : std::chrono::microseconds{0}; }
    std::chrono::microseconds maximum() const { return max_; }
    std::chrono::microseconds mean() const
    {
        return timed_ ? std::chrono::microseconds{sum_.count() / timed_} : std::chrono::microseconds{0};
    }

    // "请求 12  应答 9  ..." as the window shows it above the rows.
    QString Text() const;

private:
    int64_t requests_ = 0;
    int64_t answered_ = 0;
    int64_t noReply_ = 0;
    int64_t badCrc_ = 0;
    int64_t exceptions_ = 0;
    int64_t otherFaults_ = 0;
    int64_t timed_ = 0;
    std::chrono::microseconds min_{0};
    std::chrono::microseconds max_{0};
    std::chrono::microseconds sum_{0};
};

} // namespace kv::monitor
