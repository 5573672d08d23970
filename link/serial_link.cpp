#include "link/serial_link.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "link/port_discovery.h"
#include "link/port_names.h"
#include "link/qt_serial_device.h"

namespace kv {

namespace {

uint32_t steadyTicks()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint16_t kCommCfgRegister = 7; // its write switches the line: no reply is read
constexpr uint16_t kAddrRegister = 45;   // its write may be answered from the new station

bool EchoesValue(const std::vector<uint8_t>& reply, uint16_t value)
{
    // A reply of five bytes carries no byte 5 to compare.
    return reply.size() > 5 && reply[4] == (value >> 8) && reply[5] == (value & 0xFF);
}

LinkResult Result(LinkOutcome outcome, uint8_t exceptionCode = 0)
{
    LinkResult r;
    r.outcome = outcome;
    r.exceptionCode = exceptionCode;
    return r;
}

bool IsBlockRead(uint8_t function)
{
    return function == FnReadRegisters || function == FnReadRaw;
}

// A transducer given a new station address may answer that write from the new address; -1
// for every other request.
int NewStation(uint8_t function, uint16_t reg, uint16_t data)
{
    return function == FnWriteParameter && reg == kAddrRegister ? (data & 0xFF) : -1;
}

} // namespace

SerialLink& Link()
{
    static SerialLink link;
    return link;
}

TPortState& PortState = Link().port;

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
    if (length <= 4)
        return false;
    const uint16_t crc = Crc16(reply, static_cast<int>(length - 2));
    return reply[length - 2] == (crc & 0xFF) && reply[length - 1] == (crc >> 8);
}

bool IsExceptionReply(const uint8_t* reply, size_t length, uint8_t function)
{
    return length > 1 && reply[1] == (function | 0x80);
}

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
    if (told < asked && (received < told || ReplyCrcValid(reply, told)))
        return told;
    return asked;
}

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
    return {static_cast<int>(std::ceil(charsMs(8 + 3.5 + 1))) + kMarginMs,
            std::chrono::microseconds(std::lround(quietMs * 1000))};
}

uint32_t SerialLink::GetTickCount()
{
    return ticks_ ? ticks_() : steadyTicks();
}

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
    observers_.emplace_back(handle, std::move(observer));
    return handle;
}

void SerialLink::RemoveObserver(int handle)
{
    std::erase_if(observers_, [handle](const auto& o) { return o.first == handle; });
}

WireEvent SerialLink::Event(WireEvent::Kind kind) const
{
    WireEvent e;
    e.kind = kind;
    e.when = std::chrono::system_clock::now();
    e.port = portNumber_;
    e.device = deviceName_;
    e.line = port.savedSettings;
    return e;
}

void SerialLink::Notify(const WireEvent& event)
{
    // A copy: an observer may remove itself.
    const auto observers = observers_;
    for (const auto& o : observers)
        o.second(event);
}

bool SerialLink::Finish(bool ok, const LinkResult& result, WireEvent&& event)
{
    last_ = result;
    if (!observers_.empty()) {
        event.result = result;
        Notify(event);
    }
    return ok;
}

bool SerialLink::DeviceRead(SerialDevice& dev, uint8_t* buffer, size_t size, int timeoutMs, size_t& got,
                            ReadTimes& times)
{
    const bool ok = dev.read(buffer, size, timeoutMs, got);
    if (got > 0) {
        // A device that cannot tell when its bytes came: the read's end stands for both.
        auto first = dev.firstArrival();
        auto last = dev.lastArrival();
        if (first.count() < 0 || last.count() < 0)
            first = last = Now();
        if (times.first.count() < 0)
            times.first = first;
        times.last = last;
    }
    return ok;
}

// The quick link's read: sized to what the reply still lacks, given up when no first byte
// comes, and over once the reply is complete and the bytes that came with it are taken (a
// trailing byte makes it too long); the quiet after it is waited out before the next request.
// A reply to another request is drained until the line is quiet, so that its rest is not read
// as the start of the next. False when the read failed (times.ioError) or the reply answers
// another request.
bool SerialLink::QuickRead(SerialDevice& dev, const Exchange& ex, uint8_t station, uint16_t reg, uint16_t data,
                           int timeoutMs, std::vector<uint8_t>& reply, size_t& n, ReadTimes& times)
{
    using namespace std::chrono;
    const QuickTiming timing = QuickTimingFor(port.savedSettings);
    const microseconds start = Now();
    auto elapsed = [this, start] { return static_cast<int>(duration_cast<milliseconds>(Now() - start).count()); };
    const uint8_t count = static_cast<uint8_t>(data & 0xFF);
    n = 0;
    size_t got = 0;
    if (!DeviceRead(dev, reply.data(), 1, std::min(timing.silentMs, timeoutMs), got, times))
        return !(times.ioError = true);
    n = got;
    const int newStation = NewStation(ex.function, reg, data);
    bool answers = true;
    while (n > 0) {
        if (n >= 2 && !ReplyAnswersRequest(reply.data(), n, station, ex.function, newStation)) {
            answers = false;
            times.refused = true;
            break;
        }
        const size_t need = std::min(QuickReplyLength(reply.data(), n, ex.function, count), reply.size());
        const int remaining = timeoutMs - elapsed();
        if (n >= need || remaining <= 0)
            break;
        if (!DeviceRead(dev, reply.data() + n, need - n, remaining, got, times))
            return !(times.ioError = true);
        n += got;
        if (n < need) // the time-out passed
            break;
    }
    if (n == 0) // the line has been quiet for longer than the silence already
        return true;
    uint8_t extra = 0;
    if (answers) {
        do {
            if (!DeviceRead(dev, &extra, 1, 0, got, times))
                return !(times.ioError = true);
            if (got && n < reply.size())
                reply[n++] = extra;
            else if (got)
                ++times.drained;
        } while (got);
        return true;
    }
    // Reads wait in whole milliseconds; the next request waits out the rest.
    const auto waited = duration_cast<milliseconds>(timing.quiet);
    do {
        if (!DeviceRead(dev, &extra, 1, static_cast<int>(waited.count()), got, times))
            return !(times.ioError = true);
        if (got)
            ++times.drained;
    } while (got && elapsed() < timeoutMs + waited.count()); // a line that never goes quiet ends too
    return false;
}

void SerialLink::SleepFor(std::chrono::microseconds time)
{
    using namespace std::chrono;
    if (time <= microseconds(0))
        return;
    if (sleeper_)
        sleeper_(static_cast<uint32_t>(duration_cast<milliseconds>(time + microseconds(999)).count()));
    else
        std::this_thread::sleep_for(time);
}

void SerialLink::WaitQuiet()
{
    // Never longer than the quiet itself, whatever clock the last byte was timed on.
    const auto rest = std::min(quietUntil_ - Now(), QuickTimingFor(port.savedSettings).quiet);
    SleepFor(rest);
}

// One request and its reply, steps in the order the transducer expects them.
// Returns false on every failure; on success `reply` holds the n bytes received
// (or is empty when the write of Comm_Cfg ends the exchange without reading).
bool SerialLink::Transact(const Exchange& ex, uint8_t station, uint16_t reg, uint16_t data,
                          std::vector<uint8_t>& reply)
{
    reply.clear();
    WireEvent event = Event(WireEvent::Kind::Reply);
    event.station = station;
    event.function = ex.function;
    event.reg = reg;
    event.data = data;
    SerialDevice* dev = port.handle.get();
    if (!dev)
        return Finish(false, Result(LinkOutcome::PortNotOpen), std::move(event));

    if (quick_)
        WaitQuiet();
    dev->purgeAll();
    // A port that no longer takes its line setting would send at whatever it has now.
    if (!dev->applySettings(port.savedSettings))
        return Finish(false, {LinkOutcome::IoError, 0, OpenError::None, dev->systemError()}, std::move(event));

    const Frame frame = BuildFrame(station, ex.function, reg, data);
    const bool watched = !observers_.empty();
    WireEvent request = event;
    request.kind = WireEvent::Kind::Request;
    request.bytes.assign(frame.begin(), frame.end());
    // The request is told with its reply, once the transaction is over: a watcher never
    // delays a read.
    auto failIo = [&] {
        if (watched)
            Notify(request);
        return Finish(false, {LinkOutcome::IoError, 0, OpenError::None, dev->systemError()}, std::move(event));
    };
    const int writeTimeout = static_cast<int>(8 * port.writeMultiplier + 100);
    if (!dev->startWrite(frame.data(), frame.size()))
        return failIo();
    if (ex.busyWaitDuringWrite)
        BusyWait(100);
    if (!dev->finishWrite(writeTimeout))
        return failIo();
    ReadTimes times;
    if (watched) {
        request.when = std::chrono::system_clock::now();
        times.writeEnd = Now();
    }
    if (ex.function == FnWriteParameter && reg == kCommCfgRegister) {
        if (watched)
            Notify(request);
        return Finish(true, Result(LinkOutcome::Answered), std::move(event));
    }

    auto noteQuiet = [&] {
        if (times.last.count() >= 0)
            quietUntil_ = times.last + QuickTimingFor(port.savedSettings).quiet;
    };
    if (echo_) {
        // A two-wire adapter hears the request as it goes out: its own bytes come first, the
        // last one the request's wire time after the write was handed over. The quick link
        // gives them the time a first reply byte gets, the default link that wire time and
        // the time-out of an 8-byte read.
        const int wireMs = static_cast<int>(std::ceil(frame.size() * CharacterBits(port.savedSettings) * 1000.0
                                                      / std::max(port.savedSettings.baudRate, 1)));
        const int echoTimeout = quick_ ? QuickTimingFor(port.savedSettings).silentMs
                                       : static_cast<int>(wireMs + port.readMultiplier * frame.size() + 100);
        std::vector<uint8_t> heard(frame.size());
        size_t got = 0;
        if (!DeviceRead(*dev, heard.data(), heard.size(), echoTimeout, got, times))
            return failIo();
        heard.resize(got);
        if (!std::equal(heard.begin(), heard.end(), frame.begin(), frame.end())) {
            dev->purgeInput();
            noteQuiet();
            if (watched) {
                Notify(request);
                event.when = std::chrono::system_clock::now();
                event.echo = std::move(heard);
            }
            return Finish(false, Result(got == 0 ? LinkOutcome::NoReply : LinkOutcome::EchoMismatch),
                          std::move(event));
        }
        if (watched)
            event.echo = std::move(heard);
        // The reply's own times start after the echo.
        noteQuiet();
        times.first = times.last = std::chrono::microseconds(-1);
    }

    const int readTimeout = static_cast<int>(port.readMultiplier * ex.readSize + 100);
    reply.resize(ex.readSize);
    size_t received = 0;
    const bool readOk = quick_ ? QuickRead(*dev, ex, station, reg, data, readTimeout, reply, received, times)
                               : DeviceRead(*dev, reply.data(), reply.size(), readTimeout, received, times);
    if (!quick_ && !readOk)
        times.ioError = true;
    dev->purgeInput();
    noteQuiet();
    reply.resize(received);
    bool ok = readOk && ReplyCrcValid(reply.data(), reply.size())
              && !IsExceptionReply(reply.data(), reply.size(), ex.function);
    // The quick link takes only the answer to this request.
    if (ok && quick_)
        ok = ReplyMatchesRequest(reply.data(), reply.size(), ex.function, reg, static_cast<uint8_t>(data & 0xFF));
    LinkResult result;
    if (times.ioError)
        result = {LinkOutcome::IoError, 0, OpenError::None, dev->systemError()};
    else if (times.refused) // only its first two bytes were taken
        result = Result(station != 0 && reply[0] != station ? LinkOutcome::OtherStation : LinkOutcome::OtherFunction);
    else
        result = ClassifyReply(reply.data(), reply.size(), station, ex.function, reg, data);
    if (!ok && result.outcome == LinkOutcome::Answered)
        result.outcome = LinkOutcome::OtherRequest;
    if (watched) {
        Notify(request);
        event.when = std::chrono::system_clock::now();
        event.bytes = reply;
        event.drained = times.drained;
        // A reply that came during the write's wait was found complete by the read: its
        // times would measure the wait, not the transducer.
        if (times.first.count() >= 0 && !ex.busyWaitDuringWrite) {
            event.firstByte = times.first - times.writeEnd;
            event.complete = times.last - times.writeEnd;
        }
    }
    Finish(ok, result, std::move(event));
    return ok;
}

bool SerialLink::ReadBlock(uint8_t function, uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words,
                           int& wordCount, size_t readSize)
{
    wordCount = 0;
    std::vector<uint8_t> reply;
    if (!Transact({function, readSize, false}, station, first, count, reply))
        return false;
    wordCount = ParseWords(reply.data(), reply.size(), words);
    return true;
}

bool SerialLink::Open(int portNumber, int baudIndex, int parityCode, int stopBitCode)
{
    const int number = (portNumber >= 1 && portNumber <= 4) ? portNumber : 1;
    if (port.handle) {
        port.handle.reset();
        Finish(true, Result(LinkOutcome::Answered), Event(WireEvent::Kind::Close));
    }
    const BaudEntry baud = BaudTableEntry(baudIndex);
    LineSettings settings;
    settings.baudRate = baud.rate;
    settings.parity = ParityFromCode(parityCode);
    settings.stopBits = StopBitsFromCode(stopBitCode);
    portNumber_ = number;
    deviceName_ = PortDeviceName(number);
    WireEvent event = Event(WireEvent::Kind::Open);
    event.line = settings;
    auto failed = [&](OpenError why, std::string words) {
        return Finish(false, {LinkOutcome::OpenFailed, 0, why, std::move(words)}, std::move(event));
    };

    std::unique_ptr<SerialDevice> device =
        factory_ ? factory_() : std::unique_ptr<SerialDevice>(new QtSerialDevice);
    if (!device)
        return failed(OpenError::Other, {});
    if (!device->open(deviceName_))
        return failed(device->openError(), device->systemError());
    device->purgeAll();
    if (!device->applySettings(settings)) {
        std::string words = device->systemError();
        device->close();
        return failed(OpenError::Settings, std::move(words));
    }
    port.handle = std::move(device);
    port.savedSettings = settings;
    port.writeMultiplier = baud.multiplier;
    port.readMultiplier = baud.multiplier;
    quietUntil_ = {};
    Finish(true, Result(LinkOutcome::Answered), std::move(event));
    // A USB adapter that holds the ends of replies back: said once for each open.
    if (!observers_.empty()) {
        const std::string notice = UsbLatencyNotice(deviceName_, sysfsRoot_);
        if (!notice.empty()) {
            WireEvent e = Event(WireEvent::Kind::Notice);
            e.text = notice;
            Notify(e);
        }
    }
    return true;
}

bool SerialLink::Close()
{
    if (!port.handle) {
        last_ = Result(LinkOutcome::PortNotOpen);
        return false;
    }
    port.handle->close();
    port.handle.reset();
    return Finish(true, Result(LinkOutcome::Answered), Event(WireEvent::Kind::Close));
}

int32_t SerialLink::BusyWait(int32_t milliseconds)
{
    // A spin on purpose: the transducer needs the pause, and nothing else may run meanwhile.
    // The quick link sleeps the same pause away instead of burning the CPU.
    const uint32_t start = GetTickCount();
    int32_t elapsed = 0;
    do {
        elapsed = static_cast<int32_t>(GetTickCount() - start);
        if (quick_ && elapsed < milliseconds)
            SleepFor(std::chrono::milliseconds(milliseconds - elapsed));
    } while (elapsed < milliseconds);
    return elapsed;
}

bool SerialLink::ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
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
    if (!Transact({FnReadParameter, 256, false}, station, reg, 0x0001, reply) || reply.size() <= 5)
        return false;
    value = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
    return true;
}

bool SerialLink::WriteParameter(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    if (!Transact({FnWriteParameter, 256, true}, station, reg, value, reply))
        return false;
    return reg == kCommCfgRegister || EchoesValue(reply, value);
}

bool SerialLink::WriteRegister(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    return Transact({FnWriteRegister, 8, false}, station, reg, value, reply) && EchoesValue(reply, value);
}

LinkResult ClassifyReply(const uint8_t* reply, size_t n, uint8_t station, uint8_t function, uint16_t reg,
                         uint16_t data)
{
    if (n == 0)
        return Result(LinkOutcome::NoReply);
    const uint8_t count = static_cast<uint8_t>(data & 0xFF);
    const size_t expected = QuickReplyLength(reply, n, function, count);
    const bool whole = ReplyCrcValid(reply, n);
    const bool prefix = n > expected && ReplyCrcValid(reply, expected);
    if (!whole && !prefix)
        return Result(n < expected ? LinkOutcome::ShortReply : LinkOutcome::BadCrc);
    const int newStation = NewStation(function, reg, data);
    if (station != 0 && reply[0] != station && reply[0] != newStation)
        return Result(LinkOutcome::OtherStation);
    if (IsExceptionReply(reply, n, function))
        return Result(LinkOutcome::Exception, reply[2]);
    if (reply[1] != function)
        return Result(LinkOutcome::OtherFunction);
    const size_t frame = whole ? n : expected;
    if (IsBlockRead(function)) {
        if (frame < 5 + 2 * static_cast<size_t>(count))
            return Result(LinkOutcome::ShortReply);
    } else if (frame < 8) {
        return Result(LinkOutcome::ShortReply);
    }
    if (frame > expected || !whole)
        return Result(LinkOutcome::LongReply);
    const bool sameRequest = IsBlockRead(function)
                                 ? reply[2] == 2 * count
                                 : reply[2] == (reg >> 8) && reply[3] == (reg & 0xFF)
                                       && (function == FnReadParameter
                                           || (reply[4] == (data >> 8) && reply[5] == (data & 0xFF)));
    return Result(sameRequest ? LinkOutcome::Answered : LinkOutcome::OtherRequest);
}

const LinkResult& LastLinkResult()
{
    return Link().LastResult();
}

int AddWireObserver(WireObserver observer)
{
    return Link().AddObserver(std::move(observer));
}

void RemoveWireObserver(int handle)
{
    Link().RemoveObserver(handle);
}

std::chrono::microseconds LinkNow()
{
    return Link().Now();
}

void SetDeviceFactory(DeviceFactory factory)
{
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
