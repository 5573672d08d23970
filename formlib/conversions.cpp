#include "formlib/conversions.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>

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

double StrToFloat(const QString& text)
{
    const QString sep = QRegularExpression::escape(QLocale::system().decimalPoint());
    const QRegularExpression pattern(
        QStringLiteral("^\\s*([+-]?)([0-9]+(%1[0-9]*)?|%1[0-9]+)([eE][+-]?[0-9]+)?\\s*$").arg(sep));
    const QString error = QStringLiteral("'%1' is not a valid floating point value").arg(text);
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        throw Exception(error);
    QString c = text.trimmed();
    c.replace(QLocale::system().decimalPoint(), QStringLiteral("."));
    const QByteArray bytes = c.toLatin1();
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(bytes.constData(), &end);
    if (std::isinf(v) || (errno == ERANGE && v != 0.0))
        throw Exception(error);
    return v;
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
