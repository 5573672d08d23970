#pragma once

#include <string>
#include <vector>

#include "sim/transducer_model.h"

namespace kv::sim {

// One line of the control channel and its one answer line (without the newline):
//   source [a|b|c|all] [voltage PU] [current PU] [pf PF | angle DEG]   -> ok
//   reset                                                              -> ok
//   voltmeter 1|2                                                      -> 4.998
//   state                                                              -> {...}
//   help                                                               -> the commands
// A bad command answers "error: ..." and changes nothing.
std::string ControlCommand(TransducerModel& model, const std::string& line);

// The units of `kv3370-sim --units N`, each on its own link, all fed by one source.
struct UnitSet {
    std::vector<TransducerModel*> units;
    std::vector<std::string> links; // each unit's, for state
};

// The control channel of several units: source and reset act on every unit, a line
// prefixed `unit K` on unit K alone (1 to N):
//   unit K reset | unit K voltmeter 1|2 | unit K state | unit K fault NAME|none
//   state -> {"units":[{"unit":1,"link":"...",...}, ...]}
std::string UnitsCommand(UnitSet& set, const std::string& line);

} // namespace kv::sim
