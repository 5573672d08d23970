#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

namespace kv::station {

// Set by the operator's "停止"; a bench looks at it between transactions, never inside one.
class StopToken {
public:
    void request() { flag_.store(true); }
    void reset() { flag_.store(false); }
    bool requested() const { return flag_.load(); }

private:
    std::atomic<bool> flag_{false};
};

// One register the step wrote, as the transducer took it.
struct Written {
    QString name;  // "Gain", "Phase_Comp", "Out0_Code", ...
    int reg = 0;   // parameter register
    int value = 0; // the 16-bit word sent
};

// Whose a failure is. The unit's: it cannot be brought within what it must meet (a value
// beyond its adjustment range, a reading it cannot give): it fails. Otherwise an error of the
// bench (the link, an instrument, the source check given up, the records folder), which says
// nothing of the unit.
enum class Fault { Error, Unit };

// What a device command did: its lines, what it wrote, and where it stopped and why.
struct StepResult {
    bool ok = false;
    bool stopped = false; // ended by the stop between two transactions
    QString failure;      // the command's own failure text
    Fault fault = Fault::Error; // with a failure
    QString reason;       // why the station refused a reply the described link takes, if it did
    QStringList lines;    // the command's own report lines
    QList<Written> written;
};

// One measurement block scaled to engineering units by the rated values.
struct Reading {
    std::array<double, 3> voltage{};     // phases A, B, C, V
    std::array<double, 3> current{};     // A
    std::array<double, 3> active{};      // W
    std::array<double, 3> reactive{};    // var
    std::array<double, 3> apparent{};    // VA
    std::array<double, 3> powerFactor{};
    std::array<double, 3> lineVoltage{}; // AB, BC, CA, V
    double totalActive = 0;
    double totalReactive = 0;
    double totalApparent = 0;
    double totalPowerFactor = 0;
};

struct ReadingResult {
    bool ok = false;
    bool stopped = false;
    QString failure;
    Fault fault = Fault::Error;
    QString reason;
    Reading reading;
};

struct ConnectResult {
    bool ok = false;
    bool stopped = false;
    QString failure;
    Fault fault = Fault::Error;
    QString reason;
    QString lineSetting; // "9600bps 无校验 1位"
    int station = 0;
};

// The configuration as read back: register name and value, in the order read.
struct ConfigResult {
    bool ok = false;
    bool stopped = false;
    QString failure;
    Fault fault = Fault::Error;
    QString reason;
    QList<std::pair<QString, int>> values;
};

// How far an adjustment may take a unit: beyond it the unit is faulty, and nothing more is
// written into it.
struct AdjustmentLimits {
    double gainPercent = 10;    // each gain within this of the factory gain 32768
    double compensationDeg = 2; // each phase compensation within this either way
    double codePercent = 10;    // each corrected analog code within this of the code written first
    bool operator==(const AdjustmentLimits&) const = default;
};

// The transducer's side of the bench: the device commands the station runs, unchanged.
// Calls block until the command ends; each checks the stop token between its transactions.
class Bench {
public:
    virtual ~Bench() = default;
    // search: the connection search on the chosen port; otherwise the port already open.
    virtual ConnectResult connect(bool search, const StopToken& stop) = 0;
    virtual ConfigResult readConfiguration(const StopToken& stop) = 0;
    virtual ReadingResult readMeasurement(double ratedVoltage, double ratedCurrent,
                                          const StopToken& stop) = 0;
    virtual StepResult clearGains(const StopToken& stop) = 0;
    virtual StepResult calibrateVipc(const StopToken& stop) = 0;
    virtual StepResult calibrateReactive(const StopToken& stop) = 0;
    virtual StepResult clearCompensation(const StopToken& stop) = 0;
    // referencePower in W per phase, as typed into "源功率值："
    virtual StepResult compensatePhase(double referencePower, double ratedVoltage,
                                       double ratedCurrent, const StopToken& stop) = 0;
    // channel 1 or 2: the code written before the voltmeter is read
    virtual StepResult setAnalogCode(int channel, int code, const StopToken& stop) = 0;
    // the code corrected from the measured voltage and written; its value is in written
    virtual StepResult correctAnalogCode(int channel, int code, double measuredVoltage,
                                         const StopToken& stop) = 0;
    // The run's limits: a gain, compensation or corrected code computed beyond them is not
    // written, and the command fails as the unit's fault ("超出调整范围：…").
    virtual void setLimits(const AdjustmentLimits& limits) { (void)limits; }
    // The run is over, stopped or not: whatever the bench holds for it is let go.
    virtual void finish() {}
    // Hears every register write as it goes to the transducer, on the thread that runs the
    // commands; empty stops it.
    virtual void setWriteListener(std::function<void(const Written&)> listener) { (void)listener; }
};

// What the reference source is to deliver: fractions of the rated values, lagging.
struct SourceSetting {
    double voltage = 1.0;
    double current = 1.0;
    double powerFactor = 1.0;
    bool operator==(const SourceSetting&) const = default;
};

// Failed: an instrument that answers for the operator failed; Operator::failure() says why.
enum class Answer { Continue, Stop, Failed };

// What a reference meter reads on each phase: V, A, W, var.
struct MeterReading {
    std::array<double, 3> voltage{};
    std::array<double, 3> current{};
    std::array<double, 3> active{};
    std::array<double, 3> reactive{};
};

// An instrument of the bench as it identified itself to the run.
struct InstrumentIdentity {
    QString role;       // "标准源", "电压表", ...
    QString connection; // "127.0.0.1:5025", "/dev/ttyUSB1"
    QString identity;   // its answer to the identification query
    bool operator==(const InstrumentIdentity&) const = default;
};

// The operator's side of the bench: the reference source, the reset and the voltmeter.
// In the window these are prompts, or the bench's instruments; in tests the test plays them.
class Operator {
public:
    virtual ~Operator() = default;
    // The source must deliver `setting` (prompt says so in words) before the step runs.
    virtual Answer setSource(const SourceSetting& setting, const QString& prompt) = 0;
    // The transducer must be reset (its supply switched off and on).
    virtual Answer resetUnit(const QString& prompt) = 0;
    // The voltmeter's reading on the analog output; empty when the operator stopped, or
    // when an instrument failed (failure() then says why).
    virtual std::optional<double> readVoltmeter(int channel, const QString& prompt) = 0;
    // The readings did not settle within the plan's limit: wait on, or stop.
    virtual Answer notStable(const QString& message) = 0;
    // Why the last answer was Failed, with the instrument and its own words.
    virtual QString failure() const { return {}; }
    // A reference meter beside the unit: a verification then takes its readings as expected.
    virtual bool hasReferenceMeter() const { return false; }
    virtual Answer readReferenceMeter(MeterReading& into)
    {
        (void)into;
        return Answer::Failed;
    }
};

} // namespace kv::station
