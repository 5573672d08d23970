#pragma once

#include <functional>

namespace kv {

// SIGTERM (shutdown), SIGHUP (the terminal closed) and SIGINT (Ctrl+C) end the tool as the
// operator would: `onSignal` runs on the event loop with the signal's number, never inside
// the handler. SIGPIPE is ignored: a write to a pipe whose reader left fails, and is said.
void InstallEndSignals(std::function<void(int signal)> onSignal);
// The tool's own: the port closed and the event loop left with 128 + the signal, not through
// quit(), which asks each window and is refused while a station run goes on. Tearing the
// windows down stops a station run between transactions and keeps its record.
void EndOnSignals();

} // namespace kv
