// kv3370-sim: a KV3370-5 transducer on a pseudo-terminal, for the tool's tests and demos.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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
    "  --pace               deliver each reply byte at the line's rate (start, 8 data, parity\n"
    "                       and stop bits) after a turnaround of 3.5 characters, so that\n"
    "                       times on the pseudo-terminal are those of a real wire\n"
    "  --log FILE           wire log, one time-stamped line per request, reply, dropped\n"
    "                       reply or reason for no answer (default: standard error)\n"
    "\n"
    "Bytes that make no frame when the line has been quiet for 3.5 characters (1.75 ms\n"
    "above 19200 bit/s) are dropped. A reply that finds no room on the line for 500 ms is\n"
    "dropped. SIGTERM and SIGINT end the simulator.\n"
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

std::string hex(const uint8_t* data, size_t size)
{
    std::string text;
    char b[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(b, sizeof b, " %02X", data[i]);
        text += b;
    }
    return text;
}

std::string describe(const LineSettings& s)
{
    const char* parity = s.parity == Parity::Odd ? "odd" : s.parity == Parity::Even ? "even" : "none";
    return std::to_string(s.baudRate) + " bit/s " + parity + " " + std::to_string(s.stopBits);
}

// One line per event, each with the time of day to the millisecond.
class WireLog {
public:
    explicit WireLog(FILE* f) : f_(f) {}

    void line(const std::string& text)
    {
        const auto now = std::chrono::system_clock::now();
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm local{};
        localtime_r(&secs, &local);
        std::fprintf(f_, "%02d:%02d:%02d.%03d %s\n", local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
                     text.c_str());
        std::fflush(f_);
    }

    void unanswered(const Heard& h, const Wire& wire)
    {
        const std::string bytes = hex(h.bytes.data(), h.bytes.size());
        switch (h.why) {
        case Unanswered::WrongLineSetting:
            line("no answer, wrong line setting: heard at " + std::to_string(wire.settings.baudRate) + " bit/s, "
                 + std::to_string(wire.settings.stopBits) + " stop bit(s); own setting " + describe(h.own));
            break;
        case Unanswered::OtherStation:
            line("no answer, request for another station (" + std::to_string(h.bytes[0]) + ")");
            break;
        case Unanswered::BadCrc: line("no answer, bad CRC:" + bytes); break;
        case Unanswered::PartialFrame: line("no answer, partial frame dropped after a silence:" + bytes); break;
        case Unanswered::Fault: line("no answer, silent fault"); break;
        case Unanswered::No: break;
        }
    }

private:
    FILE* f_;
};

bool parsePair(const char* text, int& reg, int& value)
{
    return std::sscanf(text, "%i=%i", &reg, &value) == 2 && reg >= 0;
}

using Clock = std::chrono::steady_clock;

// A reply on its way out. Paced, byte k is due when its stop bit ends, k + 1 character
// times after the start; otherwise at the start. Bytes from the split point on come after
// the pause.
struct Outgoing {
    Reply reply;
    Clock::time_point start;
    Clock::duration perByte{};
    size_t sent = 0;
    bool blocked = false; // the last write found the line full

    Clock::time_point due(size_t k) const
    {
        Clock::time_point t = start + perByte * static_cast<long>(k + 1);
        if (reply.pauseMs > 0 && k >= reply.splitAt)
            t += std::chrono::milliseconds(reply.pauseMs);
        return t;
    }
    std::string note() const
    {
        std::string text;
        if (reply.delayMs > 0)
            text += " (held back " + std::to_string(reply.delayMs) + " ms)";
        if (reply.pauseMs > 0)
            text += " (in two parts, " + std::to_string(reply.splitAt) + " bytes first, then "
                    + std::to_string(reply.pauseMs) + " ms of silence)";
        return text;
    }
};

// How long a reply may wait for room in the line before it is given up.
constexpr auto WriteBound = std::chrono::milliseconds(500);

// The device end of the line: takes requests off it, frames them by their silences and
// puts the replies back on it without ever blocking.
struct Server {
    Server(int m, int s, TransducerModel& tm, WireLog& l, bool p, int v)
        : master(m), slave(s), model(tm), log(l), pace(p), vanishAfter(v)
    {
        wire.settings = model.lineSettings();
    }

    int master;
    int slave;
    TransducerModel& model;
    WireLog& log;
    bool pace;
    int vanishAfter;
    bool vanished = false;
    std::deque<Outgoing> out;
    Wire wire;
    Clock::time_point heardUntil{}; // when the last byte heard was complete on the wire

    Clock::duration frameGap() const { return FrameGap(wire.settings); }

    void receive()
    {
        uint8_t buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            // No peer right now (EIO while nobody has the device open): wait a little.
            if (n == 0 || errno != EAGAIN)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
        }
        const Clock::time_point now = Clock::now();
        termios t{};
        tcgetattr(slave, &t);
        wire.settings.baudRate = rateOf(cfgetospeed(&t));
        wire.settings.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
        // A pseudo-terminal does not carry the parity: take it to be the transducer's own.
        wire.settings.parity = model.lineSettings().parity;
        wire.parityKnown = false;
        // Paced, the bytes take their wire time to come in, after any still coming. At a rate
        // we do not know (and never answer) they count as heard at once.
        const auto perByte = wire.settings.baudRate > 0 ? CharacterTime(wire.settings) : std::chrono::nanoseconds::zero();
        heardUntil = pace ? std::max(now, heardUntil) + perByte * n : now;
        log.line("RX" + hex(buf, static_cast<size_t>(n)));
        for (Heard& h : model.hear(wire, buf, static_cast<size_t>(n))) {
            if (vanishAfter >= 0 && model.requestsSeen() > vanishAfter) {
                // Unplugged in the middle of a transaction: the request is in, no reply comes.
                log.line("vanishing after " + std::to_string(vanishAfter) + " requests");
                vanished = true;
                return;
            }
            if (!h.reply) {
                log.unanswered(h, wire);
                continue;
            }
            Outgoing o{std::move(*h.reply), heardUntil, {}};
            if (pace) { // the reply goes out at the transducer's own line setting
                o.perByte = CharacterTime(h.own);
                o.start += o.perByte * 7 / 2; // turnaround
            }
            o.start += std::chrono::milliseconds(o.reply.delayMs);
            out.push_back(std::move(o));
        }
    }

    // A frame not complete when the line has been quiet for a frame gap is dropped.
    void checkQuiet(Clock::time_point now)
    {
        if (model.partialFrame() && now >= heardUntil + frameGap())
            if (const auto h = model.lineQuiet())
                log.unanswered(*h, wire);
    }

    void send(Clock::time_point now)
    {
        while (!out.empty()) {
            Outgoing& o = out.front();
            const auto& bytes = o.reply.bytes;
            size_t upTo = o.sent;
            while (upTo < bytes.size() && o.due(upTo) <= now)
                ++upTo;
            if (upTo > o.sent) {
                const ssize_t n = ::write(master, bytes.data() + o.sent, upTo - o.sent);
                o.blocked = n <= 0;
                if (n > 0)
                    o.sent += static_cast<size_t>(n);
            }
            if (o.sent == bytes.size()) {
                log.line("TX" + hex(bytes.data(), bytes.size()) + o.note());
                out.pop_front();
                if (pace && !out.empty()) // one sender on the line: the next reply starts now at the earliest
                    out.front().start = std::max(out.front().start, now);
                continue;
            }
            if (o.blocked && now > o.due(o.sent) + WriteBound) {
                log.line("TX dropped after " + std::to_string(o.sent) + " of " + std::to_string(bytes.size())
                         + " bytes, nobody reads the line:" + hex(bytes.data(), bytes.size()));
                out.pop_front();
                continue;
            }
            return;
        }
    }

    // When the loop has something to do next; never later than 200 ms from now.
    Clock::time_point wake(Clock::time_point now) const
    {
        Clock::time_point t = now + std::chrono::milliseconds(200);
        if (!out.empty())
            t = std::min(t, out.front().blocked ? now + std::chrono::milliseconds(2) : out.front().due(out.front().sent));
        if (model.partialFrame())
            t = std::min(t, heardUntil + frameGap());
        return t;
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::string linkPath;
    std::string logPath;
    int baud = 9600, stop = 1, vanishAfter = -1, faultFrom = 0;
    bool pace = false;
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
        else if (a == "--pace") pace = true;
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

    FILE* logFile = stderr;
    if (!logPath.empty() && !(logFile = std::fopen(logPath.c_str(), "a"))) {
        std::perror("kv3370-sim: log");
        return 1;
    }
    WireLog log(logFile);

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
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
    // The signals stay blocked except inside the wait, so none is missed between a check
    // and the wait.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);

    std::printf("READY %s -> %s\n", linkPath.c_str(), slaveName.c_str());
    std::fflush(stdout);
    log.line("kv3370-sim at " + linkPath + " (" + slaveName + "), station " + std::to_string(model.station()) + ", "
             + describe(model.lineSettings()) + (pace ? ", paced" : ""));

    Server server(master, slave, model, log, pace, vanishAfter);
    while (!stopRequested && !server.vanished) {
        const Clock::time_point now = Clock::now();
        server.send(now);
        server.checkQuiet(now);
        const auto wait = std::max(Clock::duration::zero(), server.wake(now) - now);
        timespec ts{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                    static_cast<long>((wait % std::chrono::seconds(1)) / std::chrono::nanoseconds(1))};
        pollfd p{master, POLLIN, 0};
        if (::ppoll(&p, 1, &ts, &waitMask) > 0 && (p.revents & POLLIN))
            server.receive();
    }
    ::unlink(linkPath.c_str());
    ::close(slave);
    ::close(master);
    return 0;
}
