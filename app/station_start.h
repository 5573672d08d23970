#pragma once

#include <QString>

namespace kv {

class TMainForm;
namespace station {
class StationWindow;
}

// The calibration station "标定工作站" for --station, not shown yet: it has a link of
// its own, which it opens on the main window's port for each run and lets go at its end.
// An empty `planFile` runs the factory sequence. The window belongs to the main window.
// Each finished run also goes to the production database (`database`: --database's text).
// A `benchFile` (--bench) runs it hands-free on that bench's instruments.
station::StationWindow* OpenStation(TMainForm& main, const QString& planFile, const QString& database = {},
                                    const QString& benchFile = {});

} // namespace kv
