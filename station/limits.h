#pragma once

#include <cstdint>
#include <vector>

#include <QString>

#include "station/bench.h"

namespace kv::station {

constexpr int kFactoryGain = 32768;
constexpr double kCompensationCountsPerDegree = 51.2;

// The refusal, naming the quantity and its range ("超出调整范围：A相电压增益 23405（须在 29492
// 到 36044 之间）"); empty when every value is within. `channels` are the raw channels the
// gains belong to, in the same order.
QString GainsOutsideRange(const AdjustmentLimits& limits, const std::vector<int>& channels,
                          const std::vector<uint32_t>& gains);
QString CompensationOutsideRange(const AdjustmentLimits& limits, int phase, long long count);
QString CodeOutsideRange(const AdjustmentLimits& limits, int channel, int startCode, double corrected);

// How close the readings must come to the source setting the prompt asked for.
struct SourceTolerance {
    double voltagePercent = 3; // of the setting
    double currentPercent = 3;
    double powerFactor = 0.03;
    bool operator==(const SourceTolerance&) const = default;
};

// What the run has done to how the unit measures so far. Until the run has calibrated its
// sensitivity, the unit's voltages and currents say as much about the unit as about the
// source (a unit 40 % off is the unit's fault), so only the power factor, a ratio, is
// compared; and until its phase is compensated, that may be off by the compensation range.
struct MeasuringState {
    bool sensitivityCalibrated = false;
    bool phaseCompensated = false;
};

// "读数与标准源设置不符：功率因数 0.98，应为 0.50" for each quantity beyond its tolerance
// (widened by what the unit's state and class allow); empty when the readings agree.
QString SourceMismatch(const SourceTolerance& tolerance, const AdjustmentLimits& limits,
                       const MeasuringState& state, const SourceSetting& setting, const Reading& reading,
                       double ratedVoltage, double ratedCurrent, double classPercent);

} // namespace kv::station
