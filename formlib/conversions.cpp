#include "formlib/conversions.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

namespace kv {

namespace {

// Per thread: an operation run on a thread of its own keeps its reports apart.
std::vector<DomainReport>& pendingReports()
{
    thread_local std::vector<DomainReport> reports;
    return reports;
}

} // namespace

int StrToInt(const QString& text)
{
    // \z, not $: a $ would also match before a final line feed.
    static const QRegularExpression pattern(QStringLiteral("^\\s*[+-]?[0-9]+\\z"));
    const QString error = QStringLiteral("'%1' is not a valid integer value").arg(text);
    if (!pattern.match(text).hasMatch())
        throw Exception(error);
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok || v < INT_MIN || v > INT_MAX)
        throw Exception(error);
    return static_cast<int>(v);
}

namespace {

// Whether a decimal that from_chars found out of range is too small rather than too large:
// the power of ten of its first significant digit is negative. `number` has no sign.
bool belowRange(std::string_view number)
{
    const size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+'))
            digits.remove_prefix(1);
        if (std::from_chars(digits.data(), digits.data() + digits.size(), exponent).ec != std::errc())
            exponent = LLONG_MAX / 2; // beyond any double either way
        if (negative)
            exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos)
        return true;
    const long long order = first < point ? static_cast<long long>(point - first) - 1
                                          : -static_cast<long long>(first - point);
    return exponent + order < 0;
}

} // namespace

double StrToFloat(const QString& text)
{
    const QString sep = QRegularExpression::escape(QLocale::system().decimalPoint());
    const QRegularExpression pattern(
        QStringLiteral("^\\s*([+-]?)([0-9]+(%1[0-9]*)?|%1[0-9]+)([eE][+-]?[0-9]+)?\\s*$").arg(sep));
    const QString error = QStringLiteral("'%1' is not a valid floating point value").arg(text);
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        throw Exception(error);
    // The C library's conversions follow its locale, which Qt sets to the user's: read the
    // text in the C locale's form instead, all of it.
    QString c = m.captured(2) + m.captured(4);
    const std::string number = c.replace(QLocale::system().decimalPoint(), QStringLiteral(".")).toStdString();
    double v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (end != number.data() + number.size())
        throw Exception(error);
    if (ec == std::errc::result_out_of_range) {
        if (!belowRange(number))
            throw Exception(error);
        v = 0; // too small for a double: 0, as the 32-bit fields would hold anyway
    } else if (ec != std::errc() || !std::isfinite(v)) {
        throw Exception(error);
    }
    return m.captured(1) == QStringLiteral("-") ? -v : v;
}

float ToSingle(double value)
{
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        throw Exception(QStringLiteral("Floating point overflow"));
    return static_cast<float>(value);
}

void RaiseDivisionByZero()
{
    throw Exception(QStringLiteral("Division by zero"));
}

void RaiseFloatDivisionByZero()
{
    throw Exception(QStringLiteral("Floating point division by zero"));
}

void RaiseInvalidFloatOperation()
{
    throw Exception(QStringLiteral("Invalid floating point operation"));
}

double FloatDivide(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        RaiseInvalidFloatOperation();
    if (b == 0.0) {
        if (a == 0.0)
            RaiseInvalidFloatOperation();
        RaiseFloatDivisionByZero();
    }
    return a / b;
}

double CheckedTrunc(double value)
{
    if (std::isnan(value))
        RaiseInvalidFloatOperation();
    return std::trunc(value);
}

double AcosReported(double x)
{
    if (std::isnan(x) || x < -1.0 || x > 1.0) {
        pendingReports().push_back({QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                                    QStringLiteral("%1: %2 error").arg(QStringLiteral("acos"), QStringLiteral("DOMAIN"))});
        return std::nan("");
    }
    return std::acos(x);
}

std::vector<DomainReport> TakeDomainReports()
{
    return std::exchange(pendingReports(), {});
}

} // namespace kv
