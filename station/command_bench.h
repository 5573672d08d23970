#pragma once

#include <functional>
#include <optional>

#include "commands/commands.h"
#include "link/serial_link.h"
#include "station/bench.h"

namespace kv::station {

// The station's bench on the tool's own operations, over a link that the station holds
// for the run (its own link object, used only by the thread that runs the sequence).
// A stop is heard between transactions: the link's next request is refused before a byte
// goes out, so the command ends as it ends at a failed transaction.
class CommandBench : public Bench {
public:
    // `factory` makes the devices of `port` (COMn); the bench puts its gate around them.
    CommandBench(SerialLink& link, int port, DeviceFactory factory);
    ~CommandBench() override;
    CommandBench(const CommandBench&) = delete;
    CommandBench& operator=(const CommandBench&) = delete;

    // The port the console has open, for a plan that takes it instead of searching: the
    // line setting and the station address; empty when the console has none open.
    struct OpenPort {
        LineAttempt line;
        uint8_t station;
    };
    void setOpenPort(std::function<std::optional<OpenPort>()> provider) { openPort_ = std::move(provider); }
    void setPort(int port) { port_ = port; }
    // The station address the unit must have (a position's, as set); none takes whichever the
    // search finds.
    void setExpectedStation(std::optional<uint8_t> station) { expected_ = station; }
    uint8_t stationAddress() const { return station_; }

    ConnectResult connect(bool search, const StopToken& stop) override;
    ConfigResult readConfiguration(const StopToken& stop) override;
    ReadingResult readMeasurement(double ratedVoltage, double ratedCurrent, const StopToken& stop) override;
    StepResult clearGains(const StopToken& stop) override;
    StepResult calibrateVipc(const StopToken& stop) override;
    StepResult calibrateReactive(const StopToken& stop) override;
    StepResult clearCompensation(const StopToken& stop) override;
    StepResult compensatePhase(double referencePower, double ratedVoltage, double ratedCurrent,
                               const StopToken& stop) override;
    StepResult setAnalogCode(int channel, int code, const StopToken& stop) override;
    StepResult correctAnalogCode(int channel, int code, double measuredVoltage, const StopToken& stop) override;
    void setLimits(const AdjustmentLimits& limits) override { limits_ = limits; }
    void finish() override;
    void setWriteListener(std::function<void(const Written&)> listener) override { writeListener_ = std::move(listener); }

private:
    StepResult gains(GainKind kind, const StopToken& stop);

    SerialLink& link_;
    int port_;
    DeviceFactory factory_;
    const StopToken* stop_ = nullptr; // the call's token, which the gate looks at
    uint8_t station_ = 1;
    std::optional<uint8_t> expected_;
    std::optional<AdjustmentLimits> limits_; // none: the commands as they are
    std::function<std::optional<OpenPort>()> openPort_;
    std::function<void(const Written&)> writeListener_;
    int observer_ = 0;
};

// "9600bps 无校验 1位"
QString LineSettingText(const LineAttempt& line);
// The measurement words scaled as the readout's real display scales them.
Reading ScaleMeasurements(const RegisterBlock& words, float ratedVoltage, float ratedCurrent);

} // namespace kv::station
