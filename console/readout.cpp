#include "console/readout.h"

#include <charconv>
#include <cmath>

#include <QListWidget>
#include <QLocale>
#include <QAction>

#include "console/main.h"
#include "commands/commands.h"

namespace kv {

namespace {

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
    if (p != end && ++p != end && *p == '+')
        ++p;
    std::from_chars(p, end, exponent);
    // Digits of magnitude x 10^4 before its point: the rounded integer's length.
    const int keep = exponent + 1 + 4;
    QString digits;
    if (keep <= 0) {
        digits = (keep == 0 && mantissa[0] >= QLatin1Char('5')) ? QStringLiteral("1") : QStringLiteral("0");
    } else if (keep >= mantissa.size()) {
        digits = mantissa + QString(keep - mantissa.size(), QLatin1Char('0'));
    } else {
        digits = mantissa.left(keep);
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
    while (digits.size() > 1 && digits[0] == QLatin1Char('0'))
        digits.remove(0, 1);
    isZero = digits == QStringLiteral("0");
    if (digits.size() < 5)
        digits.prepend(QString(5 - digits.size(), QLatin1Char('0')));
    return digits.left(digits.size() - 4) + decimalPoint + digits.right(4);
}

} // namespace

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

double ScaledValue(const MeasurementRow& row, uint16_t word, float ratedVoltage, float ratedCurrent)
{
    double v = row.isSigned ? static_cast<double>(static_cast<int16_t>(word)) : static_cast<double>(word);
    const double un = ratedVoltage;
    const double in = ratedCurrent;
    switch (row.base) {
    case RatedBase::ThreeUnIn: v = v * 3; v = v * un; v = v * in; break;
    case RatedBase::UnIn: v = v * un; v = v * in; break;
    case RatedBase::Un: v = v * un; break;
    case RatedBase::In: v = v * in; break;
    case RatedBase::One:
    case RatedBase::None: break;
    }
    return v * 0.0001;
}

QString ReadoutLine(const MeasurementRow& row, uint16_t word, int displayMode, float ratedVoltage,
                    float ratedCurrent)
{
    const QString label = QString::fromUtf8(row.label);
    if (displayMode == 1 || (displayMode == 2 && row.base == RatedBase::None)) {
        const long value = row.isSigned ? static_cast<int16_t>(word) : word;
        return label + QString::number(value);
    }
    if (displayMode == 2)
        return ScaledLine(label.chopped(1) + QLatin1Char(':'), ScaledValue(row, word, ratedVoltage, ratedCurrent));
    return {};
}

void TMainForm::BitBtn_CheckClick()
{
    if (!PortGuard())
        return;
    const ReadoutResult r = ReadMeasurements(Link(), DeviceAddress);
    if (!r.outcome.ok()) {
        AppendLog(QStringLiteral("数据无返回"));
        return;
    }
    if (DisplayMode != 1 && DisplayMode != 2)
        return;
    // The first at once, the other 26 together: a repaint of the whole list for each would
    // take longer than the reply itself at a fast rate.
    const LogBatch together(*this);
    for (const MeasurementRow& row : MeasurementTable())
        AppendLog(ReadoutLine(row, r.words[row.reg], DisplayMode, RatedVoltage, RatedCurrent));
}

void TMainForm::N1Click()
{
    DisplayMode = 1;
    N1->setChecked(true);
    N2->setChecked(false);
}

void TMainForm::N2Click()
{
    DisplayMode = 2;
    N1->setChecked(false);
    N2->setChecked(true);
}

void TMainForm::BitBtn_ClearPowerClick()
{
    if (!PortGuard())
        return;
    AppendLog(ResetEnergy(Link(), DeviceAddress).outcome.ok() ? QStringLiteral("电能清零完成")
                                                               : QStringLiteral("电能清零失败"));
}

} // namespace kv
