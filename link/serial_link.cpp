#include "link/serial_link.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "link/port_names.h"
#include "link/qt_serial_device.h"

namespace kv {

TPortState PortState;

namespace {

// Empty: Qt SerialPort and the steady clock.
DeviceFactory g_deviceFactory;
TickCounter g_tickCounter;
Sleeper g_sleeper;
bool g_quickLink = false;
// The quick link sends no request before the line has been quiet for 3.5 characters.
std::chrono::steady_clock::time_point g_quietUntil;

uint32_t steadyTicks()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint16_t kCommCfgRegister = 7; // its write switches the line: no reply is read
constexpr uint16_t kAddrRegister = 45;   // its write may be answered from the new station

struct Exchange {
    uint8_t function;
    size_t readSize;
    bool busyWaitDuringWrite;
};

// The quick link's read: sized to what the reply still lacks, given up when no first byte
// comes, then drained until the line is quiet, so that a late or trailing byte is neither
// lost from this reply nor read as the start of the next. False when the read failed or
// the reply answers another request.
bool QuickRead(SerialDevice& port, const Exchange& ex, uint8_t station, uint16_t reg, uint16_t data, int timeoutMs,
               std::vector<uint8_t>& reply, size_t& n)
{
    const QuickTiming timing = QuickTimingFor(PortState.savedSettings);
    const uint32_t start = GetTickCount();
    auto elapsed = [start] { return static_cast<int32_t>(GetTickCount() - start); };
    const uint8_t count = static_cast<uint8_t>(data & 0xFF);
    n = 0;
    size_t got = 0;
    if (!port.read(reply.data(), 1, std::min(timing.silentMs, timeoutMs), got))
        return false;
    n = got;
    // A transducer given a new station address may answer that write from the new address.
    const int newStation = ex.function == FnWriteParameter && reg == kAddrRegister ? (data & 0xFF) : -1;
    bool answers = true;
    while (n > 0) {
        if (n >= 2 && !ReplyAnswersRequest(reply.data(), n, station, ex.function, newStation)) {
            answers = false;
            break;
        }
        const size_t need = std::min(QuickReplyLength(reply.data(), n, ex.function, count), reply.size());
        const int remaining = timeoutMs - elapsed();
        if (n >= need || remaining <= 0)
            break;
        if (!port.read(reply.data() + n, need - n, remaining, got))
            return false;
        n += got;
        if (n < need) // the time-out passed
            break;
    }
    if (n == 0) // the line has been quiet for longer than the silence already
        return true;
    // Reads wait in whole milliseconds; the next request waits out the rest.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(timing.quiet);
    uint8_t extra = 0;
    do {
        if (!port.read(&extra, 1, static_cast<int>(waited.count()), got))
            return false;
        if (got && answers && n < reply.size() && elapsed() < timeoutMs)
            reply[n++] = extra;
    } while (got && elapsed() < timeoutMs + waited.count()); // a line that never goes quiet ends too
    g_quietUntil = std::chrono::steady_clock::now() + (timing.quiet - waited);
    return answers;
}

// One request and its reply, steps in the order the transducer expects them.
// Returns false on every failure; on success `reply` holds the n bytes received
// (or is empty when the write of Comm_Cfg ends the exchange without reading).
bool Transact(const Exchange& ex, uint8_t station, uint16_t reg, uint16_t data, std::vector<uint8_t>& reply)
{
    reply.clear();
    SerialDevice* port = PortState.handle.get();
    if (!port)
        return false;

    if (g_quickLink)
        std::this_thread::sleep_until(g_quietUntil);
    port->purgeAll();
    port->applySettings(PortState.savedSettings);

    const Frame frame = BuildFrame(station, ex.function, reg, data);
    const int writeTimeout = static_cast<int>(8 * PortState.writeMultiplier + 100);
    if (!port->startWrite(frame.data(), frame.size()))
        return false;
    if (ex.busyWaitDuringWrite)
        BusyWait(100);
    if (!port->finishWrite(writeTimeout))
        return false;
    if (ex.function == FnWriteParameter && reg == kCommCfgRegister)
        return true;

    const int readTimeout = static_cast<int>(PortState.readMultiplier * ex.readSize + 100);
    reply.resize(ex.readSize);
    size_t received = 0;
    const bool readOk = g_quickLink ? QuickRead(*port, ex, station, reg, data, readTimeout, reply, received)
                                    : port->read(reply.data(), reply.size(), readTimeout, received);
    port->purgeInput();
    if (!readOk)
        return false;
    reply.resize(received);
    if (!ReplyCrcValid(reply.data(), reply.size()))
        return false;
    return !IsExceptionReply(reply.data(), reply.size(), ex.function);
}

bool ReadBlock(uint8_t function, uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words,
               int& wordCount, size_t readSize)
{
    wordCount = 0;
    std::vector<uint8_t> reply;
    if (!Transact({function, readSize, false}, station, first, count, reply))
        return false;
    wordCount = ParseWords(reply.data(), reply.size(), words);
    return true;
}

bool EchoesValue(const std::vector<uint8_t>& reply, uint16_t value)
{
    // A reply of five bytes carries no byte 5 to compare.
    return reply.size() > 5 && reply[4] == (value >> 8) && reply[5] == (value & 0xFF);
}

} // namespace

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

QuickTiming QuickTimingFor(const LineSettings& line)
{
    auto charsMs = [&](double chars) { return chars * CharacterBits(line) * 1000.0 / std::max(line.baudRate, 1); };
    // The request, the transducer's turnaround of 3.5 characters and the first reply byte,
    // plus a margin for the transducer and the port driver; the margin is what a search
    // pays for each setting that gets no answer.
    constexpr int kMarginMs = 50;
    return {static_cast<int>(std::ceil(charsMs(8 + 3.5 + 1))) + kMarginMs,
            std::chrono::microseconds(std::lround(charsMs(3.5) * 1000))};
}

void SetDeviceFactory(DeviceFactory factory)
{
    g_deviceFactory = std::move(factory);
}

void SetTickCounter(TickCounter counter)
{
    g_tickCounter = std::move(counter);
}

uint32_t GetTickCount()
{
    return g_tickCounter ? g_tickCounter() : steadyTicks();
}

void SetSleeper(Sleeper sleeper)
{
    g_sleeper = std::move(sleeper);
}

bool OpenPort(int port, int baudIndex, int parityCode, int stopBitCode)
{
    const int number = (port >= 1 && port <= 4) ? port : 1;
    PortState.handle.reset();
    std::unique_ptr<SerialDevice> device =
        g_deviceFactory ? g_deviceFactory() : std::unique_ptr<SerialDevice>(new QtSerialDevice);
    if (!device || !device->open(PortDeviceName(number)))
        return false;
    device->purgeAll();

    const BaudEntry baud = BaudTableEntry(baudIndex);
    LineSettings settings;
    settings.baudRate = baud.rate;
    settings.parity = ParityFromCode(parityCode);
    settings.stopBits = StopBitsFromCode(stopBitCode);
    if (!device->applySettings(settings)) {
        device->close();
        return false;
    }
    PortState.handle = std::move(device);
    PortState.savedSettings = settings;
    PortState.writeMultiplier = baud.multiplier;
    PortState.readMultiplier = baud.multiplier;
    return true;
}

bool ClosePort()
{
    if (!PortState.handle)
        return false;
    PortState.handle->close();
    PortState.handle.reset();
    return true;
}

void SetQuickLink(bool on)
{
    g_quickLink = on;
}

bool QuickLink()
{
    return g_quickLink;
}

int32_t BusyWait(int32_t milliseconds)
{
    // A spin on purpose: the transducer needs the pause, and nothing else may run meanwhile.
    // The quick link sleeps the same pause away instead of burning the CPU.
    const uint32_t start = GetTickCount();
    int32_t elapsed = 0;
    do {
        elapsed = static_cast<int32_t>(GetTickCount() - start);
        if (g_quickLink && elapsed < milliseconds) {
            const auto rest = static_cast<uint32_t>(milliseconds - elapsed);
            if (g_sleeper)
                g_sleeper(rest);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(rest));
        }
    } while (elapsed < milliseconds);
    return elapsed;
}

bool ReadRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
    return ReadBlock(FnReadRegisters, station, first, count, words, wordCount, 512);
}

bool ReadRawRegisters(uint8_t station, uint16_t first, uint8_t count, RegisterBlock& words, int& wordCount)
{
    return ReadBlock(FnReadRaw, station, first, count, words, wordCount, 256);
}

bool ReadParameter(uint8_t station, uint16_t reg, uint16_t& value)
{
    std::vector<uint8_t> reply;
    if (!Transact({FnReadParameter, 256, false}, station, reg, 0x0001, reply) || reply.size() <= 5)
        return false;
    value = static_cast<uint16_t>(reply[4] << 8 | reply[5]);
    return true;
}

bool WriteParameter(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    if (!Transact({FnWriteParameter, 256, true}, station, reg, value, reply))
        return false;
    return reg == kCommCfgRegister || EchoesValue(reply, value);
}

bool WriteRegister(uint8_t station, uint16_t reg, uint16_t value)
{
    std::vector<uint8_t> reply;
    return Transact({FnWriteRegister, 8, false}, station, reg, value, reply) && EchoesValue(reply, value);
}

} // namespace kv
