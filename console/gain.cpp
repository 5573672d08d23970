// Gain calibration: fifteen gains from eight averaged raw samples.

#include "commands/commands.h"
#include "console/main.h"

namespace kv {

void TMainForm::BitBtn_ClearGainsClick()
{
    if (PortGuard())
        ClearGains();
}

void TMainForm::BitBtn_CalibrateVipcClick()
{
    if (PortGuard())
        CalibrateVipc();
}

void TMainForm::BitBtn_CalibrateReactiveClick()
{
    if (PortGuard())
        CalibrateReactive();
}

void TMainForm::ClearGains()
{
    const ClearGainsResult r = ClearGainFactors(Link(), DeviceAddress);
    AppendLog(r.outcome.ok() ? QStringLiteral("标定初始化完成")
                             : QStringLiteral("写第%1个标定数据清零失败").arg(r.outcome.step));
}

void TMainForm::CalibrateVipc()
{
    runGainCalibration(false);
}

void TMainForm::CalibrateReactive()
{
    runGainCalibration(true);
}

void TMainForm::runGainCalibration(bool reactive)
{
    GainHooks hooks;
    hooks.sample = [this](int n, const std::vector<uint16_t>& values) {
        QString line = QStringLiteral("第%1次读原始数据:").arg(n);
        for (uint16_t v : values)
            line += QString::number(v) + QStringLiteral("   ");
        AppendLog(line);
    };
    const GainResult r = CalibrateGains(Link(), DeviceAddress, reactive ? GainKind::Reactive : GainKind::Vipc, hooks);
    if (!r.sampled()) {
        AppendLog(QStringLiteral("第%1次读原始数据失败").arg(r.outcome.step));
        return;
    }
    AppendLog(QString());
    QString line = QStringLiteral("平均数据为：");
    for (uint16_t average : r.averages)
        line += QString::number(average) + QStringLiteral("    ");
    AppendLog(line);
    AppendLog(QString());
    if (r.outcome.error)
        throw *r.outcome.error;

    line = QStringLiteral("标定数据为：");
    for (uint32_t gain : r.gains)
        line += QString::number(gain) + QStringLiteral("    ");
    AppendLog(line);
    if (r.outcome.stop == Stop::OutOfRange) {
        AppendLog(QStringLiteral("标定数据超出范围"));
        return;
    }
    if (!r.outcome.ok()) {
        AppendLog(QStringLiteral("写第%1个标定数据失败").arg(r.outcome.step));
        return;
    }
    AppendLog(reactive ? QStringLiteral("无功标定完成，请将功率因数置成0.5后清除补偿")
                       : QStringLiteral("VIPC标定完成，请将功率因数设置为1.0进行无功标定"));
}

} // namespace kv
