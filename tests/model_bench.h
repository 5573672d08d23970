#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/transducer_model.h"

namespace kv::test {

// The transducer model on a bench: the reference source and a voltmeter in the operator's
// hands, and the register requests the tool's calibration commands send, as frames, with the
// tool's own arithmetic (calibration_math.h).
class ModelBench {
public:
    explicit ModelBench(sim::TransducerModel& model) : m(model) {}

    std::optional<std::vector<uint16_t>> readRegisters(uint16_t first, uint16_t count);
    std::optional<std::vector<uint16_t>> readRaw(uint16_t first, uint16_t count);
    bool writeParameter(uint16_t reg, uint16_t value);

    // The source on all phases at the rated values, and waiting for the readings to settle.
    void source(double powerFactor, double voltage = 1.0, double current = 1.0);
    void wait(double seconds);

    // The described commands, in the order of the factory sequence.
    bool clearGains();                  // "初始标定"
    bool calibrateVipc();               // "VIPC标定"
    bool calibrateReactive();           // "Q标定"
    bool clearCompensation();           // "清除补偿"
    bool compensatePhase(double referencePower); // "相位补偿", with LE_RealPower
    bool calibrateOutput(int channel, uint16_t code); // "校准", the voltmeter's reading typed in
    // The whole sequence with the source set as each step asks.
    bool calibrate();

    float ratedVoltage = 220.0f;
    float ratedCurrent = 10.0f;
    double settleWait = 10.0; // seconds the operator waits after changing the source
    sim::TransducerModel& m;

private:
    bool gains(uint16_t first, const std::vector<int>& channels);
};

} // namespace kv::test
