// Arbitrary bytes as the reply to each of the five transactions, arriving in pieces, on
// either link.
//
// Input: byte 0 picks the transaction (modulo 6) and the link (the quick one when the
// quotient is odd), byte 1 how the reply is cut (1 to 4 pieces) and the pause before each
// further piece (0 to 504 ms); the rest is the reply.

#include <algorithm>
#include <utility>

#include "device/register_map.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kv;
using kv::fuzz::check;

namespace {

// The in-process line on the run's clock: each reply byte arrives at its time after the
// request went out; a read takes what has arrived by its time-out, as a serial port does.
struct TimedLine : sim::InProcessLine {
    std::vector<sim::Arrival> nextReply; // times relative to the request
};

auto g_line = std::make_shared<TimedLine>();
sim::FakeClock g_clock;

void schedule(const uint8_t* reply, size_t n, int pieces, uint32_t pauseMs)
{
    g_line->nextReply.clear();
    const size_t per = std::max<size_t>(1, (n + pieces - 1) / pieces);
    for (size_t i = 0; i < n; ++i)
        g_line->nextReply.push_back({reply[i], static_cast<int64_t>(i / per) * pauseMs});
}

// The bytes a read of `size` bytes within `timeoutMs` gets.
std::vector<uint8_t> inTime(const uint8_t* reply, size_t n, int pieces, uint32_t pauseMs, size_t size,
                            uint32_t timeoutMs)
{
    const size_t per = std::max<size_t>(1, (n + pieces - 1) / pieces);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < n && got.size() < size; ++i)
        if (static_cast<uint32_t>(i / per) * pauseMs <= timeoutMs)
            got.push_back(reply[i]);
    return got;
}

bool crcHolds(const std::vector<uint8_t>& r)
{
    return ReplyCrcValid(r.data(), r.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("KV3370_COM1", "/dev/null", 1);
    g_line->clock = &g_clock;
    g_clock.install();
    TimedLine* line = g_line.get();
    g_line->respond = [line](const LineSettings&, const uint8_t*, size_t) {
        return std::exchange(line->nextReply, {});
    };
    sim::InstallInProcessLine(g_line);
    return OpenPort(1, 6, 1, 1) ? 0 : 1; // 9600 bit/s: multiplier 1
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    enum { Block, Raw, ReadParam, WriteParam, WriteCommCfg, WriteReg };
    const int which = data[0] % 6;
    const bool quick = (data[0] / 6) % 2 == 1;
    SetQuickLink(quick);
    const int pieces = 1 + (data[1] & 3);
    const uint32_t pause = (data[1] >> 2) * 8u;
    const uint8_t* reply = data + 2;
    const size_t n = size - 2;

    g_line->clearRecord();
    schedule(reply, n, pieces, pause);
    const size_t readsBefore = g_line->readSizes.size();

    struct Plan {
        uint8_t function;
        size_t readSize;
    };
    static const Plan plans[] = {{FnReadRegisters, 512}, {FnReadRaw, 256},        {FnReadParameter, 256},
                                 {FnWriteParameter, 256}, {FnWriteParameter, 256}, {FnWriteRegister, 8}};
    const Plan plan = plans[which];
    const auto got = inTime(reply, n, pieces, pause, plan.readSize, static_cast<uint32_t>(plan.readSize + 100));
    // A reply the link may take: more than four bytes, CRC low byte first, no exception.
    const bool sound = crcHolds(got) && got[1] != (plan.function | 0x80);
    // Station, function, register, value and CRC: a shorter single-register reply holds no value.
    const bool holdsValue = got.size() >= 8;
    const uint16_t value = 0x1234;
    const bool echoes = holdsValue && got[4] == 0x12 && got[5] == 0x34;

    RegisterBlock words{};
    int count = -1;
    uint16_t read = 0;
    bool ok = false;
    switch (which) {
    case Block:
    case Raw:
        ok = which == Block ? ReadRegisters(1, 0, 29, words, count) : ReadRawRegisters(1, 0, 15, words, count);
        check(ok || count == 0, "a refused block read reports no words");
        break;
    case ReadParam:
        ok = ReadParameter(1, 45, read);
        break;
    case WriteParam:
        ok = WriteParameter(1, 44, value);
        break;
    case WriteCommCfg:
        // Comm_Cfg switches the line: the write is done once the request is out.
        ok = WriteParameter(1, Param::Comm_Cfg, value);
        check(ok, "a write of register 7 succeeds without a reply");
        check(g_line->readSizes.size() == readsBefore, "a write of register 7 reads nothing");
        break;
    default:
        ok = WriteRegister(1, 0, value);
        break;
    }
    // The result's verdict is the call's; a reply that was not taken never reads as answered.
    check(LastLinkResult().ok == ok, "the result's verdict is what the call returned");
    check(ok || LastLinkResult().outcome != LinkOutcome::Answered, "a reply not taken says why");
    // What a taken reply r gave: the words, the value, the echo.
    auto resultFrom = [&](const std::vector<uint8_t>& r) {
        switch (which) {
        case Block:
        case Raw: {
            if (count != static_cast<int>((r.size() - 5) / 2))
                return false;
            for (int i = 0; i < count; ++i)
                if (words[i] != (r[3 + 2 * i] << 8 | r[4 + 2 * i]))
                    return false;
            return true;
        }
        case ReadParam: return r.size() >= 8 && read == (r[4] << 8 | r[5]);
        default: return r.size() >= 8 && r[4] == 0x12 && r[5] == 0x34;
        }
    };
    if (which != WriteCommCfg && !quick) {
        // The plain link takes every byte that came in time, and exactly the sound replies.
        const bool takes = which == Block || which == Raw ? sound : sound && (which == ReadParam ? holdsValue : echoes);
        check(ok == takes, "a reply is taken exactly when its length, CRC and echo hold");
        check(!ok || resultFrom(got), "the result comes from the bytes read");
    } else if (which != WriteCommCfg && ok) {
        // The quick link may stop anywhere in the reply; what it took is a sound start of it
        // that answers this request.
        bool found = false;
        for (size_t len = 5; len <= std::min(n, plan.readSize) && !found; ++len) {
            const std::vector<uint8_t> start(reply, reply + len);
            found = crcHolds(start) && start[0] == 1 && start[1] == plan.function && resultFrom(start);
        }
        check(found, "the quick link takes a sound start of the reply that answers the request");
    }

    // Whatever of this reply is still under way has arrived before the next request; that
    // request's purge must drop it, so its own reply is the one read, on either link.
    g_clock.now += 10000;
    const std::vector<uint8_t> next = kv::test::WithCrc({0x01, FnReadParameter, 0x00, 0x07, 0xAB, 0xCD});
    schedule(next.data(), next.size(), 1, 0);
    uint16_t after = 0;
    check(ReadParameter(1, 7, after) && after == 0xABCD, "a late reply never reaches the next transaction");
    return 0;
}
