#include "link/read_modes.h"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

// Every read runs to its read size or its time-out; any whole reply is taken.
class DefaultRead final : public ReadMode {
public:
    bool WaitsForQuiet() const override { return false; }
    // The request's wire time and the time-out of a read of its size.
    int EchoTimeoutMs(const LineSettings& line, uint32_t readMultiplier, size_t frameSize) const override
    {
        const int wireMs = static_cast<int>(
            std::ceil(frameSize * CharacterBits(line) * 1000.0 / std::max(line.baudRate, 1)));
        return static_cast<int>(wireMs + readMultiplier * frameSize + 100);
    }
    size_t Read(ReplyReader& reader, const LineSettings&, const TransactionRequest&, int timeoutMs,
                std::vector<uint8_t>& reply) const override
    {
        size_t got = 0;
        reader.Read(reply.data(), reply.size(), timeoutMs, got);
        return got;
    }
    bool Takes(const std::vector<uint8_t>&, const TransactionRequest&) const override { return true; }
};

// Sized to what the reply still lacks, given up when no first byte comes, and over once
// the reply is complete and the bytes that came with it are taken (a trailing byte makes it
// too long); the quiet after it is waited out before the next request. A reply to another
// request is drained until the line is quiet, so that its rest is not read as the start of
// the next. Only the answer to this request is taken.
class QuickRead final : public ReadMode {
public:
    bool WaitsForQuiet() const override { return true; }
    // The time a first reply byte gets.
    int EchoTimeoutMs(const LineSettings& line, uint32_t, size_t) const override
    {
        return QuickTimingFor(line).silentMs;
    }
    size_t Read(ReplyReader& reader, const LineSettings& line, const TransactionRequest& rq, int timeoutMs,
                std::vector<uint8_t>& reply) const override;
    bool Takes(const std::vector<uint8_t>& reply, const TransactionRequest& rq) const override
    {
        return ReplyMatchesRequest(reply.data(), reply.size(), rq.function, rq.reg,
                                   static_cast<uint8_t>(rq.data & 0xFF));
    }
};

size_t QuickRead::Read(ReplyReader& reader, const LineSettings& line, const TransactionRequest& rq, int timeoutMs,
                       std::vector<uint8_t>& reply) const
{
    using namespace std::chrono;
    const QuickTiming timing = QuickTimingFor(line);
    const microseconds start = reader.Now();
    auto elapsed = [&reader, start] {
        return static_cast<int>(duration_cast<milliseconds>(reader.Now() - start).count());
    };
    const uint8_t count = static_cast<uint8_t>(rq.data & 0xFF);
    size_t got = 0;
    if (!reader.Read(reply.data(), 1, std::min(timing.silentMs, timeoutMs), got))
        return 0;
    size_t n = got;
    const int newStation = NewStation(rq.function, rq.reg, rq.data);
    while (n > 0) {
        if (n >= 2 && !ReplyAnswersRequest(reply.data(), n, rq.station, rq.function, newStation)) {
            reader.refused = true;
            break;
        }
        const size_t need = std::min(QuickReplyLength(reply.data(), n, rq.function, count), reply.size());
        const int remaining = timeoutMs - elapsed();
        if (n >= need || remaining <= 0)
            break;
        if (!reader.Read(reply.data() + n, need - n, remaining, got))
            return n;
        n += got;
        if (n < need) // the time-out passed
            break;
    }
    if (n == 0) // the line has been quiet for longer than the silence already
        return 0;
    uint8_t extra = 0;
    if (!reader.refused) {
        do {
            if (!reader.Read(&extra, 1, 0, got))
                return n;
            if (got && n < reply.size())
                reply[n++] = extra;
            else if (got)
                reader.drained.push_back(extra);
        } while (got);
        return n;
    }
    // Reads wait in whole milliseconds; the next request waits out the rest.
    const auto waited = duration_cast<milliseconds>(timing.quiet);
    do {
        if (!reader.Read(&extra, 1, static_cast<int>(waited.count()), got))
            return n;
        if (got)
            reader.drained.push_back(extra);
    } while (got && elapsed() < timeoutMs + waited.count()); // a line that never goes quiet ends too
    return n;
}

} // namespace

int NewStation(uint8_t function, uint16_t reg, uint16_t data)
{
    return function == FnWriteParameter && reg == kAddressRegister ? (data & 0xFF) : -1;
}

bool ReplyReader::Read(uint8_t* buffer, size_t size, int timeoutMs, size_t& got)
{
    const bool ok = device_.read(buffer, size, timeoutMs, got);
    if (!ok)
        ioError = true;
    if (got > 0) {
        // A device that cannot tell when its bytes came: the read's end stands for both.
        auto firstByte = device_.firstArrival();
        auto lastByte = device_.lastArrival();
        if (firstByte.count() < 0 || lastByte.count() < 0)
            firstByte = lastByte = Now();
        if (first.count() < 0)
            first = firstByte;
        last = lastByte;
        const std::vector<Chunk> pieces = device_.chunks();
        chunks.insert(chunks.end(), pieces.begin(), pieces.end());
    }
    return ok;
}

std::chrono::microseconds LongestSilence(const std::vector<Chunk>& chunks, std::chrono::nanoseconds characterTime)
{
    using namespace std::chrono;
    microseconds longest{0};
    for (size_t i = 1; i < chunks.size(); ++i) {
        const auto wire = duration_cast<microseconds>(characterTime * static_cast<int64_t>(chunks[i].bytes));
        longest = std::max(longest, chunks[i].at - chunks[i - 1].at - wire);
    }
    return longest;
}

std::chrono::microseconds FrameSilenceLimit(const LineSettings& line)
{
    if (line.baudRate > 19200)
        return std::chrono::microseconds(750);
    return std::chrono::microseconds(15LL * CharacterBits(line) * 100'000 / std::max(line.baudRate, 1));
}

const ReadMode& DefaultReadMode()
{
    static const DefaultRead mode;
    return mode;
}

const ReadMode& QuickReadMode()
{
    static const QuickRead mode;
    return mode;
}

} // namespace kv
