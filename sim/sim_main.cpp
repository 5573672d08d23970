// kv3370-sim: a KV3370-5 transducer on a pseudo-terminal, for the tool's tests and demos.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/transducer_model.h"

using namespace kv;
using namespace kv::sim;

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

const char* usage =
    "usage: kv3370-sim --link PATH [options]\n"
    "Serves a simulated KV3370-5 transducer on a pseudo-terminal and puts a symbolic link\n"
    "to its device at PATH (point the tool at it with KV3370_COM1=PATH).\n"
    "\n"
    "  --baud RATE          line rate, 300 to 115200 (default 9600)\n"
    "  --parity none|odd|even   parity of its line setting (default none)\n"
    "  --stop 1|2           stop bits (default 1; two stop bits only without parity)\n"
    "  --address N          station address, parameter 45 (default 1)\n"
    "  --voltage PU --current PU --pf PF   measurement set in per unit (1.0, 0.5, 0.5)\n"
    "  --measure REG=WORD   one measurement register word\n"
    "  --param REG=WORD     one parameter register word\n"
    "  --raw WORD           every raw sample (default 20000); --noise N adds +-N\n"
    "  --fault NAME         silent, bad-crc, exception, short, trailing, split, late,\n"
    "                       other-station; --fault-from N starts it at request N (0-based)\n"
    "  --vanish-after N     answer N requests, then close the line on the next one\n"
    "  --log FILE           wire log (default: standard error)\n"
    "\n"
    "A pseudo-terminal carries the baud rate and the stop bits the tool sets, but not the\n"
    "parity: the simulator answers whatever parity the tool uses (and even parity cannot be\n"
    "set on a pseudo-terminal at all). Parity checks are made by the in-process tests.\n";

std::map<std::string, Fault> faultNames()
{
    return {{"silent", Fault::Silent},       {"bad-crc", Fault::BadCrc},
            {"exception", Fault::Exception}, {"short", Fault::ShortReply},
            {"trailing", Fault::TrailingByte}, {"split", Fault::SplitPause},
            {"late", Fault::LateReply},      {"other-station", Fault::OtherStation}};
}

int baudItem(int rate)
{
    for (int i = 1; i <= 10; ++i)
        if (BaudTableEntry(i).rate == rate)
            return i - 1;
    return -1;
}

int rateOf(speed_t speed)
{
    switch (speed) {
    case B300: return 300;
    case B600: return 600;
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

void logBytes(FILE* log, const char* tag, const uint8_t* data, size_t size)
{
    std::fprintf(log, "%s", tag);
    for (size_t i = 0; i < size; ++i)
        std::fprintf(log, " %02X", data[i]);
    std::fprintf(log, "\n");
    std::fflush(log);
}

bool parsePair(const char* text, int& reg, int& value)
{
    return std::sscanf(text, "%i=%i", &reg, &value) == 2 && reg >= 0;
}

void writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string linkPath;
    std::string logPath;
    int baud = 9600, stop = 1, vanishAfter = -1, faultFrom = 0;
    std::string parity = "none";
    TransducerModel model;
    Measurements m;
    bool measurementsGiven = false;
    std::map<int, int> params, measures;
    Fault fault = Fault::None;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kv3370-sim: %s needs a value\n%s", a.c_str(), usage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "--link") linkPath = next();
        else if (a == "--log") logPath = next();
        else if (a == "--baud") baud = std::atoi(next());
        else if (a == "--parity") parity = next();
        else if (a == "--stop") stop = std::atoi(next());
        else if (a == "--address") params[Param::Addr] = std::atoi(next());
        else if (a == "--voltage") { m.voltage = std::atof(next()); measurementsGiven = true; }
        else if (a == "--current") { m.current = std::atof(next()); measurementsGiven = true; }
        else if (a == "--pf") { m.powerFactor = std::atof(next()); measurementsGiven = true; }
        else if (a == "--raw") model.raw_.fill(static_cast<uint16_t>(std::atoi(next())));
        else if (a == "--noise") model.rawNoise = std::atoi(next());
        else if (a == "--fault-from") faultFrom = std::atoi(next());
        else if (a == "--vanish-after") vanishAfter = std::atoi(next());
        else if (a == "--fault") {
            const auto names = faultNames();
            const auto it = names.find(next());
            if (it == names.end()) {
                std::fprintf(stderr, "kv3370-sim: unknown fault\n%s", usage);
                return 2;
            }
            fault = it->second;
        } else if (a == "--param" || a == "--measure") {
            int reg = 0, value = 0;
            if (!parsePair(next(), reg, value)) {
                std::fprintf(stderr, "kv3370-sim: %s wants REG=WORD\n", a.c_str());
                return 2;
            }
            (a == "--param" ? params : measures)[reg] = value;
        } else {
            std::fprintf(stderr, "kv3370-sim: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        }
    }
    const int item = baudItem(baud);
    if (linkPath.empty() || item < 0 || (stop != 1 && stop != 2)
        || (parity != "none" && parity != "odd" && parity != "even") || (stop == 2 && parity != "none")) {
        std::fputs(usage, stderr);
        return 2;
    }
    const uint8_t code = parity == "odd" ? 1 : parity == "even" ? 2 : stop == 2 ? 0 : 3;
    model.params_[Param::Comm_Cfg] = EncodeCommCfg(item, code);
    if (measurementsGiven)
        model.setMeasurements(m);
    for (const auto& [reg, value] : params)
        if (reg < 256)
            model.params_[reg] = static_cast<uint16_t>(value);
    for (const auto& [reg, value] : measures)
        if (reg < 29)
            model.measurements_[reg] = static_cast<uint16_t>(value);
    model.setFault(fault, faultFrom);

    FILE* log = stderr;
    if (!logPath.empty() && !(log = std::fopen(logPath.c_str(), "a"))) {
        std::perror("kv3370-sim: log");
        return 1;
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("kv3370-sim: pseudo-terminal");
        return 1;
    }
    const std::string slaveName = ptsname(master);
    // Our own descriptor of the device keeps the line up while the tool closes and reopens
    // it, and lets us read the line setting the tool applied.
    const int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::perror("kv3370-sim: open slave");
        return 1;
    }
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);

    ::unlink(linkPath.c_str());
    if (::symlink(slaveName.c_str(), linkPath.c_str()) != 0) {
        std::perror("kv3370-sim: symlink");
        return 1;
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    signal(SIGPIPE, SIG_IGN);
    std::printf("READY %s -> %s\n", linkPath.c_str(), slaveName.c_str());
    std::fflush(stdout);
    std::fprintf(log, "kv3370-sim at %s (%s), station %d, %d bit/s %s %d\n", linkPath.c_str(),
                 slaveName.c_str(), model.station(), baud, parity.c_str(), stop);
    std::fflush(log);

    while (!stopRequested) {
        pollfd p{master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready <= 0)
            continue;
        uint8_t buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            // No peer right now (EIO while nobody has the device open): wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        tcgetattr(slave, &t);
        Wire wire;
        wire.settings.baudRate = rateOf(cfgetospeed(&t));
        wire.settings.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        wire.parityKnown = false;
        logBytes(log, "RX", buf, static_cast<size_t>(n));
        const auto replies = model.feed(wire, buf, static_cast<size_t>(n));
        if (vanishAfter >= 0 && model.requestsSeen() > vanishAfter) {
            // Unplugged in the middle of a transaction: the request is in, no reply comes.
            std::fprintf(log, "vanishing after %d requests\n", vanishAfter);
            break;
        }
        for (const Reply& r : replies) {
            if (r.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(r.delayMs));
            if (r.pauseMs > 0 && r.splitAt > 0) {
                writeAll(master, r.bytes.data(), r.splitAt);
                logBytes(log, "TX", r.bytes.data(), r.splitAt);
                std::this_thread::sleep_for(std::chrono::milliseconds(r.pauseMs));
                writeAll(master, r.bytes.data() + r.splitAt, r.bytes.size() - r.splitAt);
                logBytes(log, "TX", r.bytes.data() + r.splitAt, r.bytes.size() - r.splitAt);
            } else {
                writeAll(master, r.bytes.data(), r.bytes.size());
                logBytes(log, "TX", r.bytes.data(), r.bytes.size());
            }
        }
    }
    ::unlink(linkPath.c_str());
    ::close(slave);
    ::close(master);
    return 0;
}
