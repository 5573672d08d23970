#pragma once

#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>

#include "station/bench.h"
#include "station/limits.h"
#include "station/steps.h"

namespace kv::station {

// A point at which the unit is verified: the source's setting and, when the plan gives it,
// the expected line voltage in fractions of Un (line voltages are scaled by Un like phases).
struct VerificationPoint {
    QString name;
    SourceSetting source;
    std::optional<double> lineVoltage;
};

struct PlanStep {
    StepKind kind = nullptr;
    std::optional<SourceSetting> source; // the prompt before the step asks for it
    QString prompt;                      // said before the step, with the source setting
    bool search = true;                  // connect: search, or take the port already open
    double referencePower = 0.5;         // phase compensation: fraction of Un x In per phase
    QList<int> channels{1, 2};           // analog outputs
    int code = 3000;                     // analog outputs: the code written first
};

// How a verdict takes the measurement uncertainty into account.
enum class Acceptance {
    Simple,    // within the class limit
    GuardBand, // within the class limit less the expanded uncertainty
};
QString AcceptanceKey(Acceptance a);  // "simple", "guard_band"
QString AcceptanceText(Acceptance a); // "简单判定", "保护带判定"

struct Plan {
    QString name;
    QByteArray text; // as read: the record holds it and its hash
    Acceptance acceptance = Acceptance::Simple;
    int stableReadings = 5;      // at least this many readings in the stability window
    double stableMinSeconds = 3; // and at least this long a span of time
    int stableLimitSeconds = 60; // then the operator is asked to wait on or stop
    int averageReadouts = 8;     // readouts averaged at each verification point
    AdjustmentLimits limits;     // beyond them the unit fails before anything more is written
    SourceTolerance sourceCheck; // the readings against the source setting asked for
    QList<VerificationPoint> points;
    QList<PlanStep> steps;
};

struct PlanParse {
    std::optional<Plan> plan;
    int line = 0;  // of the error, from 1
    QString error; // "第 12 行：..."
};

PlanParse ParsePlan(const QByteArray& json);
// A plan file; a file that cannot be read is an error of line 0. Only a regular file up to
// kMaxPlanBytes is read.
constexpr qint64 kMaxPlanBytes = 1 << 20;
PlanParse LoadPlanFile(const QString& path);
// The factory sequence as the calibration commands' own texts lead through it.
QByteArray DefaultPlanJson();
Plan DefaultPlan();

// SHA-256 of a plan's text, hex.
QString PlanTextHash(const QByteArray& text);
// Whether a plan's text is the factory sequence's, byte for byte.
bool IsFactoryPlan(const QByteArray& text);

// "电压 100% Un，电流 100% In，功率因数 0.5（滞后）"
QString SourceText(const SourceSetting& s, double ratedVoltage, double ratedCurrent);

} // namespace kv::station
