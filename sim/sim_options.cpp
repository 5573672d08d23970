#include "sim/sim_options.h"

#include <charconv>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "link/serial_link.h"

namespace kv::sim {

const char* const SimUsage =
    "usage: kv3370-sim --link PATH [options]\n"
    "Serves a simulated KV3370-5 transducer on a pseudo-terminal and puts a symbolic link\n"
    "to its device at PATH (point the tool at it with KV3370_COM1=PATH). An existing symbolic\n"
    "link at PATH is replaced; any other file there is refused.\n"
    "Numbers are decimal (leading zeros too: 0600 is six hundred) or hexadecimal after 0x.\n"
    "\n"
    "  --baud RATE          line rate: 300, 600, 1200, 2400, 4800, 9600, 19200, 38400,\n"
    "                       57600 or 115200 (default 9600)\n"
    "  --parity none|odd|even   parity of its line setting (default none)\n"
    "  --stop 1|2           stop bits (default 1; two stop bits only without parity)\n"
    "  --address N          station address 0 to 255, parameter 45 (default 1)\n"
    "  --voltage PU --current PU   the reference source on all phases, of the rated values\n"
    "                       (default 1.0 and 1.0)\n"
    "  --pf PF | --angle DEG   its power factor, lagging (default 1.0), or the angle by which\n"
    "                       the current lags, in degrees\n"
    "  --unit calibrated|SEED   a calibrated unit (default), or an uncalibrated one drawn from\n"
    "                       SEED: sensitivity errors up to 3 %, phase errors up to 1 degree,\n"
    "                       output errors up to 3 %, gains at the factory value\n"
    "  --unit-errors FILE   an uncalibrated unit with the errors FILE gives (" KV3370_DOC_DIR "/docs/simulator.md)\n"
    "  --settle SECONDS     time constant of the readings after a source change (default 1;\n"
    "                       0 settles at once)\n"
    "  --noise N            +-N counts of noise on every raw sample (default 0)\n"
    "  --control PATH       a local socket (mode 0600) taking one command a line: source,\n"
    "                       reset, voltmeter, state, help (" KV3370_DOC_DIR "/docs/simulator.md)\n"
    "  --measure REG=WORD   holds one measurement register (0 to 28) at WORD\n"
    "  --param REG=WORD     one parameter register (0 to 255) word\n"
    "  --raw WORD           holds every raw sample at WORD\n"
    "  --fault NAME         silent, bad-crc, exception, short, trailing, split, late,\n"
    "                       other-station; --fault-from N starts it at request N (0-based)\n"
    "  --vanish-after N     answer N requests, then close the line on the next one\n"
    "  --echo               send every byte heard back ahead of the reply, as a two-wire\n"
    "                       RS-485 adapter does\n"
    "  --pace               deliver each reply byte at the line's rate (start, 8 data, parity\n"
    "                       and stop bits) after a turnaround of 3.5 characters, so that\n"
    "                       times on the pseudo-terminal are those of a real wire\n"
    "  --log FILE           wire log, one time-stamped line per request, reply, dropped\n"
    "                       reply or reason for no answer (default: standard error); a new\n"
    "                       file of mode 0600, or one of its own from an earlier run, in a\n"
    "                       folder of the user's that others cannot write\n"
    "\n"
    "Bytes that make no frame when the line has been quiet for 3.5 characters (1.75 ms\n"
    "above 19200 bit/s) are dropped. A reply that finds no room on the line for 500 ms is\n"
    "dropped. SIGTERM and SIGINT end the simulator. A bad option or value is named in one\n"
    "line on standard error, exit status 2.\n"
    "\n"
    "A pseudo-terminal carries the baud rate and the stop bits the tool sets, but not the\n"
    "parity: the simulator answers whatever parity the tool uses (and even parity cannot be\n"
    "set on a pseudo-terminal at all). Parity checks are made by the in-process tests.\n";

std::optional<long long> ParseWhole(const std::string& text)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    return std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
}

std::optional<double> ParseReal(const std::string& text)
{
    // from_chars reads a point whatever the C library's locale: the tool under test sets the
    // user's, and a comma locale would cut "2.5" at its point.
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes no plus sign; strtod took one.
    if (first != last && *first == '+' && first + 1 != last && first[1] != '-')
        ++first;
    double v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::string FormatReal(double value, int decimals)
{
    char b[64];
    const auto r = decimals >= 0 ? std::to_chars(b, b + sizeof b, value, std::chars_format::fixed, decimals)
                                 : std::to_chars(b, b + sizeof b, value, std::chars_format::general, 6);
    return std::string(b, r.ptr);
}

namespace {

const std::map<std::string, Fault>& faultNames()
{
    static const std::map<std::string, Fault> names{
        {"silent", Fault::Silent},       {"bad-crc", Fault::BadCrc},         {"exception", Fault::Exception},
        {"short", Fault::ShortReply},    {"trailing", Fault::TrailingByte}, {"split", Fault::SplitPause},
        {"late", Fault::LateReply},      {"other-station", Fault::OtherStation}};
    return names;
}

const char* const rates = "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";

} // namespace

std::string ParseSimOptions(const std::vector<std::string>& args, SimOptions& o)
{
    const std::string me = "kv3370-sim: ";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        static const char* const valued[] = {"--link",  "--log",   "--control", "--unit-errors", "--baud",
                                             "--parity", "--stop", "--address", "--voltage",     "--current",
                                             "--pf",    "--angle", "--settle",  "--raw",         "--noise",
                                             "--fault-from", "--vanish-after", "--unit", "--fault", "--param",
                                             "--measure"};
        bool takesValue = false;
        for (const char* v : valued)
            takesValue = takesValue || a == v;
        std::string value;
        if (takesValue) {
            if (i + 1 >= args.size())
                return me + a + " needs a value; kv3370-sim --help lists the options";
            value = args[++i];
        }
        const std::string what = me + a + " " + value + ": ";
        // A number within [lo, hi], or the line that says why not.
        auto within = [&](const auto& v, auto lo, auto hi, const std::string& allowed, auto& out) -> std::string {
            if (!v)
                return what + "not a number; allowed: " + allowed;
            if (*v < lo || *v > hi)
                return what + "out of range; allowed: " + allowed;
            out = *v;
            return {};
        };
        auto whole = [&](long long lo, long long hi, const std::string& allowed, long long& out) {
            return within(ParseWhole(value), lo, hi, allowed, out);
        };
        auto real = [&](double lo, double hi, const std::string& allowed, std::optional<double>& out) {
            return within(ParseReal(value), lo, hi, allowed, out);
        };
        auto pair = [&](long long maxReg, std::map<int, int>& into) -> std::string {
            const size_t eq = value.find('=');
            const std::string allowed = "REG=WORD, REG 0 to " + std::to_string(maxReg) + ", WORD 0 to 65535";
            if (eq == std::string::npos)
                return what + "not REG=WORD; allowed: " + allowed;
            const auto reg = ParseWhole(value.substr(0, eq));
            const auto word = ParseWhole(value.substr(eq + 1));
            if (!reg || !word)
                return what + "not a number; allowed: " + allowed;
            if (*reg > maxReg || *word > 65535)
                return what + "out of range; allowed: " + allowed;
            into[static_cast<int>(*reg)] = static_cast<int>(*word);
            return {};
        };
        std::string bad;
        long long n = 0;
        if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--pace")
            o.pace = true;
        else if (a == "--echo")
            o.echo = true;
        else if (a == "--link")
            o.link = value;
        else if (a == "--log")
            o.log = value;
        else if (a == "--control")
            o.control = value;
        else if (a == "--unit-errors")
            o.unitErrors = value;
        else if (a == "--baud") {
            const auto v = ParseWhole(value);
            bool known = false;
            for (int k = 1; v && k <= 10; ++k)
                known = known || BaudTableEntry(k).rate == *v;
            if (!v)
                bad = what + "not a number; allowed: " + rates;
            else if (!known)
                bad = what + "no such rate; allowed: " + rates;
            else
                o.baud = static_cast<int>(*v);
        } else if (a == "--parity") {
            if (value == "none")
                o.parity = Parity::None;
            else if (value == "odd")
                o.parity = Parity::Odd;
            else if (value == "even")
                o.parity = Parity::Even;
            else
                bad = what + "no such parity; allowed: none, odd or even";
        } else if (a == "--stop") {
            if ((bad = whole(1, 2, "1 or 2", n)).empty())
                o.stop = static_cast<int>(n);
        } else if (a == "--address") {
            if ((bad = whole(0, 255, "a station 0 to 255", n)).empty())
                o.address = static_cast<int>(n);
        } else if (a == "--voltage")
            bad = real(0, 2, "0 to 2 (of the rated voltage)", o.voltage);
        else if (a == "--current")
            bad = real(0, 2, "0 to 2 (of the rated current)", o.current);
        else if (a == "--pf")
            bad = real(-1, 1, "-1 to 1", o.powerFactor);
        else if (a == "--angle")
            bad = real(-180, 180, "-180 to 180 degrees", o.angle);
        else if (a == "--settle") {
            std::optional<double> s;
            if ((bad = real(0, 100, "0 to 100 seconds", s)).empty())
                o.settle = *s;
        } else if (a == "--raw") {
            if ((bad = whole(0, 65535, "0 to 65535", n)).empty())
                o.raw = static_cast<int>(n);
        } else if (a == "--noise") {
            if ((bad = whole(0, 1000, "0 to 1000 counts", n)).empty())
                o.noise = static_cast<int>(n);
        } else if (a == "--fault-from") {
            if ((bad = whole(0, 1'000'000'000, "0 to 1000000000", n)).empty())
                o.faultFrom = static_cast<int>(n);
        } else if (a == "--vanish-after") {
            if ((bad = whole(0, 1'000'000'000, "0 to 1000000000", n)).empty())
                o.vanishAfter = static_cast<int>(n);
        } else if (a == "--unit") {
            if (value == "calibrated")
                o.unitSeed.reset();
            else if ((bad = whole(0, 0xFFFFFFFFLL, "calibrated, or a seed 0 to 4294967295", n)).empty())
                o.unitSeed = static_cast<uint32_t>(n);
        } else if (a == "--fault") {
            const auto it = faultNames().find(value);
            if (it == faultNames().end())
                bad = what + "no such fault; allowed: silent, bad-crc, exception, short, trailing, split, late, "
                             "other-station";
            else
                o.fault = it->second;
        } else if (a == "--param")
            bad = pair(255, o.params);
        else if (a == "--measure")
            bad = pair(28, o.measures);
        else
            bad = me + "unknown option " + a + "; kv3370-sim --help lists the options";
        if (!bad.empty())
            return bad;
    }
    if (o.help)
        return {};
    if (o.link.empty())
        return me + "--link PATH is missing; it names where the link to the line goes";
    if (o.stop == 2 && o.parity != Parity::None)
        return me + "--stop 2 with --parity " + (o.parity == Parity::Odd ? "odd" : "even")
               + ": two stop bits only without parity; allowed: --stop 1, or --parity none";
    if (o.powerFactor && o.angle)
        return me + "--pf and --angle both given; allowed: one of them";
    if (o.unitSeed && !o.unitErrors.empty())
        return me + "--unit and --unit-errors both given; allowed: one of them";
    return {};
}

} // namespace kv::sim
