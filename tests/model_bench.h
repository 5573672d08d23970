#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/serial_link.h"
#include "sim/transducer_model.h"

namespace kv::test {

class ControlClient;
class PtyWire;

// A transducer on a bench: the reference source and a voltmeter in the operator's hands, and
// the register requests the tool's calibration commands send, as frames, with the tool's own
// arithmetic (calibration_math.h). Where the transducer is, is the subclass's.
class Bench {
public:
    virtual ~Bench() = default;

    std::optional<std::vector<uint16_t>> readRegisters(uint16_t first, uint16_t count);
    std::optional<std::vector<uint16_t>> readRaw(uint16_t first, uint16_t count);
    bool writeParameter(uint16_t reg, uint16_t value);

    // The source on all phases, of the rated values.
    virtual void source(double powerFactor, double voltage = 1.0, double current = 1.0) = 0;
    virtual void wait(double seconds) = 0;
    virtual void reset() = 0;
    // What the voltmeter on analog output 1 or 2 shows, to the millivolt.
    virtual double voltmeter(int channel) = 0;

    // The described commands, in the order of the factory sequence.
    bool clearGains();                                // "初始标定"
    bool calibrateVipc();                             // "VIPC标定"
    bool calibrateReactive();                         // "Q标定"
    bool clearCompensation();                         // "清除补偿"
    bool compensatePhase(double referencePower);      // "相位补偿", with LE_RealPower
    bool calibrateOutput(int channel, uint16_t code); // "校准", the voltmeter's reading typed in
    // The whole sequence with the source set as each step asks.
    bool calibrate();

    float ratedVoltage = 220.0f;
    float ratedCurrent = 10.0f;
    double settleWait = 10.0; // seconds the operator waits after changing the source
    uint8_t station = 1;

protected:
    // The reply to one request, `replySize` bytes when whole.
    virtual std::optional<std::vector<uint8_t>> exchange(const Frame& request, size_t replySize) = 0;

private:
    std::optional<std::vector<uint16_t>> block(uint8_t fn, uint16_t first, uint16_t count);
    bool gains(uint16_t first, const std::vector<int>& channels);
};

// With the source on all phases at the rated values and `powerFactor`, after the operator's
// wait: every per-phase word that reads more than `tolerance` counts from a true unit's, one
// line each ("phase B active power: 5012, want 5000"); empty when the unit reads true.
std::vector<std::string> ReadsOff(Bench& bench, double powerFactor, int tolerance);

// The model in the process, on its own clock.
class ModelBench : public Bench {
public:
    explicit ModelBench(sim::TransducerModel& model) : m(model) {}
    void source(double powerFactor, double voltage = 1.0, double current = 1.0) override;
    void wait(double seconds) override;
    void reset() override { m.reset(); }
    double voltmeter(int channel) override;
    sim::TransducerModel& m;

protected:
    std::optional<std::vector<uint8_t>> exchange(const Frame& request, size_t replySize) override;
};

// kv3370-sim over its pseudo-terminal and its control channel, in real time.
class WireBench : public Bench {
public:
    WireBench(PtyWire& wire, ControlClient& control) : wire_(wire), control_(control) {}
    void source(double powerFactor, double voltage = 1.0, double current = 1.0) override;
    void wait(double seconds) override;
    void reset() override;
    double voltmeter(int channel) override;
    std::string lastAnswer; // of the control channel

protected:
    std::optional<std::vector<uint8_t>> exchange(const Frame& request, size_t replySize) override;

private:
    PtyWire& wire_;
    ControlClient& control_;
};

} // namespace kv::test
