/*
 * Parses the voltage an operator typed and checks its range, returning either the volts or a
 * message to show, not both.
 */
#include "station/voltmeter.h"

#include <QLocale>

#include "formlib/conversions.h"
#include "station/verification.h"

namespace kv::station {

VoltmeterEntry ReadVoltmeterText(const QString& text)
{
    VoltmeterEntry e;
    double v = 0;
    try {
        // StrToFloat reports bad text by throwing, which becomes a problem text here.
        v = StrToFloat(text);
    } catch (const Exception&) {
        e.problem = QStringLiteral("输出电压须是数值（小数点用“%1”，不用千位分隔符）")
                        .arg(QLocale::system().decimalPoint());
        return e;
    }
    // The bound is 10 V and inclusive: 10 is accepted, 10.01 is not.
    const double most = 2 * kAnalogTarget;
    if (v <= 0)
        e.problem = QStringLiteral("输出电压须是正数");
    else if (v > most)
        e.problem = QStringLiteral("输出电压不会超过 %1 V（%2 V 输出），请重新测量")
                        .arg(QString::number(most), QString::number(kAnalogTarget));
    else
        e.volts = v;
    return e;
}

} // namespace kv::station
