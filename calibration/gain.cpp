// Gain calibration: fifteen gains from eight averaged raw samples.

#include <array>
#include <vector>

#include "calibration/calibration_math.h"
#include "console/main.h"
#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv {

void TMainForm::BitBtn_InitBDClick()
{
    if (PortGuard())
        ClearGains();
}

void TMainForm::BitBtn_BDClick()
{
    if (PortGuard())
        CalibrateVipc();
}

void TMainForm::BitBtn1Click()
{
    if (PortGuard())
        CalibrateReactive();
}

// Zeroes Param::Gain up to Param::Gain + 14 and stops at the first failed write, so the gains
// before the reported one are already 0.
void TMainForm::ClearGains()
{
    for (int n = 1; n <= 15; ++n) {
        if (!WriteParameter(DeviceAddress, static_cast<uint16_t>(Param::Gain - 1 + n), 0)) {
            AppendLog(QStringLiteral("写第%1个标定数据清零失败").arg(n));
            return;
        }
    }
    AppendLog(QStringLiteral("标定初始化完成"));
}

void TMainForm::CalibrateVipc()
{
    runGainCalibration(false);
}

void TMainForm::CalibrateReactive()
{
    runGainCalibration(true);
}

// Works in three stages: eight reads, then the averages and gains, then the writes. The writes
// come last so that a failed read, a zero average or an oversized gain leaves the registers as
// they were.
void TMainForm::runGainCalibration(bool reactive)
{
    const uint16_t first = reactive ? Raw::FirstReactive : Raw::First;
    const uint8_t count = reactive ? Raw::ReactiveCount : Raw::Count;
    // The raw channels that take part, in entry order.
    std::vector<int> channels;
    // Reactive channels inside the full block are left out here but not out of the read, so a
    // channel's place in the reply is still its number minus first.
    for (int c = first; c < first + count; ++c)
        if (reactive || c < Raw::FirstReactive || c >= Raw::FirstReactive + Raw::ReactiveCount)
            channels.push_back(c);

    // 32 bits are needed: eight samples of 65535 add up to 524280.
    std::vector<int32_t> sums(channels.size(), 0);
    for (int r = 1; r <= 8; ++r) {
        RegisterBlock raw{};
        int words = 0;
        // A short reply is a failed read: nothing may be computed from missing samples.
        if (!ReadRawRegisters(DeviceAddress, first, count, raw, words) || words < count) {
            AppendLog(QStringLiteral("第%1次读原始数据失败").arg(r));
            return;
        }
        QString line = QStringLiteral("第%1次读原始数据:").arg(r);
        for (size_t k = 0; k < channels.size(); ++k) {
            const uint16_t value = raw[channels[k] - first];
            sums[k] += value;
            line += QString::number(value) + QStringLiteral("   ");
        }
        AppendLog(line);
    }
    AppendLog(QString());

    std::vector<uint16_t> averages;
    QString line = QStringLiteral("平均数据为：");
    for (int32_t sum : sums) {
        averages.push_back(static_cast<uint16_t>(sum / 8));
        line += QString::number(averages.back()) + QStringLiteral("    ");
    }
    AppendLog(line);
    AppendLog(QString());

    std::vector<uint32_t> gains;
    line = QStringLiteral("标定数据为：");
    bool allFit = true;
    // The lowest average that passes is 10001: 655360000 / 10001 gives 65529, while 10000 gives
    // 65536, one too many. An average of 0 raises in GainQuotient and ends the run before any
    // write.
    for (uint16_t average : averages) {
        gains.push_back(GainQuotient(average));
        allFit = allFit && GainFits(gains.back());
        line += QString::number(gains.back()) + QStringLiteral("    ");
    }
    AppendLog(line);
    // A gain of 65536 or more would go out cut to 16 bits: a wrong gain in the transducer.
    if (!allFit) {
        AppendLog(QStringLiteral("标定数据超出范围"));
        return;
    }

    // The register offset is the raw channel number, while the message counts the gains of this
    // run from 1, so the two part ways once a channel is skipped.
    for (size_t k = 0; k < gains.size(); ++k) {
        if (!WriteParameter(DeviceAddress, static_cast<uint16_t>(Param::Gain + channels[k]),
                            static_cast<uint16_t>(gains[k]))) {
            AppendLog(QStringLiteral("写第%1个标定数据失败").arg(k + 1));
            return;
        }
    }
    AppendLog(reactive ? QStringLiteral("无功标定完成，请将功率因数置成0.5后清除补偿")
                       : QStringLiteral("VIPC标定完成，请将功率因数设置为1.0进行无功标定"));
}

} // namespace kv
