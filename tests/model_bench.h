#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "link/serial_link.h"
#include "sim/model_port.h"
#include "sim/transducer_model.h"
#include "tests/fixtures.h"

namespace kv::test {

class ControlClient;

// The model's registers straight off its frame handler, at the model's own time: for the
// tests of the model itself, where a link's reads and time-outs would move its clock.
class ModelProbe {
public:
    explicit ModelProbe(sim::TransducerModel& model) : m(model) {}
    std::optional<std::vector<uint16_t>> readRegisters(uint16_t first, uint16_t count);
    std::optional<std::vector<uint16_t>> readRaw(uint16_t first, uint16_t count);
    // The source on all phases, of the rated values.
    void source(double powerFactor, double voltage = 1.0, double current = 1.0);
    void wait(double seconds);
    sim::TransducerModel& m;

private:
    std::optional<std::vector<uint16_t>> block(uint8_t fn, uint16_t first, uint16_t count);
};

// A transducer on a bench, calibrated by the tool's own operations over its link: the
// technician sets the reference source, resets the unit and reads the voltmeter with the
// bench's control commands, waits, and types the voltmeter's reading into the prompt.
class Bench {
public:
    virtual ~Bench() = default;
    virtual SerialLink& link() = 0;
    // One control-channel line and its answer line.
    virtual std::string control(const std::string& line) = 0;
    virtual void wait(double seconds) = 0;

    // The source on all phases, of the rated values.
    void source(double powerFactor, double voltage = 1.0, double current = 1.0);
    void reset();
    // What the voltmeter on analog output 1 or 2 shows, as the bench meter shows it.
    std::string voltmeterText(int output);
    double voltmeter(int output);

    // Through the tool's link: empty on a failed or short read.
    std::optional<std::vector<uint16_t>> readRegisters(uint16_t first, uint8_t count);
    std::optional<std::vector<uint16_t>> readRaw(uint16_t first, uint8_t count);
    std::optional<RegisterBlock> readout(); // the readout's 29 words

    // The described commands, in the order of the factory sequence; each keeps its result.
    Outcome clearGains();                       // "初始标定"
    Outcome calibrateVipc();                    // "VIPC标定"
    Outcome calibrateReactive();                // "Q标定"
    Outcome clearCompensation();                // "清除补偿"
    Outcome compensatePhase();                  // "相位补偿", referencePower typed into "源功率值："
    bool calibrateOutput(int output, int code); // "校准", the voltmeter's reading typed into "输出电压："
    // The whole sequence with the source set as each step asks; empty when every step went
    // through, else the step that stopped and how.
    std::string calibrate();

    float ratedVoltage = 220.0f;
    float ratedCurrent = 10.0f;
    double referencePower = 1100; // 0.5 x 220 V x 10 A, power factor 0.5
    double settleWait = 10.0;     // seconds the operator waits after changing the source
    uint8_t station = 1;

    GainResult vipc, reactive;
    PhaseCompensationResult phase;
    std::array<AnalogResult, 2> outputs;
    std::array<std::string, 2> typed; // the output voltages as typed, per output
};

// With the source on all phases at the rated values and `powerFactor`, after the operator's
// wait: every per-phase word of the readout that reads more than `tolerance` counts from a
// true unit's, one line each ("phase B active power: 5012, want 5000"); empty when the unit
// reads true.
std::vector<std::string> ReadsOff(Bench& bench, double powerFactor, int tolerance);

// The model behind the in-process line, on the line's fake clock: the link's waits and
// time-outs and the operator's waits all move the model's time.
class ModelBench : public Bench {
public:
    ModelBench();
    ModelBench(const ModelBench&) = delete;
    ModelBench& operator=(const ModelBench&) = delete;
    SerialLink& link() override { return link_; }
    std::string control(const std::string& line) override;
    void wait(double seconds) override;

private:
    std::shared_ptr<sim::InProcessLine> line_;
    sim::FakeClock clock_;
    SerialLink link_;

public:
    sim::TransducerModel& m;
    bool opened = false;
};

// kv3370-sim in real time: the tool's link on its pseudo-terminal (as COM1), the source and
// the voltmeter through its control channel.
class WireBench : public Bench {
public:
    WireBench(const QString& ptyLink, ControlClient& control, bool quick);
    SerialLink& link() override { return link_; }
    std::string control(const std::string& line) override;
    void wait(double seconds) override;
    bool opened = false;

private:
    EnvVar com1_{"KV3370_COM1"};
    SerialLink link_;
    ControlClient& control_;
};

} // namespace kv::test
