#pragma once

#include <QList>
#include <QString>

class QJsonObject;

namespace kv::station {

struct PlanStep;
struct StepRecord;
class PlanReader;
class StepRun;

enum class StepOutcome { Done, Stopped, Failed };

// A plan field of one step kind beyond "step", "prompt" and "source": its key and the check
// that reads it into the step (a field left out keeps the step's default).
struct StepField {
    const char* key;
    bool (*read)(PlanReader& r, const QJsonObject& o, const QString& path, PlanStep& step);
};

// How a step kind takes the plan's "source".
enum class SourceUse {
    Optional, // asked for before the step when the plan gives it
    Required, // the plan must give it; asked for before the step
    PerPoint, // every verification point asks for its own; the step's is not asked for
};

// What a step does to how the unit measures, which the source check allows for.
enum class Measuring { Unchanged, ClearsGains, CalibratesSensitivity, ClearsCompensation, Compensates };

// One kind of station step, described once: the plan parser, the sequence and the window
// read this and nothing else about a kind.
struct StepType {
    const char* key = nullptr;   // the name in the plan file
    const char* title = nullptr; // the name on screen
    QList<StepField> fields = {};
    SourceUse source = SourceUse::Optional;
    bool settles = false;  // the readings must have settled before it runs
    bool connects = false; // it gives the others the link: the first step, and only it
    bool adjusts = false;  // it changes how the unit measures: only an as-left verification after it counts
    Measuring measuring = Measuring::Unchanged;
    StepOutcome (*run)(StepRun& run, const PlanStep& step, StepRecord& s) = nullptr;
};

// A step's kind is its descriptor.
using StepKind = const StepType*;

const QList<StepType>& StepTypes();
// The kind a plan names by its key; null for a key no kind has.
StepKind FindStepType(const QString& key);
QString StepKey(StepKind kind);   // the name in the plan file
QString StepTitle(StepKind kind); // the name on screen

} // namespace kv::station
