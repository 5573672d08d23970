// Arbitrary text into the form library's text conversions. Each either raises its own
// error text naming the whole text, or returns a value whose text form converts back to it.
//
// Input: byte 0 picks the conversion (even: integer, odd: float); the rest is the text,
// as UTF-8.

#include <cfloat>
#include <climits>
#include <cmath>

#include <QLocale>
#include <QString>

#include "formlib/formlib.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kv;
using kv::fuzz::check;

namespace {

bool plainDecimal(const QString& t)
{
    // Leading blanks, an optional sign, ASCII digits: the only integers there are.
    int i = 0;
    while (i < t.size() && (t[i] == QLatin1Char(' ') || (t[i] >= QLatin1Char('\t') && t[i] <= QLatin1Char('\r'))))
        ++i;
    if (i < t.size() && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-')))
        ++i;
    if (i == t.size())
        return false;
    for (; i < t.size(); ++i)
        if (t[i] < QLatin1Char('0') || t[i] > QLatin1Char('9'))
            return false;
    return true;
}

void integer(const QString& text)
{
    int v = 0;
    try {
        v = StrToInt(text);
    } catch (const Exception& e) {
        check(e.message() == QStringLiteral("'%1' is not a valid integer value").arg(text),
              "a refused integer names the whole text");
        // A plain decimal within 32 bits is never refused.
        bool ok = false;
        const qlonglong wide = text.trimmed().toLongLong(&ok);
        check(!(plainDecimal(text) && ok && wide >= INT_MIN && wide <= INT_MAX), "a 32-bit decimal is taken");
        return;
    }
    check(plainDecimal(text), "only a plain decimal is taken");
    check(StrToInt(QString::number(v)) == v, "an integer's text converts back to it");
    check(text.trimmed().toLongLong() == v, "the value is the decimal's");
}

void floating(const QString& text)
{
    double v = 0;
    try {
        v = StrToFloat(text);
    } catch (const Exception& e) {
        check(e.message() == QStringLiteral("'%1' is not a valid floating point value").arg(text),
              "a refused number names the whole text");
        return;
    }
    check(std::isfinite(v), "a number taken is finite");
    QString back = QString::number(v, 'g', 17);
    back.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
    check(StrToFloat(back) == v, "a number's text converts back to it");
    // Stored into a 32-bit float field: the value fits, or the overflow error is raised.
    try {
        const float f = ToSingle(v);
        check(std::fabs(v) <= FLT_MAX && std::isfinite(f), "a value that fits a float is kept");
    } catch (const Exception& e) {
        check(std::fabs(v) > FLT_MAX && e.message() == QStringLiteral("Floating point overflow"),
              "only a value too large for a float overflows");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    if (data[0] % 2 == 0)
        integer(text);
    else
        floating(text);
    return 0;
}
