/*
 * Sorts requests, replies and failed opens into tallies and keeps the minimum, maximum and sum of
 * the answer times. Requests are counted when sent and results when the Reply event comes, so the
 * results can add up to less than the requests. The class has no lock; the window guards its
 * object with its own.
 */
#include "monitor/wire_counters.h"

#include <algorithm>

namespace kv::monitor {

void WireCounters::Count(const WireEvent& e)
{
    switch (e.kind) {
    case WireEvent::Kind::Request:
        ++requests_;
        return;
    case WireEvent::Kind::Open:
        if (e.result.outcome != LinkOutcome::Answered)
            ++otherFaults_;
        return;
    case WireEvent::Kind::Reply:
        break;
    case WireEvent::Kind::Close:
    case WireEvent::Kind::Notice:
    case WireEvent::Kind::Purged:
    case WireEvent::Kind::Echo:
        return;
    }
    switch (e.result.outcome) {
    case LinkOutcome::Answered:
        if (e.bytes.empty())
            break; // a write that wants no reply (the line setting's) was not answered
        ++answered_;
        if (e.complete) {
            // The first time sets both ends; a minimum that started from the initial 0 would stay
            // there. Times of 12.0 and 8.0 ms give minimum 8.0, maximum 12.0 and mean 10.0.
            min_ = timed_ ? std::min(min_, *e.complete) : *e.complete;
            max_ = timed_ ? std::max(max_, *e.complete) : *e.complete;
            sum_ += *e.complete;
            ++timed_;
        }
        break;
    case LinkOutcome::NoReply:
        ++noReply_;
        break;
    case LinkOutcome::BadCrc:
        ++badCrc_;
        break;
    case LinkOutcome::Exception:
        ++exceptions_;
        break;
    default:
        ++otherFaults_;
        break;
    }
}

QString WireCounters::Text() const
{
    auto ms = [](std::chrono::microseconds t) { return QString::number(t.count() / 1000.0, 'f', 1); };
    QString text = QStringLiteral("请求 %1  应答 %2  无应答 %3  CRC 错误 %4  异常 %5  其他故障 %6")
                       .arg(requests_)
                       .arg(answered_)
                       .arg(noReply_)
                       .arg(badCrc_)
                       .arg(exceptions_)
                       .arg(otherFaults_);
    // Without a timed answer a dash stands there instead of zeros.
    if (timed_)
        text += QStringLiteral("  响应时间 最小 %1 ms  平均 %2 ms  最大 %3 ms")
                    .arg(ms(minimum()), ms(mean()), ms(maximum()));
    else
        text += QStringLiteral("  响应时间 —");
    return text;
}

} // namespace kv::monitor
