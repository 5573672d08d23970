#pragma once

#include <memory>

#include <QString>

namespace kv {

class TMainForm;
namespace instruments {
struct PositionPort;
}
namespace station {
class Bench;
class StationWindow;
}

// A position's bench for a pass of several units, on a link of its own in the tool's link
// mode: COMn is the device the port box names, any other port a device path; an address set
// for the position is the only unit it takes.
std::shared_ptr<station::Bench> PositionBench(const instruments::PositionPort& port);

// The calibration station "标定工作站" for --station, not shown yet: it has a link of
// its own, which it opens on the main window's port for each run and lets go at its end.
// An empty `planFile` runs the factory sequence. The window belongs to the main window.
// Each finished run also goes to the production database (`database`: --database's text).
// A `benchFile` (--bench) runs it hands-free on that bench's instruments.
station::StationWindow* OpenStation(TMainForm& main, const QString& planFile, const QString& database = {},
                                    const QString& benchFile = {});

} // namespace kv
