/*
 * Answers SCPI-style lines as four bench instruments wired to one or more simulated transducers,
 * and opens a loopback TCP listener. command() trims the line, handles the common commands itself
 * and passes the rest to the chosen instrument's method, which answers, changes bench state or
 * queues an error. The source writes its settings to the models through apply(); the voltmeter and
 * the reference meter read the models back, so they show the effect of earlier source commands.
 * Errors wait per instrument until SYST:ERR? takes them, oldest first.
 */
#include "sim/instruments.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <cerrno>
#include <cstring>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/sim_options.h"

namespace kv::sim {

namespace {

constexpr std::size_t kMaxQueue = 20;
const char* const kUndefined = "-113,\"Undefined header\"";
const char* const kOutOfRange = "-222,\"Data out of range\"";
const char* const kBadValue = "-224,\"Illegal parameter value\"";
const char* const kQueueOverflow = "-350,\"Queue overflow\"";

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Readings carry a sign, six decimals and an exponent: 220 gives +2.200000E+02.
std::string Number(double v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%+.6E", v);
    return b;
}

// "SOUR:VOLT2" -> phase 2 of "SOUR:VOLT"; no digit: all phases (-1).
bool SplitPhase(const std::string& header, const std::string& stem, int& phase)
{
    if (header == stem) {
        phase = -1;
        return true;
    }
    // Just one character more than the stem, and a digit 1 to 3: SOUR:VOLT4 and SOUR:VOLT12 do not
    // match. The digit becomes an index from 0.
    if (header.size() == stem.size() + 1 && header.starts_with(stem) && header.back() >= '1' && header.back() <= '3') {
        phase = header.back() - '1';
        return true;
    }
    return false;
}

// "(@2)" -> 2, within 1..n.
std::optional<int> Channel(const std::string& arg, int n)
{
    // At most two digits get through, so stoi cannot overflow; (@0) has the right form but fails
    // the range check.
    static const std::regex form(R"(^\(@([0-9]{1,2})\)$)");
    std::smatch m;
    if (!std::regex_match(arg, m, form))
        return std::nullopt;
    const int c = std::stoi(m[1].str());
    return c >= 1 && c <= n ? std::optional<int>(c) : std::nullopt;
}

} // namespace

SimInstruments::SimInstruments(TransducerModel& model) : SimInstruments(std::vector<TransducerModel*>{&model}) {}

// The list must hold at least one unit, as the first is dereferenced here. units_ is declared
// before model_ and setting_, so it is filled before they read it, and setting_ starts from the
// source the first unit already has.
SimInstruments::SimInstruments(std::vector<TransducerModel*> units)
    : units_(std::move(units)), model_(*units_.front()), setting_(model_.source())
{
}

// A full queue keeps its oldest entries and gives up the newest: the 21st error turns the 20th
// into the overflow entry, so the reader learns that some were lost.
void SimInstruments::push(SimInstrument which, const std::string& entry)
{
    auto& q = errors_[static_cast<int>(which)];
    if (q.size() < kMaxQueue)
        q.push_back(entry);
    else
        q.back() = kQueueOverflow;
}

// With the output off the units get zero voltage and current but keep the angle. setting_ itself
// is untouched, so switching on again brings back the settings, with any changes made while off.
void SimInstruments::apply()
{
    for (TransducerModel* unit : units_)
        for (int k = 0; k < 3; ++k)
            unit->setSource(k, outputOn_ ? setting_[k] : PhaseSource{0.0, 0.0, setting_[k].angleDeg});
}

std::optional<std::string> SimInstruments::command(SimInstrument which, const std::string& line)
{
    // Set before any dispatch, since the instrument methods find the queue for their errors
    // through current_.
    current_ = which;
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    const std::size_t space = text.find(' ');
    // A line that is empty or starts with a space gives an empty header, which no instrument
    // knows, so it queues an undefined header.
    const std::string header = Upper(text.substr(0, space));
    std::string arg = space == std::string::npos ? std::string() : text.substr(space + 1);
    arg.erase(0, arg.find_first_not_of(' '));
    const bool query = !header.empty() && header.back() == '?';
    auto& queue = errors_[static_cast<int>(which)];

    if (header == "*IDN?") {
        // Maker, model, serial number, firmware: each its own serial, as real ones have.
        static const char* const names[] = {"SOURCE,1001", "VOLTMETER,1002", "REFMETER,1003", "RELAY,1004"};
        // Indexed by the enum's value, so the names must stay in the order of SimInstrument.
        return std::string("KV3370-SIM,") + names[static_cast<int>(which)] + ",1.0";
    }
    if (header == "SYST:ERR?" || header == "SYST:ERR:NEXT?") {
        if (queue.empty())
            return std::string("0,\"No error\"");
        const std::string e = queue.front();
        queue.pop_front();
        return e;
    }
    if (header == "*CLS" && arg.empty()) {
        queue.clear();
        return std::nullopt;
    }
    if (header == "*RST" && arg.empty())
        return std::nullopt;
    switch (which) {
    case SimInstrument::Source: return source(header, arg, query);
    case SimInstrument::Voltmeter: return voltmeter(header, arg, query);
    case SimInstrument::ReferenceMeter: return referenceMeter(header, arg, query);
    case SimInstrument::Reset: return relay(header, arg, query);
    }
    return std::nullopt;
}

std::optional<std::string> SimInstruments::source(const std::string& header, const std::string& arg, bool query)
{
    if (header == "OUTP" || header == "OUTP?") {
        if (query)
            return std::string(outputOn_ ? "1" : "0");
        const std::string a = Upper(arg);
        if (a != "ON" && a != "OFF" && a != "1" && a != "0") {
            push(current_, kBadValue);
            return std::nullopt;
        }
        outputOn_ = a == "ON" || a == "1";
        apply();
        return std::nullopt;
    }
    struct Quantity {
        const char* stem;
        double lo, hi;
    };
    const Quantity quantities[] = {
        {"SOUR:VOLT", 0, kSourceMaxVoltage}, {"SOUR:CURR", 0, kSourceMaxCurrent}, {"SOUR:PF", -1, 1}, {"SOUR:PHAS", -180, 180}};
    for (const Quantity& q : quantities) {
        int phase = -1;
        const std::string stem = q.stem;
        const std::string bare = query ? header.substr(0, header.size() - 1) : header;
        if (!SplitPhase(bare, stem, phase))
            continue;
        // A query without a digit answers for the first phase. It reads the setting, not the
        // model, so the answer is the same with the output off.
        const int k = std::max(phase, 0);
        const PhaseSource& s = setting_[k];
        if (query) {
            if (!arg.empty())
                break;
            if (stem == "SOUR:VOLT")
                return Number(s.voltage * kBenchRatedVoltage);
            if (stem == "SOUR:CURR")
                return Number(s.current * kBenchRatedCurrent);
            if (stem == "SOUR:PF")
                return Number(std::cos(s.angleDeg * std::numbers::pi / 180));
            return Number(s.angleDeg);
        }
        const std::optional<double> v = ParseReal(arg);
        // A NaN would pass the range test below, as both its comparisons are false.
        if (!v || !std::isfinite(*v)) {
            push(current_, kBadValue);
            return std::nullopt;
        }
        if (*v < q.lo || *v > q.hi) {
            push(current_, kOutOfRange);
            return std::nullopt;
        }
        // The models take voltage and current as fractions of the rated values: SOUR:VOLT2 110
        // stores 0.5 for the second phase. SOUR:PF and SOUR:PHAS write the same angle, so the
        // later one wins; SOUR:PF 0.5 stores 60 degrees.
        for (int p = 0; p < 3; ++p) {
            if (phase >= 0 && p != phase)
                continue;
            PhaseSource& t = setting_[p];
            if (stem == "SOUR:VOLT")
                t.voltage = *v / kBenchRatedVoltage;
            else if (stem == "SOUR:CURR")
                t.current = *v / kBenchRatedCurrent;
            else if (stem == "SOUR:PF")
                t.angleDeg = std::acos(*v) * 180 / std::numbers::pi;
            else
                t.angleDeg = *v;
        }
        apply();
        return std::nullopt;
    }
    push(current_, kUndefined);
    return std::nullopt;
}

std::optional<std::string> SimInstruments::voltmeter(const std::string& header, const std::string& arg, bool)
{
    // Channels run in pairs per unit: channel 3 gives index (3 - 1) / 2 = 1, the second unit, and
    // output 2 - 1 = 1; channel 4 gives the same unit and output 2.
    if ((header == "MEAS:VOLT:DC?" || header == "READ?") && arg.empty())
        return Number(units_[(closed_ - 1) / 2]->outputVoltage(2 - closed_ % 2));
    if (header == "ROUT:CLOS") {
        if (const std::optional<int> c = Channel(arg, 2 * static_cast<int>(units_.size())))
            closed_ = *c;
        else
            push(current_, kOutOfRange);
        return std::nullopt;
    }
    push(current_, kUndefined);
    return std::nullopt;
}

std::optional<std::string> SimInstruments::referenceMeter(const std::string& header, const std::string& arg, bool)
{
    const bool known = header == "MEAS:VOLT?" || header == "MEAS:CURR?" || header == "MEAS:POW?"
                       || header == "MEAS:POW:REAC?";
    if (!known) {
        push(current_, kUndefined);
        return std::nullopt;
    }
    const std::optional<int> c = Channel(arg, 3);
    if (!c) {
        push(current_, kOutOfRange);
        return std::nullopt;
    }
    const int k = *c - 1;
    // Read from the model and not from setting_, so switching the source's output off makes these
    // readings zero. At rated voltage the first phase reads 220 * 1.0002 = 220.044.
    const PhaseSource& s = model_.source()[k];
    const double u = s.voltage * kBenchRatedVoltage * (1 + kReferenceVoltageError[k]);
    const double i = s.current * kBenchRatedCurrent * (1 + kReferenceCurrentError[k]);
    const double a = s.angleDeg * std::numbers::pi / 180;
    if (header == "MEAS:VOLT?")
        return Number(u);
    if (header == "MEAS:CURR?")
        return Number(i);
    if (header == "MEAS:POW?")
        return Number(u * i * std::cos(a));
    return Number(u * i * std::sin(a));
}

std::optional<std::string> SimInstruments::relay(const std::string& header, const std::string& arg, bool /*query: its header ends in "?"*/)
{
    if (header == "OUTP?" && arg.empty())
        return std::string(supplyOn_ ? "1" : "0");
    const std::string a = Upper(arg);
    if (header != "OUTP" || (a != "ON" && a != "OFF" && a != "1" && a != "0")) {
        push(current_, header == "OUTP" ? kBadValue : kUndefined);
        return std::nullopt;
    }
    // Only the step from off to on resets the units; ON while already on leaves them running.
    const bool on = a == "ON" || a == "1";
    // One supply feeds the bench's units: all of them start afresh.
    if (on && !supplyOn_)
        for (TransducerModel* unit : units_)
            unit->reset();
    supplyOn_ = on;
    return std::nullopt;
}

const char* InstrumentName(SimInstrument which)
{
    switch (which) {
    case SimInstrument::Source: return "source";
    case SimInstrument::Voltmeter: return "voltmeter";
    case SimInstrument::ReferenceMeter: return "reference meter";
    case SimInstrument::Reset: return "reset relay";
    }
    return "";
}

// The caller owns the returned descriptor and has to close it. Port 0 lets the kernel pick a free
// port.
int ListenLoopback(int port, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        // errno is turned into text before close, which may overwrite it.
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace kv::sim
