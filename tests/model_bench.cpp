#include "tests/model_bench.h"

#include <QByteArray>
#include <QThread>

#include <cmath>
#include <cstdio>

#include "commands/calibration_math.h"
#include "device/register_map.h"
#include "tests/sim_bench.h"

namespace kv::test {

std::optional<std::vector<uint16_t>> Bench::block(uint8_t fn, uint16_t first, uint16_t count)
{
    const auto reply = exchange(BuildFrame(station, fn, first, count), 5u + 2u * count);
    RegisterBlock words{};
    if (!reply || reply->size() < 5 || (*reply)[1] != fn || ParseWords(reply->data(), reply->size(), words) != count)
        return std::nullopt;
    return std::vector<uint16_t>(words.begin(), words.begin() + count);
}

std::optional<std::vector<uint16_t>> Bench::readRegisters(uint16_t first, uint16_t count)
{
    return block(FnReadRegisters, first, count);
}

std::optional<std::vector<uint16_t>> Bench::readRaw(uint16_t first, uint16_t count)
{
    return block(FnReadRaw, first, count);
}

bool Bench::writeParameter(uint16_t reg, uint16_t value)
{
    const auto reply = exchange(BuildFrame(station, FnWriteParameter, reg, value), 8);
    return reply && reply->size() == 8 && (*reply)[1] == FnWriteParameter;
}

bool Bench::clearGains()
{
    for (uint16_t r = Param::Gain; r < Param::Gain + 15; ++r)
        if (!writeParameter(r, 0))
            return false;
    return true;
}

// Eight reads, averages, 655360000 / average, written to the channels' gain registers.
bool Bench::gains(uint16_t first, const std::vector<int>& channels)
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

bool Bench::calibrateVipc()
{
    return gains(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14});
}

bool Bench::calibrateReactive()
{
    return gains(9, {9, 10, 11});
}

bool Bench::clearCompensation()
{
    for (int k = 0; k < 3; ++k)
        if (!writeParameter(Param::Phase_Comp + k, 0))
            return false;
    return true;
}

bool Bench::compensatePhase(double referencePower)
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

bool Bench::calibrateOutput(int channel, uint16_t code)
{
    const uint16_t reg = channel == 1 ? Param::Out0_Code : Param::Out1_Code;
    if (!writeParameter(reg, code))
        return false;
    const double corrected = CorrectedAnalogCode(code, static_cast<float>(voltmeter(channel)));
    return writeParameter(reg, static_cast<uint16_t>(static_cast<long long>(corrected) & 0xFFFF));
}

bool Bench::calibrate()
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
    reset(); // "请复位后进行相位补偿"
    wait(settleWait);
    if (!compensatePhase(0.5 * ratedVoltage * ratedCurrent))
        return false;
    wait(settleWait);
    return calibrateOutput(1, 3000) && calibrateOutput(2, 3000);
}

std::vector<std::string> ReadsOff(Bench& bench, double powerFactor, int tolerance)
{
    bench.source(powerFactor);
    bench.wait(bench.settleWait);
    const auto w = bench.readRegisters(0, 29);
    if (!w)
        return {"no reply to the readout"};
    const double sine = std::sqrt(1.0 - powerFactor * powerFactor);
    struct Quantity {
        const char* name;
        int reg;
        double want;
        bool isSigned;
    };
    const Quantity quantities[] = {
        {"voltage", 8, 10000, false},
        {"current", 14, 10000, false},
        {"active power", 17, 10000 * powerFactor, true},
        {"reactive power", 20, 10000 * sine, true},
        {"power factor", 23, 10000 * powerFactor, true},
        {"apparent power", 26, 10000, false},
    };
    std::vector<std::string> off;
    for (const Quantity& q : quantities)
        for (int k = 0; k < 3; ++k) {
            const uint16_t word = (*w)[q.reg + k];
            const double got = q.isSigned ? static_cast<int16_t>(word) : word;
            if (std::abs(got - q.want) > tolerance)
                off.push_back(std::string("phase ") + char('A' + k) + " " + q.name + ": " + std::to_string(int(got))
                              + ", want " + std::to_string(int(std::lround(q.want))));
        }
    return off;
}

void ModelBench::source(double powerFactor, double voltage, double current)
{
    m.setSource(-1, {voltage, current, std::acos(powerFactor) * 180.0 / M_PI});
}

void ModelBench::wait(double seconds)
{
    m.advance(std::chrono::duration_cast<sim::TransducerModel::Duration>(std::chrono::duration<double>(seconds)));
}

double ModelBench::voltmeter(int channel)
{
    return std::round(m.outputVoltage(channel) * 1000.0) / 1000.0;
}

std::optional<std::vector<uint8_t>> ModelBench::exchange(const Frame& request, size_t)
{
    const auto reply = m.handleFrame({m.lineSettings(), true}, request.data());
    if (!reply)
        return std::nullopt;
    return reply->bytes;
}

void WireBench::source(double powerFactor, double voltage, double current)
{
    char line[128];
    std::snprintf(line, sizeof line, "source all voltage %.6f current %.6f pf %.6f", voltage, current, powerFactor);
    lastAnswer = control_.ask(line);
}

void WireBench::wait(double seconds)
{
    QThread::usleep(static_cast<unsigned long>(seconds * 1e6));
}

void WireBench::reset()
{
    lastAnswer = control_.ask("reset");
}

double WireBench::voltmeter(int channel)
{
    lastAnswer = control_.ask("voltmeter " + std::to_string(channel));
    return std::atof(lastAnswer.c_str());
}

std::optional<std::vector<uint8_t>> WireBench::exchange(const Frame& request, size_t replySize)
{
    if (!wire_.send(QByteArray(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size()))))
        return std::nullopt;
    const QByteArray got = wire_.receive(static_cast<int>(replySize), 1000);
    if (got.isEmpty())
        return std::nullopt;
    return std::vector<uint8_t>(got.begin(), got.end());
}

} // namespace kv::test
