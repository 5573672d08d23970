#pragma once

// Text-to-number conversions and the arithmetic with their error texts. An error ends a
// command and reaches the handler boundary (formlib/messages.h), which shows it.

#include <exception>
#include <string>
#include <vector>

#include <QString>

namespace kv {

// An error that ends a command and reaches the standard error display.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// Decimal integer with an optional sign (32-bit); otherwise "'%s' is not a valid integer value".
int StrToInt(const QString& text);
// Decimal number with the user's decimal separator and an optional exponent;
// otherwise "'%s' is not a valid floating point value".
double StrToFloat(const QString& text);
// A value stored into a 32-bit float field; too large for one is an overflow error.
float ToSingle(double value);

[[noreturn]] void RaiseDivisionByZero();      // integer division by zero
[[noreturn]] void RaiseFloatDivisionByZero(); // x / 0 with x not 0
[[noreturn]] void RaiseInvalidFloatOperation(); // 0 / 0, NaN turned into an integer
// a / b as the arithmetic unit raises it: 0/0 invalid, x/0 division by zero.
double FloatDivide(double a, double b);
// Truncation toward zero; NaN raises the invalid-operation error.
double CheckedTrunc(double value);
// acos with the math library's domain report for an argument outside -1..1; then returns
// NaN. The report waits for the handler boundary, which shows it ("acos: DOMAIN error",
// captioned with the program file's name) ahead of the error the NaN leads to.
double AcosReported(double x);

struct DomainReport {
    QString caption;
    QString text;
};
// The domain reports since the last call, oldest first; they are the caller's now.
std::vector<DomainReport> TakeDomainReports();

} // namespace kv
