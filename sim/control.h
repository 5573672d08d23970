#pragma once

#include <string>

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

} // namespace kv::sim
