#pragma once

#include <cstdint>

#include <QChar>
#include <QString>

#include "device/register_map.h"

namespace kv {

// "label:1234.5678": |value| to four decimals, halves away from zero, at least one integer
// digit, the given decimal separator; a negative value that does not show as 0.0000 puts
// its minus sign ahead of the label.
QString ScaledLine(const QString& label, double value, QChar decimalPoint);
QString ScaledLine(const QString& label, double value); // the user's decimal separator

// The register word in engineering units: word, then 3 for totals, then Un and In, then 0.0001.
double ScaledValue(const MeasurementRow& row, uint16_t word, float ratedVoltage, float ratedCurrent);

// One readout line: raw (mode 1) or real (mode 2); empty for any other mode.
QString ReadoutLine(const MeasurementRow& row, uint16_t word, int displayMode, float ratedVoltage,
                    float ratedCurrent);

} // namespace kv
