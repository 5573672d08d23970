/*
 * Answers text commands that set, reset, inspect and fault one simulated transducer or a numbered
 * group of them. ControlCommand and UnitsCommand split the line into words, pick a branch by the
 * first word and return its answer or an "error: ..." text. Both use the same source handler,
 * which takes a list of models, so a single model goes in as a list of one. Nothing is remembered
 * here between lines: what a command changes lives in the models. A line is checked before the
 * first change to a model, so a refused one leaves them as they were.
 */
#include "sim/control.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <sstream>
#include <vector>

#include "sim/sim_options.h"

namespace kv::sim {

namespace {

const char* const commands =
    "commands: source [a|b|c|all] [voltage PU] [current PU] [pf PF | angle DEG]; reset; voltmeter 1|2; state; help";

// Sets the source of `units` (one source feeds them all) from a source command.
std::string source(const std::vector<TransducerModel*>& units, const std::vector<std::string>& w)
{
    size_t i = 1;
    // The phase word is optional: -1 stands for all three phases, while "b" gives 'b' - 'a' = 1.
    int phase = -1;
    if (i < w.size() && (w[i] == "a" || w[i] == "b" || w[i] == "c" || w[i] == "all")) {
        phase = w[i] == "all" ? -1 : w[i][0] - 'a';
        ++i;
    }
    if (i >= w.size())
        return "error: source: nothing to set; allowed: voltage PU, current PU, pf PF or angle DEG";
    std::optional<double> voltage, current, angle;
    std::vector<std::string> given;
    // Words go in pairs of key and value, hence the step of 2. Values are only collected here and
    // applied after the loop, because a bad last pair must not leave the earlier ones set.
    for (; i < w.size(); i += 2) {
        const std::string& key = w[i];
        if (key != "voltage" && key != "current" && key != "pf" && key != "angle")
            return "error: source " + key + ": allowed: voltage, current, pf, angle";
        if (std::find(given.begin(), given.end(), key) != given.end())
            return "error: source " + key + " given twice; allowed: each once";
        given.push_back(key);
        if (i + 1 >= w.size())
            return "error: source " + key + " needs a value";
        const auto v = ParseReal(w[i + 1]);
        if (!v)
            return "error: source " + key + " " + w[i + 1] + ": not a number";
        if ((key == "voltage" || key == "current") && (*v < 0 || *v > 2))
            return "error: source " + key + " " + w[i + 1] + ": allowed 0 to 2 (of the rated value)";
        if (key == "pf" && (*v < -1 || *v > 1))
            return "error: source pf " + w[i + 1] + ": allowed -1 to 1 (lagging)";
        if (key == "angle" && (*v < -180 || *v > 180))
            return "error: source angle " + w[i + 1] + ": allowed -180 to 180 degrees";
        // pf and angle share one variable, so if it is already set the other of the two was given;
        // the same key twice was caught above.
        if ((key == "pf" || key == "angle") && angle)
            return "error: source: pf and angle both given; allowed: one of them";
        // A power factor is kept as its angle in degrees: pf 0.5 becomes 60, pf -1 becomes 180.
        // acos gives 0 to 180, so a negative angle can be set only with the angle key.
        if (key == "voltage")
            voltage = *v;
        else if (key == "current")
            current = *v;
        else
            angle = key == "angle" ? *v : std::acos(*v) * 180.0 / std::numbers::pi;
    }
    // Each phase keeps what the command does not set.
    for (int k = 0; k < 3; ++k) {
        if (phase >= 0 && phase != k)
            continue;
        // The first unit stands for all when the kept values are read, so the list must not be
        // empty. With "source b current 0.5" only index 1 changes, and its voltage and angle stay.
        PhaseSource s = units.front()->source()[k];
        s.voltage = voltage.value_or(s.voltage);
        s.current = current.value_or(s.current);
        s.angleDeg = angle.value_or(s.angleDeg);
        for (TransducerModel* unit : units)
            unit->setSource(k, s);
    }
    return "ok";
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

// The word "voltmeter" is w[at]: at is 0 for a single model and 2 after "unit K". Exactly one word
// may follow it, and lead puts the unit prefix back into the error text.
std::string voltmeter(const TransducerModel& model, const std::vector<std::string>& w, size_t at,
                      const std::string& lead)
{
    if (w.size() != at + 2 || (w[at + 1] != "1" && w[at + 1] != "2"))
        return "error: " + lead + "voltmeter " + (w.size() > at + 1 ? w[at + 1] : std::string())
               + ": allowed: " + lead + "voltmeter 1 or " + lead + "voltmeter 2";
    return FormatReal(model.outputVoltage(w[at + 1] == "1" ? 1 : 2), 3);
}

// A JSON string's quoted text.
std::string quoted(const std::string& text)
{
    std::string q = "\"";
    // Bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, pass unchanged
    // instead of counting as negative and so below 0x20.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            q += b;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

// A fault without an entry in FaultNames() reads "none", the same word that unitCommand takes to
// clear one.
const char* faultName(Fault f)
{
    for (const FaultName& n : FaultNames())
        if (n.fault == f)
            return n.name;
    return "none";
}

// The model's own JSON object is merged into this one: substr(1) drops its opening brace, and its
// closing brace ends the whole. This needs stateJson() to start with the brace and hold at least
// one member, or the comma before it would be left dangling.
std::string unitState(const UnitSet& set, size_t k)
{
    const std::string link = k < set.links.size() ? set.links[k] : std::string();
    return "{\"unit\":" + std::to_string(k + 1) + ",\"link\":" + quoted(link) + ",\"fault\":\""
           + faultName(set.units[k]->fault()) + "\"," + set.units[k]->stateJson().substr(1);
}

const char* const unitCommands =
    "commands: source [a|b|c|all] [voltage PU] [current PU] [pf PF | angle DEG]; reset; state; "
    "unit K reset; unit K voltmeter 1|2; unit K state; unit K fault NAME|none; help";

// A command to unit K alone: w[0] is "unit", w[1] the number.
std::string unitCommand(UnitSet& set, const std::vector<std::string>& w)
{
    const std::string n = std::to_string(set.units.size());
    const auto k = w.size() > 1 ? ParseWhole(w[1]) : std::nullopt;
    // K counts from 1 and is checked before it becomes an index: with two units, 1 and 2 give 0
    // and 1, while 0 and 3 are refused.
    if (!k || *k < 1 || *k > static_cast<long long>(set.units.size()))
        return "error: unit " + (w.size() > 1 ? w[1] : std::string()) + ": allowed: unit 1 to " + n;
    const size_t u = static_cast<size_t>(*k - 1);
    TransducerModel& model = *set.units[u];
    const std::string lead = "unit " + w[1] + " ";
    const std::string c = w.size() > 2 ? w[2] : std::string();
    if (c == "reset" && w.size() == 3) {
        model.reset();
        return "ok";
    }
    if (c == "voltmeter")
        return voltmeter(model, w, 2, lead);
    if (c == "state" && w.size() == 3)
        return unitState(set, u);
    if (c == "fault") {
        std::string allowed = "none";
        for (const FaultName& f : FaultNames())
            allowed += std::string(", ") + f.name;
        if (w.size() != 4)
            return "error: " + lead + "fault: allowed: " + allowed;
        if (w[3] == "none") {
            model.setFault(Fault::None);
            return "ok";
        }
        for (const FaultName& f : FaultNames())
            if (w[3] == f.name) {
                model.setFault(f.fault, model.requestsSeen()); // from the next request on
                return "ok";
            }
        return "error: " + lead + "fault " + w[3] + ": allowed: " + allowed;
    }
    // Reset and state with extra words end here too, as their tests above ask for exactly three
    // words.
    return "error: " + lead + c + ": allowed: reset, voltmeter 1|2, state, fault NAME|none";
}

} // namespace

std::string ControlCommand(TransducerModel& model, const std::string& line)
{
    const std::vector<std::string> w = wordsOf(line);
    if (w.empty())
        return std::string("error: empty line; ") + commands;
    const std::string& c = w[0];
    if (c == "source")
        return source({&model}, w);
    if (c == "reset") {
        if (w.size() > 1)
            return "error: reset takes nothing";
        model.reset();
        return "ok";
    }
    if (c == "voltmeter")
        return voltmeter(model, w, 0, "");
    if (c == "state") {
        if (w.size() > 1)
            return "error: state takes nothing";
        return model.stateJson();
    }
    if (c == "help")
        return commands;
    return "error: unknown command " + c + "; " + commands;
}

std::string UnitsCommand(UnitSet& set, const std::string& line)
{
    const std::vector<std::string> w = wordsOf(line);
    if (w.empty())
        return std::string("error: empty line; ") + unitCommands;
    const std::string& c = w[0];
    if (c == "source")
        return source(set.units, w);
    if (c == "reset") {
        if (w.size() > 1)
            return "error: reset takes nothing; unit K reset resets one unit";
        for (TransducerModel* unit : set.units)
            unit->reset();
        return "ok";
    }
    if (c == "unit")
        return unitCommand(set, w);
    if (c == "voltmeter")
        return "error: voltmeter: each unit has its own outputs; allowed: unit 1 to " + std::to_string(set.units.size())
               + " voltmeter 1|2";
    if (c == "state") {
        if (w.size() > 1)
            return "error: state takes nothing; unit K state reports one unit";
        std::string j = "{\"units\":[";
        // The comma goes before each entry but the first, so a set without units gives an empty
        // array.
        for (size_t k = 0; k < set.units.size(); ++k)
            j += (k ? "," : "") + unitState(set, k);
        return j + "]}";
    }
    if (c == "help")
        return unitCommands;
    return "error: unknown command " + c + "; " + unitCommands;
}

} // namespace kv::sim
