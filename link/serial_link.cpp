/*
 * Sends register requests to a transducer over a serial port and judges what comes back. Open
 * makes a device, gives it the line setting and puts it in port.handle; each read or write then
 * goes through Transact, where Run clears old input, sends an eight-byte frame, lets the chosen
 * read mode collect the reply and has Judge decide on it. The result lands in last_, and observers
 * are told after the exchange is over. Free functions of the same names forward to one
 * process-wide link. The process-wide observer list has a mutex, a link's own state has none, so a
 * link belongs to one thread at a time.
 */
#include "link/serial_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "link/port_discovery.h"
#include "link/read_modes.h"
#include "link/wire_observer.h"
#include "link/port_names.h"
#include "link/qt_serial_device.h"

namespace kv {

namespace {

uint32_t steadyTicks()
{
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the count wraps after about 49.7 days; take differences
    // in unsigned arithmetic, as BusyWait does.
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint16_t kCommCfgRegister = 7; // its write switches the line: no reply is read

// Sets ok for Answered alone. Judge overwrites it, because whether a reply is taken and how it
// reads are separate questions there.
LinkResult Result(LinkOutcome outcome, uint8_t exceptionCode = 0)
{
    LinkResult r;
    r.ok = outcome == LinkOutcome::Answered;
    r.outcome = outcome;
    r.exceptionCode = exceptionCode;
    return r;
}

LinkResult IoFailure(const SerialDevice& dev)
{
    LinkResult r = Result(dev.gone() ? LinkOutcome::PortGone : LinkOutcome::IoError);
    r.systemError = dev.systemError();
    return r;
}

// Replies to these two functions carry a byte count in their third byte and vary in length; the
// others are treated as eight-byte frames that repeat the register.
bool IsBlockRead(uint8_t function)
{
    return function == FnReadRegisters || function == FnReadRaw;
}

// The transactions' own checks of a whole reply.
bool AnyReply(const std::vector<uint8_t>&, uint16_t)
{
    return true;
}

// Station, function, register, value and CRC: a shorter reply's value would be its CRC.
constexpr size_t kSingleRegisterReply = 8;

bool CarriesValue(const std::vector<uint8_t>& reply, uint16_t)
{
    return reply.size() >= kSingleRegisterReply;
}

// The length is tested first, so bytes 4 and 5 exist when they are compared. A written value of
// 0x1234 needs 0x12 in byte 4 and 0x34 in byte 5.
bool EchoesValue(const std::vector<uint8_t>& reply, uint16_t value)
{
    return CarriesValue(reply, value) && reply[4] == (value >> 8) && reply[5] == (value & 0xFF);
}

// How the reply reads and whether the request takes it, judged apart: the read mode decides
// which whole replies it takes, the transaction what it needs of one.
// `repeated`: the reply repeats the request on a line known to echo.
LinkResult Judge(const std::vector<uint8_t>& reply, const TransactionRequest& rq, const ReplyReader& reader,
                 const ReadMode& mode, bool (*holds)(const std::vector<uint8_t>&, uint16_t), const SerialDevice& dev,
                 bool repeated, std::vector<uint8_t>&& echo)
{
    // The order of the cases matters: after a failed read the bytes prove nothing, and a refused
    // reply is too short for ClassifyReply, which would call it ShortReply. reply[0] can be read
    // there because the quick read refuses only once it has two bytes.
    LinkResult r;
    if (reader.ioError)
        r = IoFailure(dev);
    else if (repeated)
        r = Result(LinkOutcome::Echo);
    else if (reader.refused) // only its first two bytes were taken
        r = Result(rq.station != 0 && reply[0] != rq.station ? LinkOutcome::OtherStation : LinkOutcome::OtherFunction);
    else
        r = ClassifyReply(reply.data(), reply.size(), rq.station, rq.function, rq.reg, rq.data);
    // Replaces the ok that came with the outcome, so the two may disagree. In the default mode a
    // valid eight-byte parameter reply from station 2 to a request for station 1 has the outcome
    // OtherStation and is still ok; Run may turn it down afterwards.
    r.ok = !reader.ioError && !reader.refused && ReplyCrcValid(reply.data(), reply.size())
           && !IsExceptionReply(reply.data(), reply.size(), rq.function) && mode.Takes(reply, rq)
           && holds(reply, rq.data) && !repeated
           && !IsCertainEcho(reply.data(), reply.size(), rq.station, rq.function, rq.reg, rq.data);
    r.echo = std::move(echo);
    r.drained = reader.drained;
    return r;
}

// Fills in what events of every kind share. The line setting is the saved one, which during Open
// is still that of the previous port, so Open puts its own in place.
WireEvent EventOf(const SerialLink& link, WireEvent::Kind kind)
{
    WireEvent e;
    e.kind = kind;
    e.when = std::chrono::system_clock::now();
    e.link = link.Name();
    e.port = link.PortNumber();
    e.device = link.DeviceName();
    e.line = link.port.savedSettings;
    return e;
}

} // namespace

SerialLink& Link()
{
    // Built on the first call, which lets PortState below bind to it during static initialisation.
    static SerialLink link;
    return link;
}

namespace {

// Set from a signal handler, so lock-free.
std::atomic<bool> linkEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free);

} // namespace

void SetLinkEnding(bool ending)
{
    // Relaxed order is enough, since the flag publishes no other data. Run tests it before a
    // transaction starts; one already under way goes on to its end.
    linkEnding.store(ending, std::memory_order_relaxed);
}

TPortState& PortState = Link().port;

// Pairs a rate with the multiplier that stretches the time-outs. A 256-byte read gets 1 * 256 +
// 100 = 356 ms at 9600 bit/s and 6 * 256 + 100 = 1636 ms at 300. An index outside 1 to 10 gives
// 9600 bit/s.
BaudEntry BaudTableEntry(int baudIndex)
{
    static const BaudEntry table[] = {
        {300, 6}, {600, 5}, {1200, 4}, {2400, 3}, {4800, 2},
        {9600, 1}, {19200, 1}, {38400, 1}, {57600, 1}, {115200, 1},
    };
    if (baudIndex >= 1 && baudIndex <= 10)
        return table[baudIndex - 1];
    return {9600, 1};
}

Parity ParityFromCode(int parityCode)
{
    switch (parityCode) {
    case 2: return Parity::Odd;
    case 3: return Parity::Even;
    default: return Parity::None;
    }
}

int StopBitsFromCode(int stopBitCode)
{
    return stopBitCode == 2 ? 2 : 1;
}

// Register and data go high byte first, the CRC low byte first, as Modbus RTU has it. Register 45
// becomes 00 2D. The CRC covers the six bytes ahead of it.
Frame BuildFrame(uint8_t station, uint8_t function, uint16_t reg, uint16_t data)
{
    Frame f{station, function, static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF),
            static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data & 0xFF), 0, 0};
    const uint16_t crc = Crc16(f.data(), 6);
    f[6] = static_cast<uint8_t>(crc & 0xFF);
    f[7] = static_cast<uint8_t>(crc >> 8);
    return f;
}

bool ReplyCrcValid(const uint8_t* reply, size_t length)
{
    // Also keeps length - 2 below from wrapping round. Five bytes, the size of an exception reply,
    // is the shortest that can pass.
    if (length <= 4)
        return false;
    const uint16_t crc = Crc16(reply, static_cast<int>(length - 2));
    return reply[length - 2] == (crc & 0xFF) && reply[length - 1] == (crc >> 8);
}

bool IsExceptionReply(const uint8_t* reply, size_t length, uint8_t function)
{
    return length > 1 && reply[1] == (function | 0x80);
}

// Takes the number of words from the reply's length, not from its byte count: a nine-byte reply
// holds (9 - 5) / 2 = 2 words. An odd byte left over is ignored, and entries of words past the
// returned count keep their old values.
int ParseWords(const uint8_t* reply, size_t length, RegisterBlock& words)
{
    if (length < 5)
        return 0;
    size_t count = (length - 5) / 2;
    if (count > words.size())
        count = words.size();
    for (size_t i = 0; i < count; ++i)
        words[i] = static_cast<uint16_t>(reply[3 + 2 * i] << 8 | reply[4 + 2 * i]);
    return static_cast<int>(count);
}

// Tells how long the reply should be, judged from the bytes so far. Until the function byte or the
// byte count is in, the answer is just the length needed to see it, so a reader has to ask again
// after each read. The quick read and ClassifyReply both depend on this.
size_t QuickReplyLength(const uint8_t* reply, size_t received, uint8_t function, uint8_t count)
{
    if (received < 2)
        return 2;
    if (IsExceptionReply(reply, received, function))
        return 5;
    if (function != FnReadRegisters && function != FnReadRaw)
        return 8;
    if (received < 3)
        return 3;
    const size_t asked = 5 + 2 * static_cast<size_t>(count);
    const size_t told = 5 + static_cast<size_t>(reply[2]);
    // A byte count smaller than asked for is believed while the reply is still shorter than it
    // says, or when the CRC holds at that length. With four words asked, a count of 4 tells 9
    // bytes instead of 13; if nine bytes are in and their CRC fails, the count itself may be
    // damaged and 13 is expected.
    if (told < asked && (received < told || ReplyCrcValid(reply, told)))
        return told;
    return asked;
}

// A parameter reply carries the value where the request carries its data. ReadParameter sends 1
// there, so a true answer equal to an address request would have to come from station 0 and report
// address 1 at the same time.
bool IsCertainEcho(const uint8_t* reply, size_t length, uint8_t station, uint8_t function, uint16_t reg,
                   uint16_t data)
{
    // The line-setting probe too: only a transducer at address 0 on 300 bit/s, odd parity,
    // one stop bit would answer it so, where the echo comes on every line setting.
    if (station != 0 || function != FnReadParameter || (reg != kAddressRegister && reg != kCommCfgRegister)
        || length != sizeof(Frame))
        return false;
    const Frame request = BuildFrame(station, function, reg, data);
    return std::equal(request.begin(), request.end(), reply);
}

// Needs just the first two bytes, so the quick read can stop early at a foreign reply. Station 0
// accepts a reply from any station, and a newStation of -1 equals no byte.
bool ReplyAnswersRequest(const uint8_t* reply, size_t length, uint8_t station, uint8_t function, int newStation)
{
    if (length < 2)
        return false;
    return (station == 0 || reply[0] == station || reply[0] == newStation) &&
           (reply[1] == function || IsExceptionReply(reply, length, function));
}

bool ReplyMatchesRequest(const uint8_t* reply, size_t length, uint8_t function, uint16_t reg, uint8_t count)
{
    if (length < 4)
        return false;
    // For four words the byte count must be 8 and the whole reply 13 bytes. Such a reply does not
    // name its first register, so a block of the same size from elsewhere cannot be told apart
    // here.
    if (IsBlockRead(function))
        return reply[2] == 2 * count && length == 5 + static_cast<size_t>(reply[2]);
    return reply[2] == (reg >> 8) && reply[3] == (reg & 0xFF);
}

QuickTiming QuickTimingFor(const LineSettings& line)
{
    auto charsMs = [&](double chars) { return chars * CharacterBits(line) * 1000.0 / std::max(line.baudRate, 1); };
    // The request, the transducer's turnaround of 3.5 characters and the first reply byte,
    // plus a margin for the transducer and the port driver; the margin is what a search
    // pays for each setting that gets no answer.
    constexpr int kMarginMs = 50;
    // Modbus RTU fixes the frame gap at 1.75 ms above 19200 bit/s, where 3.5 characters are
    // shorter than what UARTs and drivers can time.
    double quietMs = charsMs(3.5);
    if (line.baudRate > 19200)
        quietMs = std::max(quietMs, 1.75);
    // At 9600 bit/s with 10-bit characters, 12.5 characters take 13.02 ms, so a first byte gets 14
    // + 50 = 64 ms and the quiet is 3646 us. At 115200 bit/s the quiet is the fixed 1750 us.
    return {static_cast<int>(std::ceil(charsMs(8 + 3.5 + 1))) + kMarginMs,
            std::chrono::microseconds(std::lround(quietMs * 1000))};
}

uint32_t SerialLink::GetTickCount()
{
    return ticks_ ? ticks_() : steadyTicks();
}

// Arrival times from the device are compared with this clock for the quiet and the reply times, so
// both must run on the same one. The steady clock does not jump when the system time is set.
std::chrono::microseconds SerialLink::Now() const
{
    using namespace std::chrono;
    if (clock_)
        return clock_();
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch());
}

int SerialLink::AddObserver(WireObserver observer)
{
    const int handle = nextHandle_++;
    // Held by shared pointer so that the copy Notify walks keeps an observer alive even when it is
    // removed during the call.
    observers_.emplace_back(handle, std::make_shared<WireObserver>(std::move(observer)));
    return handle;
}

void SerialLink::RemoveObserver(int handle)
{
    std::erase_if(observers_, [handle](const auto& o) { return o.first == handle; });
}

namespace {

// The observers of every link. Held while they are called, so that one removed from another
// thread is never called after; recursive, since an observer may remove itself.
struct ProcessObservers {
    std::recursive_mutex mutex;
    std::vector<std::pair<int, std::shared_ptr<WireObserver>>> list;
    std::atomic<int> count{0};
    int nextHandle = 1;
};

ProcessObservers& Everyone()
{
    static ProcessObservers observers;
    return observers;
}

} // namespace

bool SerialLink::Watched() const
{
    // Reads the count without the mutex, which keeps an unwatched transaction cheap. An observer
    // just added on another thread may be seen only by a later transaction.
    return !observers_.empty() || Everyone().count.load(std::memory_order_relaxed) > 0;
}

void SerialLink::Notify(const WireEvent& event)
{
    // A copy: an observer may remove itself.
    const auto observers = observers_;
    for (const auto& o : observers)
        (*o.second)(event);
    ProcessObservers& everyone = Everyone();
    // Held through the calls below, so a removal on another thread waits until they are over. An
    // observer must therefore not wait for a thread that is adding or removing one.
    const std::lock_guard lock(everyone.mutex);
    // Copied so that the list may change during the loop. An observer removed by another one on
    // this same thread still gets the event in progress.
    const auto all = everyone.list;
    for (const auto& o : all)
        (*o.second)(event);
}

// Ends an open or a close: the result is stored whether or not anyone watches, so LastLinkResult
// speaks of these steps too.
bool SerialLink::Report(const LinkResult& result, WireEvent&& event)
{
    last_ = result;
    if (Watched()) {
        event.result = result;
        Notify(event);
    }
    return result.ok;
}

const ReadMode& SerialLink::Mode() const
{
    return quick_ ? QuickReadMode() : DefaultReadMode();
}

void SerialLink::SleepFor(std::chrono::microseconds time)
{
    using namespace std::chrono;
    if (time <= microseconds(0))
        return;
    // A sleeper takes whole milliseconds, so the time is rounded up: a quiet of 3646 us becomes 4
    // ms. Rounding down would let the next request out too early.
    if (sleeper_)
        sleeper_(static_cast<uint32_t>(duration_cast<milliseconds>(time + microseconds(999)).count()));
    else
        std::this_thread::sleep_for(time);
}

void SerialLink::WaitQuiet()
{
    // Never longer than the quiet itself, whatever clock the last byte was timed on.
    const auto rest = std::min(quietUntil_ - Now(), QuickTimingFor(port.savedSettings).quiet);
    // Once the quiet is over the rest is negative and SleepFor returns at once.
    SleepFor(rest);
}

void SerialLink::NoteQuiet(std::chrono::microseconds lastByte)
{
    // A negative time means that no byte came; the deadline from earlier bytes then stands.
    if (lastByte.count() >= 0)
        quietUntil_ = lastByte + QuickTimingFor(port.savedSettings).quiet;
}

const LinkResult& SerialLink::Transact(const Exchange& ex, const TransactionRequest& request,
                                       std::vector<uint8_t>& reply)
{
    Transaction t = Run(ex, request);
    // Stored before Tell, which reads last_ and no longer t.result. The reply moves to the caller
    // after Tell, which still copies it. The reference returned shows the next transaction's
    // result once that has run.
    last_ = std::move(t.result);
    // Told once the transaction is over: a watcher never delays a read.
    if (Watched())
        Tell(t);
    reply = std::move(t.reply);
    return last_;
}

std::chrono::system_clock::time_point SerialLink::Transaction::At(std::chrono::microseconds onLink) const
{
    // Turns a time on the link's clock into wall time through the one moment Run reads on both: a
    // byte seen 12 ms after writeEnd gets writeEndAt plus 12 ms.
    return writeEndAt + std::chrono::duration_cast<std::chrono::system_clock::duration>(onLink - writeEnd);
}

void SerialLink::TellPurged(const DroppedInput& dropped, const std::optional<TransactionRequest>& previous,
                            std::chrono::system_clock::time_point when)
{
    WireEvent e = EventOf(*this, WireEvent::Kind::Purged);
    e.when = when;
    e.bytes = dropped.bytes;
    e.moreBytes = dropped.beyond;
    e.hasRequest = previous.has_value();
    if (previous) {
        e.station = previous->station;
        e.function = previous->function;
        e.reg = previous->reg;
        e.data = previous->data;
        // Marks input that reads as a reply to the previous request, one that came after its read
        // had given up.
        e.lateReply = FormsReplyTo(dropped.bytes, *previous);
    }
    Notify(e);
}

void SerialLink::Tell(const Transaction& t)
{
    // Tells things in the order they happened: the old input thrown away, the request, its echo,
    // the reply. One event is reused for the last three, so the request's fields go along with
    // each of them.
    if (!t.purged.bytes.empty() || t.purged.beyond)
        TellPurged(t.purged, t.previous, t.purged.last.count() >= 0 ? t.At(t.purged.last) : t.sentAt);
    WireEvent event = EventOf(*this, WireEvent::Kind::Request);
    event.station = t.request.station;
    event.function = t.request.function;
    event.reg = t.request.reg;
    event.data = t.request.data;
    // Stays false when Run gave up before building a frame, for instance with no port open;
    // observers then get the Reply event alone, with the outcome in it.
    if (t.sent) {
        event.when = t.sentAt;
        event.bytes.assign(t.frame.begin(), t.frame.end());
        Notify(event);
    }
    if (!last_.echo.empty()) { // t.result has become last_
        event.kind = WireEvent::Kind::Echo;
        event.when = t.echoAt;
        event.bytes = last_.echo;
        event.result = last_;
        Notify(event);
    }
    event.kind = WireEvent::Kind::Reply;
    event.when = t.replyAt;
    event.bytes = t.reply;
    event.result = last_;
    event.firstByte = t.firstByte;
    event.complete = t.complete;
    Notify(event);
}

SerialLink::Transaction SerialLink::Run(const Exchange& ex, const TransactionRequest& request)
{
    using namespace std::chrono;
    Transaction t;
    t.request = request;
    t.sentAt = t.replyAt = system_clock::now();
    SerialDevice* dev = port.handle.get();
    // The ending flag stops the process-wide link alone, so another SerialLink can still finish
    // its work.
    if (!dev || (linkEnding.load(std::memory_order_relaxed) && this == &Link())) {
        t.result = Result(LinkOutcome::PortNotOpen);
        return t;
    }
    if (dev->gone()) { // unplugged: nothing to send it to until the port is reopened
        t.result = IoFailure(*dev);
        return t;
    }
    // Only while someone watches does the device keep what it throws away.
    dev->keepDropped(Watched());
    // The quiet is waited out ahead of Send, so that bytes trailing in during the wait fall to the
    // purge there.
    const ReadMode& mode = Mode();
    if (mode.WaitsForQuiet())
        WaitQuiet();
    // Taken before previous_ moves on, since input purged in Send belongs to the request before
    // this one.
    t.previous = previous_;
    const bool sent = Send(*dev, ex, t);
    if (t.sent)
        previous_ = request;
    // These two readings tie the link's clock to wall time for At, so nothing slow should come
    // between them, and At has no meaning before them.
    t.writeEnd = Now();
    t.writeEndAt = t.replyAt = system_clock::now();
    if (!sent) {
        t.sentAt = t.writeEndAt;
        t.result = IoFailure(*dev);
        return t;
    }
    // The last bit leaves the frame's wire time after the write ended; a parameter write's
    // wait runs while the frame goes out.
    const LineSettings& line = port.savedSettings;
    // Nanoseconds hold the fraction: 10 bits at 9600 bit/s are 1041666 ns, and eight characters
    // 8333 us. The 64-bit factor is needed because 10 * 1000000000 does not fit in 32 bits.
    const nanoseconds character(int64_t{CharacterBits(line)} * 1'000'000'000 / std::max(line.baudRate, 1));
    const microseconds lastBitLeft =
        (ex.busyWaitDuringWrite ? t.handedAt : t.writeEnd) + duration_cast<microseconds>(character * t.frame.size());
    t.sentAt = t.At(lastBitLeft);
    // Reached by the write of kCommCfgRegister: the line may run at another setting from here on,
    // so nothing is read or judged.
    if (!ex.readsReply)
        return t;

    ReplyReader reader(*dev, [this] { return Now(); });
    // On a line set to echo, the request's own bytes must come off first, or they would be read as
    // the start of the reply.
    if (echo_ && !DropEcho(*dev, reader, mode, t))
        return t;
    const int readTimeout = static_cast<int>(port.readMultiplier * ex.readSize + 100);
    // The read mode fills the vector up to its size, so it is first given room for the whole read
    // and then cut to what came. From there on reply.size() is the true length.
    t.reply.resize(ex.readSize);
    t.reply.resize(mode.Read(reader, port.savedSettings, request, readTimeout, t.reply));
    // What came after the read had ended is thrown away now and added to the drained bytes below,
    // so that the next transaction does not take it for older input. The device keeps such bytes
    // only while someone watches.
    dev->purgeInput();
    const DroppedInput afterRead = dev->takeDropped();
    NoteQuiet(reader.last);
    // The proper answer to a write repeats its request as well, so a repeat proves no echo by
    // itself. It counts as one only when lineEchoes_ was set by an earlier certain echo and
    // DropEcho has not already taken the echo off.
    const bool repeats = std::equal(t.reply.begin(), t.reply.end(), t.frame.begin(), t.frame.end());
    t.result = Judge(t.reply, request, reader, mode, ex.holds, *dev, repeats && lineEchoes_ && !echo_,
                     std::move(t.result.echo));
    // An answer that differs from its request came without an echo ahead of it.
    if (t.result.outcome == LinkOutcome::Echo)
        lineEchoes_ = true;
    else if (t.result.ok && !repeats)
        lineEchoes_ = false;
    // The default read takes any whole reply. With answersOnly_ on, one that belongs to another
    // station, function or request is turned down, while its outcome still tells why.
    if (answersOnly_ && t.result.ok
        && (t.result.outcome == LinkOutcome::OtherStation || t.result.outcome == LinkOutcome::OtherFunction
            || t.result.outcome == LinkOutcome::OtherRequest))
        t.result.ok = false;
    t.result.drained.insert(t.result.drained.end(), afterRead.bytes.begin(), afterRead.bytes.end());
    t.replyAt = reader.last.count() >= 0 ? t.At(reader.last) : system_clock::now();
    if (reader.first.count() >= 0) {
        // A silence the port cannot have made: the frame was cut on the wire.
        const microseconds silence = LongestSilence(reader.chunks, character);
        // With a silence of 6000 us and a slack of 4000 us, 2000 us remain, more than the 1562 us
        // allowed at 9600 bit/s with 10-bit characters, so a gap of 6000 us is noted. A device
        // that cannot tell reports the largest slack there is, and no gap comes of it.
        if (silence - dev->arrivalSlack() > FrameSilenceLimit(line))
            t.result.gap = silence;
        // A reply that came during the write's wait was found complete by the read: its
        // times would measure the wait, not the transducer.
        if (!ex.busyWaitDuringWrite) {
            t.firstByte = reader.first - lastBitLeft;
            t.complete = reader.last - lastBitLeft;
        }
    }
    return t;
}

bool SerialLink::Send(SerialDevice& dev, const Exchange& ex, Transaction& t)
{
    // Without this, a late reply to an earlier request would be read as the answer to this one.
    // What was dropped is collected right away, to keep it apart from what is dropped after the
    // read.
    dev.purgeAll();
    t.purged = dev.takeDropped();
    // Applied again only when the port no longer holds it; a port that no longer takes it
    // would send at whatever it has now.
    if (!dev.holdsSettings(port.savedSettings) && !dev.applySettings(port.savedSettings))
        return false;
    const TransactionRequest& rq = t.request;
    t.frame = BuildFrame(rq.station, rq.function, rq.reg, rq.data);
    // Set before the write starts, so that observers see the frame and previous_ moves on even
    // when the write fails: part of it may have gone out.
    t.sent = true;
    t.handedAt = Now();
    if (!dev.startWrite(t.frame.data(), t.frame.size()))
        return false;
    if (ex.busyWaitDuringWrite)
        BusyWait(100);
    // Eight bytes at one millisecond each times the multiplier, plus 100 ms: 108 ms at a
    // multiplier of 1.
    return dev.finishWrite(static_cast<int>(8 * port.writeMultiplier + 100));
}

// Returns true only when exactly the request was heard, and Run then reads the reply. Otherwise
// t.result already says why the transaction ends here.
bool SerialLink::DropEcho(SerialDevice& dev, ReplyReader& reader, const ReadMode& mode, Transaction& t)
{
    // A two-wire adapter hears the request as it goes out: its own bytes come first, the last
    // one the request's wire time after the write was handed over.
    std::vector<uint8_t>& heard = t.result.echo;
    heard.resize(t.frame.size());
    size_t got = 0;
    if (!reader.Read(heard.data(), heard.size(),
                     mode.EchoTimeoutMs(port.savedSettings, port.readMultiplier, t.frame.size()), got)) {
        t.result = IoFailure(dev);
        return false;
    }
    heard.resize(got);
    NoteQuiet(reader.last);
    t.echoAt = t.replyAt = reader.last.count() >= 0 ? t.At(reader.last) : std::chrono::system_clock::now();
    if (!std::equal(heard.begin(), heard.end(), t.frame.begin(), t.frame.end())) {
        dev.purgeInput();
        // heard refers into t.result, which the next line replaces, so the bytes are moved aside
        // and put back afterwards.
        std::vector<uint8_t> echo = std::move(heard);
        t.result = Result(got == 0 ? LinkOutcome::NoReply : LinkOutcome::EchoMismatch);
        t.result.echo = std::move(echo);
        t.result.drained = dev.takeDropped().bytes;
        return false;
    }
    // If the echo's pieces stayed, the transducer's turnaround would count as a silence inside the
    // reply and show up as a gap.
    reader.ForgetTimes();
    return true;
}

bool SerialLink::ReadBlock(uint8_t function, uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words,
                           int& wordCount, size_t readSize)
{
    // Cleared first, so a failed read leaves a count of zero and words untouched. AnyReply sets no
    // length: in the default mode a valid reply with three words where four were asked succeeds
    // with a wordCount of 3, so callers must go by wordCount.
    wordCount = 0;
    std::vector<uint8_t> reply;
    if (!Transact({readSize, false, true, AnyReply}, {station, function, first, count}, reply).ok)
        return false;
    wordCount = ParseWords(reply.data(), reply.size(), words);
    return true;
}

bool SerialLink::Open(int portNumber, int baudIndex, int parityCode, int stopBitCode)
{
    // A port number outside 1 to 4 opens port 1.
    const int number = (portNumber >= 1 && portNumber <= 4) ? portNumber : 1;
    // The old device goes first, and its Close event is made while the link still has the old
    // number and name.
    if (port.handle) {
        port.handle.reset();
        Report(Result(LinkOutcome::Answered), EventOf(*this, WireEvent::Kind::Close));
    }
    const BaudEntry baud = BaudTableEntry(baudIndex);
    LineSettings settings;
    settings.baudRate = baud.rate;
    settings.parity = ParityFromCode(parityCode);
    settings.stopBits = StopBitsFromCode(stopBitCode);
    // Number and name change even if the open then fails; the saved setting and multipliers change
    // only on success.
    portNumber_ = number;
    std::string name = PortDeviceName(number);
    if (name != deviceName_) // another line: what this one did says nothing of it
        lineEchoes_ = false;
    deviceName_ = std::move(name);
    WireEvent event = EventOf(*this, WireEvent::Kind::Open);
    event.line = settings;
    event.opened = OpenPath(deviceName_); // what the device opens (QtSerialDevice::open)
    // Moves the event away, so it may run once for an open, and its result is what Open returns.
    auto failed = [&](OpenError why, std::string words) {
        LinkResult r = Result(LinkOutcome::OpenFailed);
        r.openError = why;
        r.systemError = std::move(words);
        if (why == OpenError::Permission)
            r.access = AccessOf(event.opened);
        return Report(r, std::move(event));
    };

    std::unique_ptr<SerialDevice> device =
        factory_ ? factory_() : std::unique_ptr<SerialDevice>(new QtSerialDevice);
    if (!device)
        return failed(OpenError::Other, {});
    if (!device->open(deviceName_))
        return failed(device->openError(), device->systemError());
    device->purgeAll();
    if (!device->applySettings(settings)) {
        // Copied before close(), so that the words reported are those of the refused setting
        // whatever closing does to them.
        std::string words = device->systemError();
        device->close();
        return failed(OpenError::Settings, std::move(words));
    }
    // Handed over only once the setting is on, so a non-null handle means a port that was opened
    // and set up. Any failure above leaves it null, and Run then answers PortNotOpen.
    port.handle = std::move(device);
    // Input purged on the new port must not be taken for a late reply to a request sent on the old
    // one.
    previous_.reset();
    port.savedSettings = settings;
    port.writeMultiplier = baud.multiplier;
    port.readMultiplier = baud.multiplier;
    // No byte has been seen on this port, so its first request need not wait.
    quietUntil_ = {};
    Report(Result(LinkOutcome::Answered), std::move(event));
    // A USB adapter that holds the ends of replies back: said once for each open.
    if (Watched()) {
        const std::string notice = UsbLatencyNotice(deviceName_, sysfsRoot_);
        if (!notice.empty()) {
            WireEvent e = EventOf(*this, WireEvent::Kind::Notice);
            e.text = notice;
            Notify(e);
        }
    }
    return true;
}

bool SerialLink::Close()
{
    if (!port.handle) {
        // Closing a closed port leaves a result but sends no event.
        last_ = Result(LinkOutcome::PortNotOpen);
        return false;
    }
    // What came after the last transaction and was thrown away is seen before the close.
    if (Watched()) {
        port.handle->purgeInput();
        const DroppedInput dropped = port.handle->takeDropped();
        if (!dropped.bytes.empty() || dropped.beyond)
            TellPurged(dropped, previous_, std::chrono::system_clock::now());
    }
    port.handle->close();
    port.handle.reset();
    // lineEchoes_ is kept: opening the same device again still knows that its line echoes, and
    // Open forgets it when the name differs.
    previous_.reset();
    return Report(Result(LinkOutcome::Answered), EventOf(*this, WireEvent::Kind::Close));
}

int32_t SerialLink::BusyWait(int32_t milliseconds)
{
    // A spin on purpose: the transducer needs the pause, and nothing else may run meanwhile.
    // The quick link sleeps the same pause away instead of burning the CPU.
    const uint32_t start = GetTickCount();
    int32_t elapsed = 0;
    do {
        // The unsigned difference survives the counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32
        // ms.
        elapsed = static_cast<int32_t>(GetTickCount() - start);
        // The loop measures again after the sleep, so one that ends early is followed by another
        // for the rest. The time returned can be longer than asked.
        if (quick_ && elapsed < milliseconds)
            SleepFor(std::chrono::milliseconds(milliseconds - elapsed));
    } while (elapsed < milliseconds);
    return elapsed;
}

bool SerialLink::ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
    // The read size also sets the time-out. The default read waits for 512 bytes or 512 + 100 =
    // 612 ms at a multiplier of 1, so an ordinary 13-byte reply costs the full time; the quick
    // read ends when the reply is complete.
    return ReadBlock(FnReadRegisters, station, first, count, words, wordCount, 512);
}

bool SerialLink::ReadRawRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words,
                                  int& wordCount)
{
    return ReadBlock(FnReadRaw, station, first, count, words, wordCount, 256);
}

bool SerialLink::ReadParameter(uint8_t station, uint16_t reg, uint16_t& value)
{
    std::vector<uint8_t> reply;
    if (!Transact({256, false, true, CarriesValue}, {station, FnReadParameter, reg, 0x0001}, reply).ok)
        return false;
    // CarriesValue has made sure of eight bytes, so these two are the value and not the CRC. On
    // failure value keeps what it had.
    value = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
    return true;
}

bool SerialLink::WriteParameter(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    const bool readsReply = reg != kCommCfgRegister;
    // The 100 ms pause is asked for here alone, and success after a read reply needs the written
    // value to come back in it.
    return Transact({256, true, readsReply, EchoesValue}, {station, FnWriteParameter, reg, value}, reply).ok;
}

bool SerialLink::WriteRegister(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    // A read size of 8 is exactly the reply's length, so even the default read ends with its last
    // byte instead of at the time-out.
    return Transact({8, false, true, EchoesValue}, {station, FnWriteRegister, reg, value}, reply).ok;
}

LinkResult ClassifyReply(const uint8_t* reply, size_t n, uint8_t station, uint8_t function, uint16_t reg,
                         uint16_t data)
{
    if (n == 0)
        return Result(LinkOutcome::NoReply);
    const uint8_t count = static_cast<uint8_t>(data & 0xFF);
    const size_t expected = QuickReplyLength(reply, n, function, count);
    const bool whole = ReplyCrcValid(reply, n);
    // Catches a good reply with more bytes behind it, which fails the CRC as a whole. With four
    // words asked and 15 bytes in, the first 13 are checked by themselves.
    const bool prefix = n > expected && ReplyCrcValid(reply, expected);
    // Everything below relies on this: a valid CRC needs at least five bytes, so reading reply[0]
    // to reply[2] is within bounds.
    if (!whole && !prefix)
        return Result(n < expected ? LinkOutcome::ShortReply : LinkOutcome::BadCrc);
    if (IsCertainEcho(reply, n, station, function, reg, data))
        return Result(LinkOutcome::Echo);
    const int newStation = NewStation(function, reg, data);
    if (station != 0 && reply[0] != station && reply[0] != newStation)
        return Result(LinkOutcome::OtherStation);
    if (IsExceptionReply(reply, n, function))
        return Result(LinkOutcome::Exception, reply[2]);
    if (reply[1] != function)
        return Result(LinkOutcome::OtherFunction);
    const size_t frame = whole ? n : expected;
    if (IsBlockRead(function)) {
        // A whole reply can still hold too little. With four words asked, 11 valid bytes with a
        // byte count of 6 are a frame of 11 where 13 are needed.
        if (frame < 5 + 2 * static_cast<size_t>(count))
            return Result(LinkOutcome::ShortReply);
    } else if (frame < 8) {
        return Result(LinkOutcome::ShortReply);
    }
    // Reached by extra bytes under a valid CRC as well as by a good reply with a tail.
    if (frame > expected || !whole)
        return Result(LinkOutcome::LongReply);
    // A parameter read is matched by its register alone, since the value is what was asked for; a
    // write must bring back its value too.
    const bool sameRequest = IsBlockRead(function)
                                 ? reply[2] == 2 * count
                                 : reply[2] == (reg >> 8) && reply[3] == (reg & 0xFF)
                                       && (function == FnReadParameter
                                           || (reply[4] == (data >> 8) && reply[5] == (data & 0xFF)));
    return Result(sameRequest ? LinkOutcome::Answered : LinkOutcome::OtherRequest);
}

bool FormsReplyTo(const std::vector<uint8_t>& bytes, const TransactionRequest& previous)
{
    const LinkOutcome o =
        ClassifyReply(bytes.data(), bytes.size(), previous.station, previous.function, previous.reg, previous.data)
            .outcome;
    // A tail is allowed, since purged input may hold more than the one reply. An exception counts
    // as well, being an answer to that request.
    return o == LinkOutcome::Answered || o == LinkOutcome::Exception || o == LinkOutcome::LongReply;
}

const LinkResult& LastLinkResult()
{
    return Link().LastResult();
}

int AddWireObserver(WireObserver observer)
{
    ProcessObservers& everyone = Everyone();
    const std::lock_guard lock(everyone.mutex);
    const int handle = everyone.nextHandle++;
    everyone.list.emplace_back(handle, std::make_shared<WireObserver>(std::move(observer)));
    // Changed under the mutex together with the list, because Watched reads it without the mutex.
    everyone.count = static_cast<int>(everyone.list.size());
    return handle;
}

// Once this returns, no other thread is calling the observer. These handles are numbered apart
// from those of SerialLink::AddObserver, so one kind must not be given to the other.
void RemoveWireObserver(int handle)
{
    ProcessObservers& everyone = Everyone();
    const std::lock_guard lock(everyone.mutex);
    std::erase_if(everyone.list, [handle](const auto& o) { return o.first == handle; });
    everyone.count = static_cast<int>(everyone.list.size());
}

std::chrono::microseconds LinkNow()
{
    return Link().Now();
}

void SetDeviceFactory(DeviceFactory factory)
{
    // The factory is consulted in Open, so a device already open stays in use. With none set, Open
    // makes a QtSerialDevice.
    Link().SetDeviceFactory(std::move(factory));
}

void SetTickCounter(TickCounter counter)
{
    Link().SetTickCounter(std::move(counter));
}

uint32_t GetTickCount()
{
    return Link().GetTickCount();
}

void SetSleeper(Sleeper sleeper)
{
    Link().SetSleeper(std::move(sleeper));
}

void SetLinkClock(LinkClock clock)
{
    Link().SetClock(std::move(clock));
}

void SetQuickLink(bool on)
{
    // Changes more than the read: requests then wait for a quiet line, and BusyWait sleeps instead
    // of spinning.
    Link().SetQuick(on);
}

bool QuickLink()
{
    return Link().Quick();
}

void SetEchoLink(bool on)
{
    Link().SetEcho(on);
}

bool EchoLink()
{
    return Link().Echo();
}

void SetSysfsRoot(std::string root)
{
    Link().SetSysfsRoot(std::move(root));
}

bool OpenPort(int port, int baudIndex, int parityCode, int stopBitCode)
{
    return Link().Open(port, baudIndex, parityCode, stopBitCode);
}

bool ClosePort()
{
    return Link().Close();
}

int32_t BusyWait(int32_t milliseconds)
{
    return Link().BusyWait(milliseconds);
}

bool ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
    return Link().ReadRegisters(station, first, count, words, wordCount);
}

bool ReadRawRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
    return Link().ReadRawRegisters(station, first, count, words, wordCount);
}

bool ReadParameter(uint8_t station, uint16_t reg, uint16_t& value)
{
    return Link().ReadParameter(station, reg, value);
}

bool WriteParameter(uint8_t station, uint16_t reg, uint16_t value)
{
    return Link().WriteParameter(station, reg, value);
}

bool WriteRegister(uint8_t station, uint16_t reg, uint16_t value)
{
    return Link().WriteRegister(station, reg, value);
}

} // namespace kv
