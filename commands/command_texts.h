#pragma once

// What each command's result says: the lines the main window lists and the failure text,
// in one place, so that the station records exactly what the window shows.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <QChar>
#include <QString>
#include <QStringList>

#include "commands/commands.h"
#include "device/register_map.h"
#include "formlib/conversions.h"

namespace kv {

// A command's text. `progress` are the lines shown while it runs (the main window adds each
// as its hook tells it, from the same line functions below); `lines` come after it and end
// with the closing line, which is the failure text when it failed. Blank lines part them
// in the main window. An arithmetic error ends the lines before it: the window's boundary
// shows it.
struct CommandText {
    QStringList progress;
    QStringList lines;
    bool ok = false;
    std::optional<Exception> error;
    // The error's text or the closing line when it failed; empty when it succeeded.
    QString failure() const;
    // Every line but the failure text, without the blank ones, as a record keeps them.
    QStringList record() const;
};

QString PortNotOpenText();   // "端口未初始化": the port guard and a station with no port
QString SearchFailedText();  // "寻找通讯失败"
QString ReadoutFailedText(); // "数据无返回": a measurement read that did not come

// --- Readout and energy reset -------------------------------------------------------

// "label:1234.5678": |value| to four decimals, halves away from zero, at least one integer
// digit, the given decimal separator; a negative value that does not show as 0.0000 puts
// its minus sign ahead of the label.
QString ScaledLine(const QString& label, double value, QChar decimalPoint);
QString ScaledLine(const QString& label, double value); // the user's decimal separator
// One readout line: raw (mode 1) or real (mode 2); empty for any other mode.
QString ReadoutLine(const MeasurementRow& row, uint16_t word, int displayMode, float ratedVoltage,
                    float ratedCurrent);
// The 27 lines of the display mode, or "数据无返回".
CommandText ReadoutText(const ReadoutResult& r, int displayMode, float ratedVoltage, float ratedCurrent);
CommandText EnergyResetText(const EnergyResetResult& r);

// --- Gain calibration ---------------------------------------------------------------

CommandText ClearGainsText(const ClearGainsResult& r);
// "第n次读原始数据:" and the read's values.
QString RawSampleLine(int read, const std::vector<uint16_t>& values);
// Progress: the sample lines; then the averages, the gains and the closing line.
CommandText GainText(const GainResult& r, GainKind kind);

// --- Phase compensation -------------------------------------------------------------

CommandText ClearCompensationText(const PhaseWriteResult& r);
// "三相功率数据为：" with the three words, and the blank line after it.
QStringList PhasePowersLines(const std::array<uint16_t, 3>& powers);
// "写入第n个补偿数据:value"
QString CompensationWrittenLine(int phase, uint8_t value);
// Progress: the powers and each value written; then the closing line.
CommandText PhaseCompensationText(const PhaseCompensationResult& r);
CommandText ReadCompensationText(const PhaseReadResult& r);
// "相位补偿后功率数据：", said once the three values are written.
QString TypedCompensationWrittenLine();
// The three phase powers read after the writes, scaled, or where it stopped.
CommandText TypedCompensationText(const PhaseTypedWriteResult& r, float ratedVoltage, float ratedCurrent);

// --- Analog output calibration ------------------------------------------------------

CommandText AnalogSetText(const AnalogSetResult& r);         // no line when written
CommandText AnalogCorrectText(const AnalogCorrectResult& r); // "校准完成"
// Both steps around the prompt, "校准未完成" when no voltage was confirmed.
CommandText AnalogText(const AnalogResult& r);

// --- Configuration ------------------------------------------------------------------

// The failure text of a readback that did not end; empty when it did.
QString ReadbackFailureText(const ConfigReadback& r);

} // namespace kv
