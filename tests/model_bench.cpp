#include "tests/model_bench.h"

#include <cmath>

#include "calibration/calibration_math.h"
#include "device/register_map.h"
#include "link/serial_link.h"

namespace kv::test {

namespace {

std::optional<std::vector<uint16_t>> block(sim::TransducerModel& m, uint8_t fn, uint16_t first, uint16_t count)
{
    const Frame f = BuildFrame(m.station(), fn, first, count);
    const auto reply = m.handleFrame({m.lineSettings(), true}, f.data());
    RegisterBlock words{};
    if (!reply || reply->bytes.size() < 5 || reply->bytes[1] != fn
        || ParseWords(reply->bytes.data(), reply->bytes.size(), words) != count)
        return std::nullopt;
    return std::vector<uint16_t>(words.begin(), words.begin() + count);
}

} // namespace

std::optional<std::vector<uint16_t>> ModelBench::readRegisters(uint16_t first, uint16_t count)
{
    return block(m, FnReadRegisters, first, count);
}

std::optional<std::vector<uint16_t>> ModelBench::readRaw(uint16_t first, uint16_t count)
{
    return block(m, FnReadRaw, first, count);
}

bool ModelBench::writeParameter(uint16_t reg, uint16_t value)
{
    const Frame f = BuildFrame(m.station(), FnWriteParameter, reg, value);
    const auto reply = m.handleFrame({m.lineSettings(), true}, f.data());
    return reply && reply->bytes.size() == 8 && reply->bytes[1] == FnWriteParameter;
}

void ModelBench::source(double powerFactor, double voltage, double current)
{
    m.setSource(-1, {voltage, current, std::acos(powerFactor) * 180.0 / M_PI});
}

void ModelBench::wait(double seconds)
{
    m.advance(std::chrono::duration_cast<sim::TransducerModel::Duration>(std::chrono::duration<double>(seconds)));
}

bool ModelBench::clearGains()
{
    for (uint16_t r = Param::Gain; r < Param::Gain + 15; ++r)
        if (!writeParameter(r, 0))
            return false;
    return true;
}

// Eight reads, averages, 655360000 / average, written to the channels' gain registers.
bool ModelBench::gains(uint16_t first, const std::vector<int>& channels)
{
    std::vector<int32_t> sums(channels.size(), 0);
    const uint16_t count = first == 0 ? 15 : 3;
    for (int r = 0; r < 8; ++r) {
        const auto raw = readRaw(first, count);
        if (!raw)
            return false;
        for (size_t e = 0; e < channels.size(); ++e)
            sums[e] += (*raw)[channels[e] - first];
    }
    for (size_t e = 0; e < channels.size(); ++e) {
        const auto average = static_cast<uint16_t>(sums[e] / 8);
        if (average == 0 || !writeParameter(Param::Gain + channels[e], static_cast<uint16_t>(GainQuotient(average))))
            return false;
    }
    return true;
}

bool ModelBench::calibrateVipc()
{
    return gains(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14});
}

bool ModelBench::calibrateReactive()
{
    return gains(9, {9, 10, 11});
}

bool ModelBench::clearCompensation()
{
    for (int k = 0; k < 3; ++k)
        if (!writeParameter(Param::Phase_Comp + k, 0))
            return false;
    return true;
}

bool ModelBench::compensatePhase(double referencePower)
{
    const auto p = readRegisters(17, 3);
    if (!p)
        return false;
    for (int k = 0; k < 3; ++k) {
        const long long v = PhaseCompensationCount((*p)[k], referencePower, ratedVoltage, ratedCurrent);
        if (!writeParameter(Param::Phase_Comp + k, static_cast<uint16_t>(v & 0xFF)))
            return false;
    }
    return true;
}

bool ModelBench::calibrateOutput(int channel, uint16_t code)
{
    const uint16_t reg = channel == 1 ? Param::Out0_Code : Param::Out1_Code;
    if (!writeParameter(reg, code))
        return false;
    // The operator reads the meter to the millivolt and types that in.
    const double shown = std::round(m.outputVoltage(channel) * 1000.0) / 1000.0;
    const double corrected = CorrectedAnalogCode(code, static_cast<float>(shown));
    return writeParameter(reg, static_cast<uint16_t>(static_cast<long long>(corrected) & 0xFFFF));
}

bool ModelBench::calibrate()
{
    source(1.0);
    wait(settleWait);
    if (!clearGains() || !calibrateVipc())
        return false;
    source(1.0); // "请将功率因数设置为1.0进行无功标定"
    wait(settleWait);
    if (!calibrateReactive())
        return false;
    source(0.5); // "请将功率因数置成0.5后清除补偿"
    wait(settleWait);
    if (!clearCompensation())
        return false;
    m.reset(); // "请复位后进行相位补偿"
    wait(settleWait);
    if (!compensatePhase(0.5 * ratedVoltage * ratedCurrent))
        return false;
    wait(settleWait);
    return calibrateOutput(1, 3000) && calibrateOutput(2, 3000);
}

} // namespace kv::test
