/*
 * Turns the simulator's command line into a SimOptions, and gives the number parsing, number
 * formatting and fault table that go with it. ParseSimOptions lets Qt split the arguments, checks
 * each value with small reusable checkers, then tests the combinations that exclude each other.
 * Errors travel as text: an empty string means success, anything else is the one line to show, and
 * the first problem found wins. One Options struct feeds both the parser and SimHelpText, so the
 * help and the accepted options cannot drift apart.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QStringList>

#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv::sim {

// Reads an unsigned whole number, or nothing if any character does not belong. A sign or a blank
// fails the digit test, so a result is never negative, and callers such as the REG=WORD check test
// only the upper bound.
std::optional<long long> ParseWhole(const std::string& text)
{
    // The prefix counts only with something after it. A bare "0x" is treated as decimal and
    // refused at its x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Twelve digits, leading zeros included, stay below 2^48 even in hexadecimal, so strtoll below
    // cannot overflow and its errno needs no look.
    if (digits.empty() || digits.size() > 12)
        return std::nullopt;
    for (char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    // The base is given explicitly because base 0 would read a leading zero as octal: "0600" must
    // give 600, not 384.
    return std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
}

// Reads a finite real number that fills the whole text. Empty text, a lone plus sign and "+-2" all
// fail: the last two keep their plus sign, which from_chars refuses.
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
    // Three things are refused: text that is no number or does not fit a double, leftovers after
    // the number as in "2.5V", and the "inf" and "nan" that from_chars accepts. The range checks
    // rely on the last, since a NaN compares false with both bounds and would pass.
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Writes a number with a point in any locale, the counterpart of ParseReal. With decimals at 0 or
// more it is fixed notation, so 2.5 with 2 decimals gives "2.50"; a negative count asks for up to
// six significant digits, giving "2.5".
std::string FormatReal(double value, int decimals)
{
    char b[64];
    const auto r = decimals >= 0 ? std::to_chars(b, b + sizeof b, value, std::chars_format::fixed, decimals)
                                 : std::to_chars(b, b + sizeof b, value, std::chars_format::general, 6);
    // to_chars writes no terminating zero, so the string is cut at the end pointer it returns.
    return std::string(b, r.ptr);
}

// The one table of fault names: --fault is matched against it, and the help and the refusal line
// are built from it, in this order. A new row therefore appears in all three.
const std::vector<FaultName>& FaultNames()
{
    // Built once and returned by reference. faultHelp compares element addresses across calls to
    // find the last row, which works only while every call yields the same vector.
    static const std::vector<FaultName> names{
        {"silent", Fault::Silent, "no reply"},
        {"bad-crc", Fault::BadCrc, "the last CRC byte flipped"},
        {"exception", Fault::Exception, "exception code 4"},
        {"short", Fault::ShortReply, "one word short"},
        {"trailing", Fault::TrailingByte, "one byte too many"},
        {"split", Fault::SplitPause, "in two parts with a pause"},
        {"late", Fault::LateReply, "after the tool's read time-out"},
        {"other-station", Fault::OtherStation, "from another station"},
    };
    return names;
}

namespace {

// Text for the help and the refusals only. The check of --baud goes by BaudTableEntry, so a change
// to that table needs the same change here.
const char* const rates = "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
// Starts each refusal line, so that a message on standard error shows which program it came from.
const std::string me = "kv3370-sim: ";

const char* const description =
    "Serves a simulated KV3370-5 transducer on a pseudo-terminal and puts a symbolic link\n"
    "to its device at PATH (point the tool at it with KV3370_COM1=PATH). An existing symbolic\n"
    "link at PATH is replaced; any other file there is refused.\n"
    "Numbers are decimal (leading zeros too: 0600 is six hundred) or hexadecimal after 0x.";

// Appended after Qt's own help text by SimHelpText; the leading newline separates it from the
// option list.
const char* const notes =
    "\n"
    "Bytes that make no frame when the line has been quiet for 3.5 characters (1.75 ms\n"
    "above 19200 bit/s) are dropped. A reply that finds no room on the line for 500 ms is\n"
    "dropped. SIGTERM and SIGINT end the simulator. A bad option or value is named in one\n"
    "line on standard error, exit status 2.\n"
    "\n"
    "A pseudo-terminal carries the baud rate and the stop bits the tool sets, but not the\n"
    "parity: the simulator answers whatever parity the tool uses (and even parity cannot be\n"
    "set on a pseudo-terminal at all). Parity checks are made by the in-process tests.\n";

// Joins the fault names for a refusal line. With ", " the result begins "silent, bad-crc,
// exception", with no separator before the first or after the last.
std::string faultList(const char* separator)
{
    std::string text;
    for (const FaultName& f : FaultNames())
        text += (text.empty() ? "" : separator) + std::string(f.name);
    return text;
}

// The options in the order --help lists them.
struct Options {
    // Help and version are plain flags here, not Qt's built-in ones: ParseSimOptions records them
    // and returns, and showing the text is left to its caller.
    QCommandLineOption help{{"h", "help"}, "Shows this help."};
    QCommandLineOption version{{"v", "version"}, "Shows the version and the build."};
    QCommandLineOption link{"link", "Where the symbolic link to the pseudo-terminal goes (required).", "PATH"};
    QCommandLineOption baud{"baud", QString("Line rate: %1 (default 9600).").arg(rates), "RATE"};
    QCommandLineOption parity{"parity", "Parity of its line setting: none, odd or even (default none).", "PARITY"};
    QCommandLineOption stop{"stop", "Stop bits, 1 or 2 (default 1; two stop bits only without parity).", "N"};
    QCommandLineOption address{"address", "Station address 0 to 255, parameter 45 (default 1).", "N"};
    QCommandLineOption voltage{"voltage", "The reference source's voltage on all phases, of the rated voltage "
                                          "(default 1.0).", "PU"};
    QCommandLineOption current{"current", "Its current, of the rated current (default 1.0).", "PU"};
    QCommandLineOption pf{"pf", "Its power factor, lagging (default 1.0); or --angle.", "PF"};
    QCommandLineOption angle{"angle", "The angle by which the current lags, in degrees.", "DEG"};
    QCommandLineOption unit{"unit", "calibrated: a calibrated unit (default); SEED: an uncalibrated one drawn from "
                                    "SEED: sensitivity errors up to 3 %, phase errors up to 1 degree, output errors "
                                    "up to 3 %, gains at the factory value.", "calibrated|SEED"};
    QCommandLineOption units{"units", "Serves N units (1 to 16), each on its own pseudo-terminal at PATH1 to PATHN "
                                      "(or at a --link per unit), all fed by one source; --unit SEED draws SEED, SEED+1, "
                                      "...; --unit-errors once for all of them or once per unit.", "N"};
    // KV3370_DOC_DIR must expand to a string literal, as it is joined to its neighbours by literal
    // concatenation.
    QCommandLineOption unitErrors{"unit-errors", "An uncalibrated unit with the errors FILE gives (" KV3370_DOC_DIR
                                                 "/docs/simulator.md).", "FILE"};
    QCommandLineOption settle{"settle", "Time constant of the readings after a source change (default 1; 0 settles "
                                        "at once).", "SECONDS"};
    QCommandLineOption noise{"noise", "+-N counts of noise on every raw sample (default 0).", "N"};
    QCommandLineOption refresh{"refresh", "Refreshes the measurement registers and raw samples every MS "
                                          "milliseconds, as a real unit does a few times a second (default 0: at "
                                          "every read).", "MS"};
    QCommandLineOption control{"control", "A local socket (mode 0600) taking one command a line: source, reset, "
                                          "voltmeter, state, help (" KV3370_DOC_DIR "/docs/simulator.md).", "PATH"};
    QCommandLineOption instruments{"instruments", "Also answers as the bench's SCPI instruments on 127.0.0.1: "
                                   "the reference source on PORT, the voltmeter on PORT+1, the reference meter on PORT+2, "
                                   "the reset relay on PORT+3 "
                                   "(" KV3370_DOC_DIR "/docs/bench-sim.json names them at 5025).", "PORT"};
    // The upper register number comes from Measurement::Count, as does the limit in
    // ParseSimOptions, so the help follows when registers are added.
    QCommandLineOption measure{"measure", QString("Holds one measurement register (0 to %1) at WORD.")
                                              .arg(Measurement::Count - 1), "REG=WORD"};
    QCommandLineOption param{"param", "One parameter register (0 to 255) word.", "REG=WORD"};
    QCommandLineOption raw{"raw", "Holds every raw sample at WORD.", "WORD"};
    QCommandLineOption fault{"fault", faultHelp(), "NAME"};
    QCommandLineOption faultFrom{"fault-from", "The request, 0-based, that --fault starts at (default 0).", "N"};
    QCommandLineOption vanishAfter{"vanish-after", "Answers N requests, then closes the line on the next one.", "N"};
    QCommandLineOption echo{"echo", "Sends every byte heard back ahead of the reply, as a two-wire RS-485 adapter "
                                    "does."};
    QCommandLineOption pace{"pace", "Delivers each reply byte at the line's rate (start, 8 data, parity and stop "
                                    "bits) after a turnaround of 3.5 characters, so that times on the "
                                    "pseudo-terminal are those of a real wire."};
    QCommandLineOption log{"log", "Wire log, one time-stamped line per request, reply, dropped reply or reason for "
                                  "no answer (default: standard error); a new file of mode 0600, or one of its own "
                                  "from an earlier run, in a folder of the user's that others cannot write.", "FILE"};

    // Builds the --fault help from the table, giving pieces such as " silent (no reply)," and a
    // full stop after the last one.
    static QString faultHelp()
    {
        QString text = "From request --fault-from on, answers with a fault:";
        for (const FaultName& f : FaultNames())
            text += QString(" %1 (%2)%3").arg(f.name, f.what, &f == &FaultNames().back() ? "." : ",");
        return text;
    }

    // Registers the options with a parser, which keeps its own copies. This list sets the order in
    // the help, and an option left out of it is unknown to the parser even though it is a member.
    // The single-dash mode makes "-link" mean "--link"; by default Qt would read it as the
    // separate letters l, i, n and k.
    void addTo(QCommandLineParser& parser) const
    {
        parser.addOptions({help, version, link, units, baud, parity, stop, address, voltage, current, pf, angle, unit,
                           unitErrors, settle, noise, refresh, control, instruments, measure, param, raw, fault, faultFrom, vanishAfter,
                           echo, pace, log});
        parser.setApplicationDescription(description);
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    }
};

// An argument's option name: without its dashes and any `=value`.
QString nameOf(const std::string& argument)
{
    // "--baud=9600" gives "baud". Without an equals sign find returns npos and substr keeps the
    // whole argument.
    return QString::fromStdString(argument.substr(0, argument.find('='))).remove(QRegularExpression("^-+"));
}

// The one line for arguments the parser refused.
std::string refusal(const QCommandLineParser& parser, const Options& options, const std::vector<std::string>& args)
{
    // Works out which argument to blame, as Qt's own message is used only when none of the cases
    // here fits. Unknown names come first; the option is quoted as the user typed it, dashes
    // included, but without its value.
    const std::string more = "; kv3370-sim --help lists the options";
    const QStringList unknown = parser.unknownOptionNames();
    for (const std::string& a : args)
        if (a.starts_with('-') && !unknown.isEmpty() && nameOf(a) == unknown.first())
            return me + "unknown option " + a.substr(0, a.find('=')) + more;
    // Every valued option takes the next argument, so only the last one can lack its value.
    if (!args.empty() && args.back().starts_with('-') && args.back().find('=') == std::string::npos)
        return me + args.back() + " needs a value" + more;
    // Only these four options are flags, so only they can fail for having a value: "--echo=1"
    // gives "--echo takes no value". A new flag belongs in this list too.
    for (const std::string& a : args)
        for (const QCommandLineOption* flag : {&options.help, &options.version, &options.echo, &options.pace})
            if (a.starts_with('-') && a.find('=') != std::string::npos && flag->names().contains(nameOf(a)))
                return me + a.substr(0, a.find('=')) + " takes no value" + more;
    return me + parser.errorText().toStdString();
}

// Each unit's link and error file from --link and --unit-errors, given once or once per unit.
std::string unitsOf(const QStringList& links, const QStringList& errorFiles, SimOptions& o)
{
    // Needs o.units at 1 or more, which the range check of --units ensures. On success o.links
    // holds one path per unit, in unit order.
    const std::string n = std::to_string(o.units);
    const std::string allowed = "; allowed: once (PATH1 to PATH" + n + ") or once per unit";
    if (links.size() != 1 && links.size() != o.units)
        return me + "--link given " + std::to_string(links.size()) + " times for --units " + n + allowed;
    for (int k = 0; k < o.units; ++k) {
        // A single --link is a stem that gets the unit's number, counted from 1: PATH with three
        // units gives PATH1, PATH2 and PATH3. This holds for --units 1 as well, which yields PATH1
        // and not PATH.
        const std::string path = links.size() == 1 ? links[0].toStdString() + std::to_string(k + 1) : links[k].toStdString();
        // Two units cannot share a link, as the second would replace the first. Paths are compared
        // as text, so two spellings of the same place count as different.
        if (std::find(o.links.begin(), o.links.end(), path) != o.links.end())
            return me + "--link " + path + " given for two units; allowed: one link per unit";
        o.links.push_back(path);
    }
    if (errorFiles.size() > 1 && errorFiles.size() != o.units)
        return me + "--unit-errors given " + std::to_string(errorFiles.size()) + " times for --units " + n
               + "; allowed: once (the same errors for every unit) or once per unit";
    // Leaves either no error files at all or exactly one entry per unit; a file given once is
    // repeated for each. Unlike links, the same file may serve several units.
    for (int k = 0; k < o.units && !errorFiles.isEmpty(); ++k)
        o.unitErrorFiles.push_back(errorFiles[errorFiles.size() == 1 ? 0 : k].toStdString());
    // Unit k, counted from 0, draws SEED + k, and the last of these must still fit 32 bits. With
    // 16 units the highest seed allowed is 4294967280, which gives the last unit 4294967295.
    if (o.unitSeed && *o.unitSeed > 0xFFFFFFFFULL - static_cast<uint32_t>(o.units - 1))
        return me + "--unit " + std::to_string(*o.unitSeed) + " with --units " + n
               + ": the seeds pass 4294967295; allowed: a seed 0 to " + std::to_string(0xFFFFFFFFULL - (o.units - 1));
    return {};
}

} // namespace

// Produces the full help without needing a QCoreApplication: Qt's generated text, with its usage
// line rewritten, followed by the notes.
std::string SimHelpText()
{
    QCommandLineParser parser;
    Options().addTo(parser);
    // The parser takes the program's name from an application object, which need not exist.
    QString text = parser.helpText();
    // Everything ahead of " [options]" is Qt's idea of the program's name. Replacing it gives
    // "Usage: kv3370-sim --link PATH [options]", which also shows the one required option. If the
    // marker is not found, the text stays as Qt made it.
    const int end = text.indexOf(QLatin1String(" [options]"));
    if (end > 0)
        text.replace(0, end, QStringLiteral("Usage: kv3370-sim --link PATH"));
    return text.toStdString() + notes;
}

// Fills o from the arguments, which must not include the program's name, and returns an empty
// string or the refusal line. Options not given leave the defaults in o alone. After a refusal o
// may be partly filled, so it should not be used then.
std::string ParseSimOptions(const std::vector<std::string>& args, SimOptions& o)
{
    QCommandLineParser parser;
    const Options options;
    options.addTo(parser);
    // Qt takes the first entry for the program's name and skips it; without this one the first
    // real argument would be lost.
    QStringList arguments{QStringLiteral("kv3370-sim")};
    for (const std::string& a : args)
        arguments << QString::fromStdString(a);
    // parse only reports failure, whereas Qt's process would print a message and end the program
    // itself.
    if (!parser.parse(arguments))
        return refusal(parser, options, args);
    if (!parser.positionalArguments().isEmpty())
        return me + "unexpected argument " + parser.positionalArguments().first().toStdString()
               + "; kv3370-sim --help lists the options";

    // Once set, this turns each later check into a no-op. The order of the check calls below, not
    // the order on the command line, therefore decides which of several bad values is reported.
    std::string bad;
    // Each option's value, checked; the first bad one is the line returned.
    auto check = [&](const QCommandLineOption& option, const auto& take) {
        if (!bad.empty() || !parser.isSet(option))
            return;
        // A repeated option has every value checked in turn. For a single setting the last one
        // stays, so "--baud 300 --baud 9600" gives 9600, while --param and --measure collect
        // theirs.
        for (const QString& v : parser.values(option)) {
            const std::string value = v.toStdString();
            const std::string what = me + "--" + option.names().first().toStdString() + " " + value + ": ";
            if ((bad = take(value, what)).empty() == false)
                return;
        }
    };
    // A number within [lo, hi], or the line that says why not.
    auto within = [](const auto& v, auto lo, auto hi, const std::string& what, const std::string& allowed,
                     auto& out) -> std::string {
        // Both bounds are inclusive, and out is written only after both tests pass, so a refused
        // value never reaches the options.
        if (!v)
            return what + "not a number; allowed: " + allowed;
        if (*v < lo || *v > hi)
            return what + "out of range; allowed: " + allowed;
        out = *v;
        return {};
    };
    // Makes a checker for whole numbers. The setter runs only on a value within range, which is
    // why the setters below can narrow to int or uint32_t without loss.
    auto whole = [&](long long lo, long long hi, const std::string& allowed, auto set) {
        return [=](const std::string& value, const std::string& what) {
            long long n = 0;
            std::string why = within(ParseWhole(value), lo, hi, what, allowed, n);
            if (why.empty())
                set(n);
            return why;
        };
    };
    // Makes a checker that stores into an optional. It stays empty when the option is absent,
    // which is how the --pf and --angle conflict is noticed later even if a value given equals the
    // default.
    auto real = [&](double lo, double hi, const std::string& allowed, std::optional<double>& out) {
        return [=, &out](const std::string& value, const std::string& what) {
            return within(ParseReal(value), lo, hi, what, allowed, out);
        };
    };
    // Makes a checker for file names. An empty one, as in "--log=", is refused here rather than
    // passing for an option not given.
    auto text = [](std::string& out) {
        return [&out](const std::string& value, const std::string& what) {
            out = value;
            return value.empty() ? what + "empty; a file name is needed" : std::string();
        };
    };
    // Makes a checker for REG=WORD entries, gathered in a map by register: "5=0x10" stores 16
    // under 5, and a second entry for register 5 replaces the first.
    auto pair = [](long long maxReg, std::map<int, int>& into) {
        return [maxReg, &into](const std::string& value, const std::string& what) -> std::string {
            // The split is at the first equals sign, so in "5=1=2" the word would be "1=2", which
            // ParseWhole refuses.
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
    };

    o.help = parser.isSet(options.help);
    o.version = parser.isSet(options.version);
    o.echo = parser.isSet(options.echo);
    o.pace = parser.isSet(options.pace);
    // With several --link options this keeps only the last. unitsOf reads the whole list from the
    // parser again when --units is given; the same goes for --unit-errors.
    check(options.link, text(o.link));
    check(options.log, text(o.log));
    check(options.control, text(o.control));
    check(options.unitErrors, text(o.unitErrors));
    check(options.baud, [&](const std::string& value, const std::string& what) -> std::string {
        const auto v = ParseWhole(value);
        bool known = false;
        // The table is searched from entry 1 to 10. Testing v in the loop condition keeps it from
        // being dereferenced when the text was no number. The comparison is by value, so 0x2580 is
        // accepted as 9600.
        for (int k = 1; v && k <= 10; ++k)
            known = known || BaudTableEntry(k).rate == *v;
        if (!v)
            return what + "not a number; allowed: " + rates;
        if (!known)
            return what + "no such rate; allowed: " + rates;
        o.baud = static_cast<int>(*v);
        return {};
    });
    check(options.parity, [&](const std::string& value, const std::string& what) -> std::string {
        if (value == "none")
            o.parity = Parity::None;
        else if (value == "odd")
            o.parity = Parity::Odd;
        else if (value == "even")
            o.parity = Parity::Even;
        else
            return what + "no such parity; allowed: none, odd or even";
        return {};
    });
    // The limit leaves room for the three ports that follow: 65532 + 3 is 65535, the highest port
    // there is.
    check(options.instruments, whole(1, 65532, "a port 1 to 65532 (it and the next three)",
                                     [&](long long n) { o.instrumentsPort = static_cast<int>(n); }));
    check(options.units, whole(1, kMaxUnits, "1 to " + std::to_string(kMaxUnits) + " units",
                               [&](long long n) { o.units = static_cast<int>(n); }));
    check(options.stop, whole(1, 2, "1 or 2", [&](long long n) { o.stop = static_cast<int>(n); }));
    check(options.address, whole(0, 255, "a station 0 to 255", [&](long long n) { o.address = static_cast<int>(n); }));
    check(options.voltage, real(0, 2, "0 to 2 (of the rated voltage)", o.voltage));
    check(options.current, real(0, 2, "0 to 2 (of the rated current)", o.current));
    check(options.pf, real(-1, 1, "-1 to 1", o.powerFactor));
    check(options.angle, real(-180, 180, "-180 to 180 degrees", o.angle));
    // Goes through a local optional because real writes only to optionals, while o.settle is a
    // plain number whose default must survive when --settle is absent.
    std::optional<double> settle;
    check(options.settle, real(0, 100, "0 to 100 seconds", settle));
    o.settle = settle.value_or(o.settle);
    check(options.raw, whole(0, 65535, "0 to 65535", [&](long long n) { o.raw = static_cast<int>(n); }));
    check(options.noise, whole(0, 1000, "0 to 1000 counts", [&](long long n) { o.noise = static_cast<int>(n); }));
    check(options.refresh,
          whole(0, 60000, "0 to 60000 ms (0: at every read)", [&](long long n) { o.refreshMs = static_cast<int>(n); }));
    check(options.faultFrom,
          whole(0, 1'000'000'000, "0 to 1000000000", [&](long long n) { o.faultFrom = static_cast<int>(n); }));
    check(options.vanishAfter,
          whole(0, 1'000'000'000, "0 to 1000000000", [&](long long n) { o.vanishAfter = static_cast<int>(n); }));
    // Takes either the word "calibrated" or a seed. The word clears a seed set by an earlier
    // --unit, so the last one given decides; anything else goes to a whole-number checker that is
    // made and called on the spot.
    check(options.unit, [&](const std::string& value, const std::string& what) -> std::string {
        if (value == "calibrated") {
            o.unitSeed.reset();
            return {};
        }
        return whole(0, 0xFFFFFFFFLL, "calibrated, or a seed 0 to 4294967295",
                     [&](long long n) { o.unitSeed = static_cast<uint32_t>(n); })(value, what);
    });
    // Names must match exactly, case included. The refusal lists the table's names, so it stays in
    // step with what is accepted.
    check(options.fault, [&](const std::string& value, const std::string& what) -> std::string {
        for (const FaultName& f : FaultNames())
            if (value == f.name) {
                o.fault = f.fault;
                return {};
            }
        return what + "no such fault; allowed: " + faultList(", ");
    });
    check(options.param, pair(255, o.params));
    check(options.measure, pair(Measurement::Count - 1, o.measures));
    // Bad values are reported before help is considered: "--help --baud 7" is refused for its
    // rate.
    if (!bad.empty())
        return bad;
    // Help and version need no line to serve, so they return before the required --link and the
    // combination rules are tested.
    if (o.help || o.version)
        return {};
    if (o.link.empty())
        return me + "--link PATH is missing; it names where the link to the line goes";
    // Rules that join two options wait until all values are in, so the order in which they were
    // typed makes no difference.
    if (o.stop == 2 && o.parity != Parity::None)
        return me + "--stop 2 with --parity " + (o.parity == Parity::Odd ? "odd" : "even")
               + ": two stop bits only without parity; allowed: --stop 1, or --parity none";
    if (o.powerFactor && o.angle)
        return me + "--pf and --angle both given; allowed: one of them";
    // "--unit calibrated" leaves no seed, so it may stand beside --unit-errors; only a seed
    // conflicts, as both would set the unit's errors.
    if (o.unitSeed && !o.unitErrors.empty())
        return me + "--unit and --unit-errors both given; allowed: one of them";
    // The range check lets no count below 1 through, so a given --units always leads here. The
    // parser's lists are passed because o.link and o.unitErrors hold just the last value of each.
    if (o.units > 0)
        return unitsOf(parser.values(options.link), parser.values(options.unitErrors), o);
    return {};
}

} // namespace kv::sim
