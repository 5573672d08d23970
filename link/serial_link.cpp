#include "link/serial_link.h"

#include <chrono>
#include <vector>

#include "link/port_names.h"
#include "link/qt_serial_device.h"

namespace kv {

TPortState PortState;

namespace {

// Empty: Qt SerialPort and the steady clock.
DeviceFactory g_deviceFactory;
TickCounter g_tickCounter;
bool g_quickLink = false;

uint32_t steadyTicks()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr uint16_t kCommCfgRegister = 7; // its write switches the line: no reply is read

struct Exchange {
    uint8_t function;
    size_t readSize;
    bool busyWaitDuringWrite;
};

// One request and its reply, steps in the order the transducer expects them.
// Returns false on every failure; on success `reply` holds the n bytes received
// (or is empty when the write of Comm_Cfg ends the exchange without reading).
bool Transact(const Exchange& ex, uint8_t station, uint16_t reg, uint16_t data, std::vector<uint8_t>& reply)
{
    reply.clear();
    SerialDevice* port = PortState.handle.get();
    if (!port)
        return false;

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
    const bool readOk = port->read(reply.data(), reply.size(), readTimeout, received);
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
    const uint32_t start = GetTickCount();
    int32_t elapsed = 0;
    do {
        elapsed = static_cast<int32_t>(GetTickCount() - start);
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
