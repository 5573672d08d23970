#pragma once

#include <optional>

#include <QString>

namespace kv::station {

// What the operator typed into "输出电压" as the voltmeter showed it: a number with the
// user's decimal sign and no group separators, above 0 and at most twice the nominal 5 V
// output (no voltmeter on that output shows more). Otherwise `volts` is empty and
// `problem` says why.
struct VoltmeterEntry {
    std::optional<double> volts;
    QString problem;
};
VoltmeterEntry ReadVoltmeterText(const QString& text);

} // namespace kv::station
