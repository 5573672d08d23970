// kv3370-sim: a KV3370-5 transducer on a pseudo-terminal, for the tool's tests and demos.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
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
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <numbers>
#include <string>
#include <thread>

#include <QtGlobal>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/build_id.h"
#include "sim/control.h"
#include "sim/instruments.h"
#include "sim/log_output.h"
#include "sim/safe_files.h"
#include "sim/sim_options.h"
#include "sim/transducer_model.h"
#include "sim/unit.h"

using namespace kv;
using namespace kv::sim;

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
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
    // `tag` leads every line: with several units, the unit's name.
    explicit WireLog(LogOutput& out, std::string tag = {}) : out_(out), tag_(std::move(tag)) {}

    void line(const std::string& text)
    {
        const auto now = std::chrono::system_clock::now();
        const std::time_t secs = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm local{};
        localtime_r(&secs, &local);
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(ms));
        out_.write(stamp + tag_ + text);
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
    LogOutput& out_;
    std::string tag_;
};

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
    bool isEcho = false;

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
// A unit's errors are a few lines; a file far larger is none.
constexpr size_t kMaxUnitErrorsBytes = 64 * 1024;

// The device end of the line: takes requests off it, frames them by their silences and
// puts the replies back on it without ever blocking.
struct Server {
    Server(int m, int s, TransducerModel& tm, WireLog& l, bool p, int v, bool e)
        : master(m), slave(s), model(tm), log(l), pace(p), vanishAfter(v), echo(e)
    {
        wire.settings = model.lineSettings();
    }

    int master;
    int slave;
    TransducerModel& model;
    WireLog& log;
    bool pace;
    int vanishAfter;
    bool echo;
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
        const Clock::time_point heardFrom = pace ? std::max(now, heardUntil) : now;
        heardUntil = pace ? heardFrom + perByte * n : now;
        log.line("RX" + hex(buf, static_cast<size_t>(n)));
        if (echo) { // a two-wire adapter hears every byte as it crosses the wire
            Outgoing e{Reply{{buf, buf + n}}, heardFrom, pace ? perByte : Clock::duration::zero()};
            e.isEcho = true;
            out.push_back(std::move(e));
        }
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
                log.line((o.isEcho ? "TX echo" : "TX") + hex(bytes.data(), bytes.size()) + o.note());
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

// The control channel: clients of the local socket, one command a line, one answer line.
// It never holds up the line: answers wait in a client's own queue, and a client that lets
// them pile up past a bound (it sends and never reads) is dropped.
class ControlChannel {
public:
    // Answers a line, or nothing for a line that asks nothing (an instrument's setting).
    using Handler = std::function<std::optional<std::string>(const std::string&)>;
    ControlChannel(int listener, Handler handle, WireLog& log, std::string name = "control")
        : listener_(listener), handle_(std::move(handle)), log_(log), name_(std::move(name)) {}
    ~ControlChannel()
    {
        for (const Client& c : clients_)
            ::close(c.fd);
    }

    void addTo(std::vector<pollfd>& fds, Clock::time_point now) const
    {
        if (listener_ < 0)
            return;
        // Out of descriptors, the listener stays readable: looked at again only after a while.
        if (now >= acceptAgain_)
            fds.push_back({listener_, POLLIN, 0});
        for (const Client& c : clients_)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    }

    void serve(const std::vector<pollfd>& fds, Clock::time_point now)
    {
        for (const pollfd& p : fds) {
            if (!(p.revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)))
                continue;
            if (p.fd == listener_) {
                accept(now);
                continue;
            }
            for (Client& c : clients_)
                if (c.fd == p.fd) {
                    if (p.revents & (POLLIN | POLLHUP | POLLERR))
                        readFrom(c);
                    flush(c);
                }
        }
        std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    }

    // What a client may leave unread before it is dropped.
    static constexpr size_t Backlog = 64 * 1024;

private:
    struct Client {
        int fd;
        std::string pending;
        bool skipping = false;
        std::string out; // answers not yet taken by the client
    };

    void accept(Clock::time_point now)
    {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            clients_.push_back({fd, {}, false, {}});
            starved_ = false;
            return;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            acceptAgain_ = now + std::chrono::seconds(1);
            if (!starved_)
                log_.line(name_ + ": no descriptor left for a client (" + std::strerror(errno)
                          + "); it waits until one is free");
            starved_ = true;
        }
    }

    void drop(Client& c, const std::string& why)
    {
        log_.line(name_ + ": client dropped: " + why);
        ::close(c.fd);
        c.fd = -1;
    }

    void readFrom(Client& c)
    {
        char buf[1024];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        if (n < 0)
            return;
        c.pending.append(buf, static_cast<size_t>(n));
        if (c.skipping) { // the rest of an over-long line
            const size_t end = c.pending.find('\n');
            c.pending.erase(0, end == std::string::npos ? std::string::npos : end + 1);
            c.skipping = end == std::string::npos;
        }
        size_t end;
        while (c.fd >= 0 && (end = c.pending.find('\n')) != std::string::npos) {
            std::string line = c.pending.substr(0, end);
            c.pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.size() > 4096)
                answer(c, "error: line longer than 4096 bytes", "(long line)");
            else
                answer(c, handle_(line), line);
        }
        if (c.fd >= 0 && c.pending.size() > 4096) { // no line end in sight: drop the line, say so once
            c.pending.clear();
            c.skipping = true;
            answer(c, "error: line longer than 4096 bytes", "(long line)");
        }
    }

    void answer(Client& c, const std::optional<std::string>& reply, const std::string& command)
    {
        if (!reply) {
            log_.line(name_ + ": " + command);
            return;
        }
        const std::string& text = *reply;
        log_.line(name_ + ": " + command + " -> " + (text.size() > 60 ? text.substr(0, 60) + "..." : text));
        c.out += text + "\n";
        if (c.out.size() > Backlog)
            drop(c, "it reads none of its answers");
    }

    // Whatever the client takes now; the rest waits for it to read.
    void flush(Client& c)
    {
        while (c.fd >= 0 && !c.out.empty()) {
            const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.out.erase(0, static_cast<size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            } else {
                ::close(c.fd);
                c.fd = -1;
            }
        }
    }

    int listener_;
    Handler handle_;
    WireLog& log_;
    std::string name_;
    std::vector<Client> clients_;
    Clock::time_point acceptAgain_{};
    bool starved_ = false;
};

// One unit's pseudo-terminal: the master we serve and our own descriptor of the device,
// which keeps the line up while the tool closes and reopens it and lets us read the line
// setting the tool applied.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string device;
};

bool openPty(Pty& p)
{
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
        std::perror("kv3370-sim: pseudo-terminal");
        return false;
    }
    p.device = ptsname(p.master);
    p.slave = ::open(p.device.c_str(), O_RDWR | O_NOCTTY);
    if (p.slave < 0) {
        std::perror("kv3370-sim: open slave");
        return false;
    }
    // Held while we run, so that a second simulator at our link sees it in use.
    ::flock(p.slave, LOCK_EX | LOCK_NB);
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    return true;
}

void closePty(Pty& p)
{
    ::close(p.slave);
    ::close(p.master);
    p.slave = p.master = -1;
}

// Unit `k` (from 0) as the options make it: its clock, errors, line setting, source and
// fault. Empty, or why its error file cannot be taken.
std::string configure(TransducerModel& model, const SimOptions& o, int k, const std::string& errorFile,
                      Clock::time_point started)
{
    model.setClock([started] { return std::chrono::duration_cast<TransducerModel::Duration>(Clock::now() - started); });
    model.settleSeconds = o.settle;
    model.rawNoise = o.noise;
    model.refreshPeriod = std::chrono::milliseconds(o.refreshMs);
    if (o.unitSeed) {
        model.setUnit(DrawUnit(*o.unitSeed + static_cast<uint32_t>(k)));
        model.seedNoise(*o.unitSeed + static_cast<uint32_t>(k));
    } else {
        if (k > 0) // several calibrated units: each its own noise
            model.seedNoise(3370 + static_cast<uint32_t>(k));
        if (!errorFile.empty()) {
            std::string text;
            UnitErrors e;
            std::string why = ReadSmallFile(errorFile, kMaxUnitErrorsBytes, text);
            if (why.empty())
                why = ParseUnitErrors(text, e);
            if (!why.empty())
                return why;
            model.setUnit(e);
        }
    }
    const uint8_t code = o.parity == Parity::Odd ? 1 : o.parity == Parity::Even ? 2 : o.stop == 2 ? 0 : 3;
    model.params_[Param::Comm_Cfg] = EncodeCommCfg(baudItem(o.baud), code);
    if (o.address)
        model.params_[Param::Addr] = static_cast<uint16_t>(*o.address);
    for (const auto& [reg, value] : o.params)
        model.params_[reg] = static_cast<uint16_t>(value);
    Measurements m;
    m.voltage = o.voltage.value_or(1.0);
    m.current = o.current.value_or(1.0);
    m.powerFactor = o.angle ? std::cos(*o.angle * std::numbers::pi / 180.0) : o.powerFactor.value_or(1.0);
    model.setMeasurements(m);
    if (o.angle) { // a leading angle keeps its sign, settled from the start
        model.settleSeconds = 0;
        model.setSource(-1, {m.voltage, m.current, *o.angle});
        model.measure();
        model.settleSeconds = o.settle;
    }
    if (o.raw)
        model.raw_.fill(static_cast<uint16_t>(*o.raw));
    for (const auto& [reg, value] : o.measures)
        model.measurements_[reg] = static_cast<uint16_t>(value);
    model.setFault(o.fault, o.faultFrom);
    return {};
}

} // namespace

int main(int argc, char** argv)
{
    SimOptions o;
    const std::string bad = ParseSimOptions({argv + 1, argv + argc}, o);
    if (!bad.empty()) {
        std::fprintf(stderr, "%s\n", bad.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(SimHelpText().c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("kv3370-sim version %s, build %s, Qt %s\n", KV3370_VERSION, KV3370_BUILD_ID, qVersion());
        return 0;
    }

    // Without --units the one unit at --link, as always; with it, N units fed by one source.
    const bool several = o.units > 0;
    const int count = several ? o.units : 1;
    const std::vector<std::string> links = several ? o.links : std::vector<std::string>{o.link};
    const Clock::time_point started = Clock::now();
    std::vector<std::unique_ptr<TransducerModel>> models;
    for (int k = 0; k < count; ++k) {
        models.push_back(std::make_unique<TransducerModel>());
        const std::string errorFile = several ? (o.unitErrorFiles.empty() ? std::string() : o.unitErrorFiles[k]) : o.unitErrors;
        if (const std::string why = configure(*models.back(), o, k, errorFile, started); !why.empty()) {
            std::fprintf(stderr, "kv3370-sim: --unit-errors %s: %s\n", errorFile.c_str(), why.c_str());
            return 2;
        }
    }

    int logFd = STDERR_FILENO;
    if (!o.log.empty()) {
        std::string why;
        if ((logFd = OpenWireLog(o.log, why)) < 0) {
            std::fprintf(stderr, "kv3370-sim: --log %s\n", why.c_str());
            return 1;
        }
    }
    LogOutput logOutput(logFd);
    WireLog log(logOutput);

    int listener = -1;
    if (!o.control.empty()) {
        std::string why;
        if ((listener = ListenControl(o.control, why)) < 0) {
            std::fprintf(stderr, "kv3370-sim: --control %s\n", why.c_str());
            return 1;
        }
    }
    const FileId controlId = listener >= 0 ? IdOf(o.control) : FileId{};
    auto removeSocket = [&] {
        if (listener >= 0)
            RemoveOwnSocket(o.control, controlId);
    };

    std::vector<int> instrumentListeners;
    if (o.instrumentsPort) {
        for (int k = 0; k < kSimInstrumentCount; ++k) {
            std::string why;
            const int fd = ListenLoopback(*o.instrumentsPort + k, why);
            if (fd < 0) {
                std::fprintf(stderr, "kv3370-sim: --instruments %d: port %d: %s\n", *o.instrumentsPort,
                             *o.instrumentsPort + k, why.c_str());
                removeSocket();
                return 1;
            }
            instrumentListeners.push_back(fd);
        }
    }

    std::vector<Pty> ptys(count);
    for (int k = 0; k < count; ++k) {
        if (!openPty(ptys[k])) {
            removeSocket();
            return 1;
        }
        if (const std::string why = PlaceLink(links[k], ptys[k].device); !why.empty()) {
            std::fprintf(stderr, "kv3370-sim: --link %s\n", why.c_str());
            for (int j = 0; j < k; ++j)
                RemoveOwnLink(links[j], ptys[j].device);
            removeSocket();
            return 1;
        }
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

    std::string ready = "READY";
    for (int k = 0; k < count; ++k)
        ready += (k ? ", " : " ") + links[k] + " -> " + ptys[k].device;
    std::printf("%s\n", ready.c_str());
    std::fflush(stdout);

    std::vector<std::unique_ptr<WireLog>> unitLogs;
    std::vector<std::unique_ptr<Server>> servers;
    for (int k = 0; k < count; ++k) {
        unitLogs.push_back(std::make_unique<WireLog>(logOutput, several ? "unit " + std::to_string(k + 1) + ": " : ""));
        const TransducerModel& model = *models[k];
        const std::string errorFile = several ? (o.unitErrorFiles.empty() ? std::string() : o.unitErrorFiles[k]) : o.unitErrors;
        unitLogs.back()->line("kv3370-sim at " + links[k] + " (" + ptys[k].device + "), station "
                              + std::to_string(model.station()) + ", " + describe(model.lineSettings())
                              + (o.pace ? ", paced" : "") + (o.echo ? ", echoing" : "")
                              + (o.unitSeed ? ", unit " + std::to_string(*o.unitSeed + k)
                                 : !errorFile.empty() ? ", unit from " + errorFile : ""));
        servers.push_back(std::make_unique<Server>(ptys[k].master, ptys[k].slave, *models[k], *unitLogs.back(), o.pace,
                                                   o.vanishAfter, o.echo));
    }

    UnitSet unitSet;
    for (int k = 0; k < count; ++k) {
        unitSet.units.push_back(models[k].get());
        unitSet.links.push_back(links[k]);
    }
    ControlChannel control(
        listener,
        [&](const std::string& line) {
            return several ? UnitsCommand(unitSet, line) : ControlCommand(*models.front(), line);
        },
        log);
    // The bench's instruments, each on its own loopback port as LAN instruments are.
    SimInstruments instruments(unitSet.units);
    std::vector<std::unique_ptr<ControlChannel>> benchChannels;
    for (std::size_t k = 0; k < instrumentListeners.size(); ++k) {
        const auto which = static_cast<SimInstrument>(k);
        benchChannels.push_back(std::make_unique<ControlChannel>(
            instrumentListeners[k], [&instruments, which](const std::string& line) { return instruments.command(which, line); },
            log, InstrumentName(which)));
    }
    // A unit whose line vanished is gone; the simulator ends with the last one.
    auto gone = [&](int k) { return ptys[k].master < 0; };
    auto anyLeft = [&] {
        for (int k = 0; k < count; ++k)
            if (!gone(k))
                return true;
        return false;
    };
    std::vector<pollfd> fds;
    while (!stopRequested && anyLeft()) {
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::milliseconds(200);
        fds.clear();
        for (int k = 0; k < count; ++k) {
            if (gone(k))
                continue;
            servers[k]->send(now);
            servers[k]->checkQuiet(now);
            wake = std::min(wake, servers[k]->wake(now));
            fds.push_back(pollfd{ptys[k].master, POLLIN, 0});
        }
        const size_t lines = fds.size();
        const auto wait = std::max(Clock::duration::zero(), wake - now);
        timespec ts{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                    static_cast<long>((wait % std::chrono::seconds(1)) / std::chrono::nanoseconds(1))};
        control.addTo(fds, now);
        for (const auto& channel : benchChannels)
            channel->addTo(fds, now);
        // The log's reader may lag: what it has not taken yet goes when it can take more.
        const bool logWaits = logOutput.waiting();
        if (logWaits)
            fds.push_back({logOutput.fd(), POLLOUT, 0});
        if (::ppoll(fds.data(), fds.size(), &ts, &waitMask) > 0) {
            if (logWaits && fds.back().revents)
                logOutput.flush();
            // The lines first: a control client never holds up a reply.
            for (size_t i = 0, k = 0; i < lines; ++i, ++k) {
                while (gone(static_cast<int>(k)))
                    ++k;
                if (fds[i].revents & POLLIN)
                    servers[k]->receive();
            }
            control.serve(fds, Clock::now());
            for (const auto& channel : benchChannels)
                channel->serve(fds, Clock::now());
        }
        for (int k = 0; k < count; ++k)
            if (!gone(k) && servers[k]->vanished) {
                // Unplugged: its link goes, its line closes; the others go on.
                RemoveOwnLink(links[k], ptys[k].device);
                closePty(ptys[k]);
            }
    }
    for (int k = 0; k < count; ++k)
        if (!gone(k)) {
            RemoveOwnLink(links[k], ptys[k].device);
            closePty(ptys[k]);
        }
    if (listener >= 0) {
        ::close(listener);
        RemoveOwnSocket(o.control, controlId);
    }
    // A reader that is still there gets the rest, for a while.
    logOutput.flush(1000);
    return 0;
}
