// The scaled line and the readout lines built on it, for any value, word and rated values.
// The number shown reads back as the value to four decimals, its sign goes ahead of the
// label, and a raw line reads back as the register word.
//
// Input: byte 0 even: bytes 1-8 a double for the scaled line; odd: byte 1 the row, bytes
// 2-3 the word, bytes 4-7 and 8-11 the rated voltage and current as 32-bit floats.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <QRegularExpression>

#include "commands/command_texts.h"
#include "device/register_map.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kv;
using kv::fuzz::check;

namespace {

// Checks the line's form and returns the magnitude it shows; `negative` tells its sign.
long double shownMagnitude(const QString& line, const QString& label, bool& negative)
{
    static const QRegularExpression form(QStringLiteral("^(-?)(.*?)(0|[1-9][0-9]*)\\.([0-9]{4})$"));
    const auto m = form.match(line);
    check(m.hasMatch(), "sign, label, digits, a point, four decimals");
    check(m.captured(2) == label, "the label is copied unchanged");
    negative = !m.captured(1).isEmpty();
    const QByteArray digits = (m.captured(3) + QLatin1Char('.') + m.captured(4)).toLatin1();
    return std::strtold(digits.constData(), nullptr);
}

void scaledLine(double value, const QString& label, const QString& line)
{
    bool negative = false;
    const long double shown = shownMagnitude(line, label, negative);
    const long double exact = std::fabs(static_cast<long double>(value));
    // To the nearest 0.0001, at the 15 significant digits a double holds.
    check(std::fabs(shown - exact) <= 0.00005L + exact * 1e-14L, "the number is the value to four decimals");
    check(negative == (value < 0 && shown != 0), "a minus sign exactly for a negative value that shows");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 12)
        return 0;
    if (data[0] % 2 == 0) {
        double v;
        std::memcpy(&v, data + 1, sizeof v);
        if (!std::isfinite(v))
            return 0;
        scaledLine(v, QStringLiteral("P:"), ScaledLine(QStringLiteral("P:"), v, QLatin1Char('.')));
        return 0;
    }
    const MeasurementRow& row = MeasurementTable()[data[1] % 27];
    const uint16_t word = static_cast<uint16_t>(data[2] << 8 | data[3]);
    float un, in;
    std::memcpy(&un, data + 4, sizeof un);
    std::memcpy(&in, data + 8, sizeof in);
    if (!std::isfinite(un) || !std::isfinite(in))
        return 0;

    const QString label = QString::fromUtf8(row.label);
    const QString raw = ReadoutLine(row, word, 1, un, in);
    check(raw.startsWith(label), "a raw line starts with its label");
    bool ok = false;
    const long long n = raw.mid(label.size()).toLongLong(&ok);
    check(ok && static_cast<uint16_t>(n) == word, "the raw number is the word");
    check(row.isSigned ? (n >= -32768 && n <= 32767) : (n >= 0 && n <= 65535), "signed or unsigned as the row says");

    const QString real = ReadoutLine(row, word, 2, un, in);
    if (row.base == RatedBase::None) {
        check(real == raw, "an energy line is the same in both displays");
        return 0;
    }
    long double factor = 1;
    switch (row.base) {
    case RatedBase::ThreeUnIn: factor = 3.0L * un * in; break;
    case RatedBase::UnIn: factor = static_cast<long double>(un) * in; break;
    case RatedBase::Un: factor = un; break;
    case RatedBase::In: factor = in; break;
    default: break;
    }
    const long double value = static_cast<long double>(n) * factor * 0.0001L;
    if (!std::isfinite(static_cast<double>(value)))
        return 0;
    bool negative = false;
    const long double shown = shownMagnitude(real, label.chopped(1) + QLatin1Char(':'), negative);
    const long double exact = std::fabs(value);
    check(std::fabs(shown - exact) <= 0.00005L + exact * 1e-13L, "the real number is word x base x 0.0001");
    check(negative == (value < 0 && shown != 0), "a minus sign exactly for a negative value that shows");
    return 0;
}
