/*
 * Turns the results of calibration and readout commands into text lines, without touching the
 * device. A builder looks at the outcome, puts what happened along the way into progress and the
 * closing text into lines, and sets ok or passes on the error. failure() and record() then split
 * such a text: the first gives the reason, by convention the last line, the second gives the rest.
 * Scaled values go through fourDecimals, which rounds on decimal digits rather than on the binary
 * value.
 */
#include "commands/command_texts.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <QLocale>

namespace kv {

namespace {

CommandText closing(bool ok, const QString& line)
{
    CommandText t;
    t.ok = ok;
    t.lines << line;
    return t;
}

CommandText ended(const Outcome& o, const QString& failure, const QString& done)
{
    return closing(o.ok(), o.ok() ? done : failure);
}

// |value| rounded to four decimals, as a string of digits with the point 4 from the right.
// Rounds the 15-significant-digit decimal form, so 0.00005 counts as the half it stands for.
QString fourDecimals(double magnitude, QChar decimalPoint, bool& isZero)
{
    isZero = false;
    if (std::isnan(magnitude))
        return QStringLiteral("NAN");
    if (std::isinf(magnitude))
        return QStringLiteral("INF");
    // d.dddddddddddddde+XX, with a point whatever the C library's locale says.
    char buf[64];
    const char* const end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific, 14).ptr;
    QString mantissa;
    const char* p = buf;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.')
            mantissa += QLatin1Char(*p);
    int exponent = 0;
    // from_chars takes a minus sign but not a plus, so the plus is stepped over.
    if (p != end && ++p != end && *p == '+')
        ++p;
    std::from_chars(p, end, exponent);
    // Digits of magnitude x 10^4 before its point: the rounded integer's length.
    const int keep = exponent + 1 + 4;
    QString digits;
    // A keep of 0 means a value from 0.00001 up to below 0.0001, where the first digit decides:
    // 0.00005 gives 1 and so 0.0001, while 0.00004 gives 0. With a negative keep the value is
    // smaller still and gives 0.
    if (keep <= 0) {
        digits = (keep == 0 && mantissa[0] >= QLatin1Char('5')) ? QStringLiteral("1") : QStringLiteral("0");
    } else if (keep >= mantissa.size()) {
        // From 10^10 up the 15 digits reach no further than the fourth decimal; zeros fill what is
        // missing and nothing is rounded.
        digits = mantissa + QString(keep - mantissa.size(), QLatin1Char('0'));
    } else {
        digits = mantissa.left(keep);
        // The carry runs through nines: 9.99996 keeps 99999, the next digit 6 turns that into
        // 00000, and the prepended 1 makes 100000, shown as 10.0000.
        if (mantissa[keep] >= QLatin1Char('5')) {
            int k = digits.size() - 1;
            while (k >= 0 && digits[k] == QLatin1Char('9'))
                digits[k--] = QLatin1Char('0');
            if (k < 0)
                digits.prepend(QLatin1Char('1'));
            else
                digits[k] = QChar(digits[k].unicode() + 1);
        }
    }
    // Only zero itself has leading digits to lose here: its mantissa is all zeros, cut to a single
    // 0 so that the isZero test matches.
    while (digits.size() > 1 && digits[0] == QLatin1Char('0'))
        digits.remove(0, 1);
    isZero = digits == QStringLiteral("0");
    // At least five digits keep one before the point: 1234 becomes 01234 and then 0.1234.
    if (digits.size() < 5)
        digits.prepend(QString(5 - digits.size(), QLatin1Char('0')));
    return digits.left(digits.size() - 4) + decimalPoint + digits.right(4);
}

template <typename T>
QString valuesLine(const QString& head, const std::vector<T>& values, const QString& gap)
{
    QString line = head;
    for (T v : values)
        line += QString::number(v) + gap;
    return line;
}

} // namespace

// An error's own message goes ahead of the lines; without one the last line is taken as the
// reason, so a builder has to put its failure text last.
QString CommandText::failure() const
{
    if (ok)
        return {};
    if (error)
        return error->message();
    return lines.isEmpty() ? QString() : lines.last();
}

// Leaves out the last line of a plain failure, which failure() already returns. With an error the
// reason is not among the lines, so none is dropped. Blank spacer lines go afterwards.
QStringList CommandText::record() const
{
    QStringList all = progress + lines;
    if (!ok && !error && !all.isEmpty())
        all.removeLast();
    all.removeAll(QString());
    return all;
}

QString PortNotOpenText()
{
    return QStringLiteral("端口未初始化");
}

QString SearchFailedText()
{
    return QStringLiteral("寻找通讯失败");
}

QString ReadoutFailedText()
{
    return QStringLiteral("数据无返回");
}

// The sign stands before the label, not before the number: -12.5 with the label "P:" gives
// "-P:12.5000". A value that rounds to zero, such as -0.00004, loses its minus.
QString ScaledLine(const QString& label, double value, QChar decimalPoint)
{
    bool isZero = false;
    const QString number = fourDecimals(std::fabs(value), decimalPoint, isZero);
    const bool negative = value < 0 && !isZero;
    return (negative ? QStringLiteral("-") : QString()) + label + number;
}

QString ScaledLine(const QString& label, double value)
{
    const QString point = QLocale::system().decimalPoint();
    return ScaledLine(label, value, point.isEmpty() ? QLatin1Char('.') : point.at(0));
}

QString ReadoutLine(const MeasurementRow& row, uint16_t word, int displayMode, float ratedVoltage,
                    float ratedCurrent)
{
    const QString label = QString::fromUtf8(row.label);
    if (displayMode == 1 || (displayMode == 2 && row.base == RatedBase::None))
        return label + QString::number(WordValue(row, word));
    // The label's last character is replaced by a colon, so a scaled row's label must end in one
    // that can go.
    if (displayMode == 2)
        return ScaledLine(label.chopped(1) + QLatin1Char(':'), ScaledValue(row, word, ratedVoltage, ratedCurrent));
    return {};
}

// words is indexed by register number, so its first entry has to be register 0. A mode other than
// 1 or 2 still succeeds, with no lines.
CommandText ReadoutText(const ReadoutResult& r, int displayMode, float ratedVoltage, float ratedCurrent)
{
    if (!r.outcome.ok())
        return closing(false, ReadoutFailedText());
    CommandText t;
    t.ok = true;
    if (displayMode == 1 || displayMode == 2)
        for (const MeasurementRow& row : MeasurementTable())
            t.lines << ReadoutLine(row, r.words[row.reg], displayMode, ratedVoltage, ratedCurrent);
    return t;
}

CommandText EnergyResetText(const EnergyResetResult& r)
{
    return ended(r.outcome, QStringLiteral("电能清零失败"), QStringLiteral("电能清零完成"));
}

CommandText ClearGainsText(const ClearGainsResult& r)
{
    return ended(r.outcome, QStringLiteral("写第%1个标定数据清零失败").arg(r.outcome.step),
                 QStringLiteral("标定初始化完成"));
}

QString RawSampleLine(int read, const std::vector<uint16_t>& values)
{
    return valuesLine(QStringLiteral("第%1次读原始数据:").arg(read), values, QStringLiteral("   "));
}

// Samples already read are kept as progress even when a later step fails. The text then ends where
// the run did: at a failed read, at an error, which leaves the averages but no gains, or at the
// range check or the writes.
CommandText GainText(const GainResult& r, GainKind kind)
{
    CommandText t;
    for (size_t n = 0; n < r.samples.size(); ++n)
        t.progress << RawSampleLine(static_cast<int>(n) + 1, r.samples[n]);
    if (!r.sampled()) {
        t.lines << QStringLiteral("第%1次读原始数据失败").arg(r.outcome.step);
        return t;
    }
    t.lines << QString() << valuesLine(QStringLiteral("平均数据为："), r.averages, QStringLiteral("    "))
            << QString();
    if (r.outcome.error) {
        t.error = r.outcome.error;
        return t;
    }
    t.lines << valuesLine(QStringLiteral("标定数据为："), r.gains, QStringLiteral("    "));
    t.ok = r.outcome.ok();
    // The special stops are tested before the general failure, which would otherwise report them
    // as a failed write.
    if (r.outcome.stop == Stop::OutOfRange)
        t.lines << QStringLiteral("标定数据超出范围");
    else if (r.outcome.stop == Stop::Refused)
        return t; // the caller says why
    else if (!t.ok)
        t.lines << QStringLiteral("写第%1个标定数据失败").arg(r.outcome.step);
    else
        t.lines << (kind == GainKind::Reactive ? QStringLiteral("无功标定完成，请将功率因数置成0.5后清除补偿")
                                               : QStringLiteral("VIPC标定完成，请将功率因数设置为1.0进行无功标定"));
    return t;
}

CommandText ClearCompensationText(const PhaseWriteResult& r)
{
    return ended(r.outcome, QStringLiteral("第%1个补偿数据清零失败！").arg(r.outcome.step),
                 QStringLiteral("清除补偿完成,请复位后进行相位补偿"));
}

QStringList PhasePowersLines(const std::array<uint16_t, 3>& powers)
{
    return {valuesLine(QStringLiteral("三相功率数据为："), std::vector<uint16_t>(powers.begin(), powers.end()),
                       QStringLiteral("    ")),
            QString()};
}

QString CompensationWrittenLine(int phase, uint8_t value)
{
    return QStringLiteral("写入第%1个补偿数据:%2").arg(phase).arg(value);
}

// writtenCount can be under 3: the phases written before a failure are still listed, ahead of the
// reason for the one that stopped the run.
CommandText PhaseCompensationText(const PhaseCompensationResult& r)
{
    CommandText t;
    if (!r.powersRead) {
        t.lines << QStringLiteral("读功率数据失败");
        return t;
    }
    t.progress = PhasePowersLines(r.powers);
    for (int n = 0; n < r.writtenCount; ++n)
        t.progress << CompensationWrittenLine(n + 1, r.written[n]);
    if (r.outcome.error) {
        t.error = r.outcome.error;
        return t;
    }
    t.ok = r.outcome.ok();
    if (r.outcome.stop == Stop::OutOfRange)
        t.lines << QStringLiteral("第%1个补偿数据超出范围！").arg(r.outcome.step);
    else if (r.outcome.stop == Stop::Refused)
        return t; // the caller says why
    else if (!t.ok)
        t.lines << QStringLiteral("写入第%1个补偿数据失败！").arg(r.outcome.step);
    else
        t.lines << QString() << QStringLiteral("相位补偿完成，请检查数据");
    return t;
}

CommandText ReadCompensationText(const PhaseReadResult& r)
{
    return ended(r.outcome, QStringLiteral("读相位补偿数据%1失败").arg(r.outcome.step),
                 QStringLiteral("读取补偿数据完成"));
}

QString TypedCompensationWrittenLine()
{
    return QStringLiteral("相位补偿后功率数据：");
}

CommandText TypedCompensationText(const PhaseTypedWriteResult& r, float ratedVoltage, float ratedCurrent)
{
    if (r.outcome.stop == Stop::OutOfRange)
        return closing(false, QStringLiteral("补偿数据超出范围"));
    if (r.written < 3)
        return closing(false, QStringLiteral("写相位补偿数据%1失败").arg(r.outcome.step));
    CommandText t;
    t.progress << TypedCompensationWrittenLine();
    // All three writes went through by now, so the progress line stays even if the text ends as a
    // failed readout.
    if (!r.powersRead) {
        t.lines << ReadoutFailedText();
        return t;
    }
    t.ok = true;
    for (int n = 0; n < Measurement::PhaseCount; ++n) {
        const MeasurementRow& row = MeasurementRowOf(static_cast<uint16_t>(Measurement::PhaseActivePowerA + n));
        t.lines << ReadoutLine(row, r.powers[n], 2, ratedVoltage, ratedCurrent);
    }
    return t;
}

CommandText AnalogSetText(const AnalogSetResult& r)
{
    if (!r.inRange)
        return closing(false, QStringLiteral("输出码超出范围"));
    if (!r.written)
        return closing(false, QStringLiteral("命令发送失败"));
    CommandText t;
    t.ok = true;
    return t;
}

CommandText AnalogCorrectText(const AnalogCorrectResult& r)
{
    if (!r.inRange)
        return closing(false, QStringLiteral("输出码超出范围"));
    return closing(r.written, r.written ? QStringLiteral("校准完成") : QStringLiteral("命令发送失败"));
}

// The checks follow the run: code sent, voltage confirmed, no error raised. correct is
// dereferenced only past all three, so a result that gets there must carry one.
CommandText AnalogText(const AnalogResult& r)
{
    if (!r.set.inRange || !r.set.written)
        return AnalogSetText(r.set);
    if (r.outcome.stop == Stop::NotConfirmed)
        return closing(false, QStringLiteral("校准未完成"));
    if (r.outcome.error) {
        CommandText t;
        t.error = r.outcome.error;
        return t;
    }
    return AnalogCorrectText(*r.correct);
}

QString ReadbackFailureText(const ConfigReadback& r)
{
    if (r.outcome.ok())
        return {};
    if (r.outcome.stop == Stop::BadValue)
        return QStringLiteral("三相配置错误！");
    static const char* const texts[] = {"读通讯配置失败！", "读地址配置失败！", "读通道1输出规格配置失败！",
                                        "读通道1输出参数配置失败！", "读通道2输出规格配置失败！",
                                        "读通道2输出参数配置失败！", "读三相配置失败！"};
    // step counts from 1 in the table's order; the clamp keeps the index inside the table, so a
    // step of 0 takes the first text and 9 the last.
    return QString::fromUtf8(texts[std::clamp(r.outcome.step, 1, 7) - 1]);
}

} // namespace kv
