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

std::string source(TransducerModel& model, const std::vector<std::string>& w)
{
    size_t i = 1;
    int phase = -1;
    if (i < w.size() && (w[i] == "a" || w[i] == "b" || w[i] == "c" || w[i] == "all")) {
        phase = w[i] == "all" ? -1 : w[i][0] - 'a';
        ++i;
    }
    if (i >= w.size())
        return "error: source: nothing to set; allowed: voltage PU, current PU, pf PF or angle DEG";
    std::optional<double> voltage, current, angle;
    std::vector<std::string> given;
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
        if ((key == "pf" || key == "angle") && angle)
            return "error: source: pf and angle both given; allowed: one of them";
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
        PhaseSource s = model.source()[k];
        s.voltage = voltage.value_or(s.voltage);
        s.current = current.value_or(s.current);
        s.angleDeg = angle.value_or(s.angleDeg);
        model.setSource(k, s);
    }
    return "ok";
}

} // namespace

std::string ControlCommand(TransducerModel& model, const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return std::string("error: empty line; ") + commands;
    const std::string& c = w[0];
    if (c == "source")
        return source(model, w);
    if (c == "reset") {
        if (w.size() > 1)
            return "error: reset takes nothing";
        model.reset();
        return "ok";
    }
    if (c == "voltmeter") {
        if (w.size() != 2 || (w[1] != "1" && w[1] != "2"))
            return "error: voltmeter " + (w.size() > 1 ? w[1] : std::string()) + ": allowed: voltmeter 1 or voltmeter 2";
        return FormatReal(model.outputVoltage(w[1] == "1" ? 1 : 2), 3);
    }
    if (c == "state") {
        if (w.size() > 1)
            return "error: state takes nothing";
        return model.stateJson();
    }
    if (c == "help")
        return commands;
    return "error: unknown command " + c + "; " + commands;
}

} // namespace kv::sim
