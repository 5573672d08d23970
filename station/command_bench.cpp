#include "station/command_bench.h"

#include "commands/calibration_math.h"

#include "commands/command_texts.h"
#include "device/register_map.h"
#include "formlib/conversions.h"
#include "link/wire_observer.h"
#include "station/limits.h"

namespace kv::station {

namespace {

// Passes everything through, but starts no request and opens no port once the stop is
// asked for: the transaction under way has its reply read in full, the next never begins.
class GatedDevice final : public SerialDevice {
public:
    GatedDevice(std::unique_ptr<SerialDevice> inner, const StopToken* const& stop)
        : inner_(std::move(inner)), stop_(stop)
    {
    }
    bool open(const std::string& name) override { return !stopped() && inner_->open(name); }
    void close() override { inner_->close(); }
    bool applySettings(const LineSettings& s) override { return inner_->applySettings(s); }
    void purgeAll() override { inner_->purgeAll(); }
    void purgeInput() override { inner_->purgeInput(); }
    bool startWrite(const uint8_t* data, size_t size) override
    {
        return !stopped() && inner_->startWrite(data, size);
    }
    bool finishWrite(int timeoutMs) override { return inner_->finishWrite(timeoutMs); }
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override
    {
        return inner_->read(buffer, size, timeoutMs, received);
    }
    bool gone() const override { return inner_->gone(); }
    OpenError openError() const override { return inner_->openError(); }
    std::string systemError() const override
    {
        return stopped() ? std::string("stopped by the operator") : inner_->systemError();
    }
    std::chrono::microseconds firstArrival() const override { return inner_->firstArrival(); }
    std::chrono::microseconds lastArrival() const override { return inner_->lastArrival(); }

private:
    bool stopped() const { return stop_ && stop_->requested(); }
    std::unique_ptr<SerialDevice> inner_;
    const StopToken* const& stop_;
};

// Why the station's link refused the reply of the transaction that ended a command, when it
// was one the described link would have taken; empty otherwise.
QString RefusedReplyText(const LinkResult& last)
{
    if (last.ok)
        return {};
    switch (last.outcome) {
    case LinkOutcome::OtherStation: return QStringLiteral("其他站的应答");
    case LinkOutcome::OtherFunction: return QStringLiteral("其他功能码的应答");
    case LinkOutcome::OtherRequest: return QStringLiteral("应答与请求不符");
    default: return {};
    }
}

// A result that failed because the gate refused its request is a stop, not a failure.
template <typename R>
R& Ended(R& r, const SerialLink& link, const StopToken& stop, const QString& failure)
{
    r.ok = false;
    r.stopped = stop.requested();
    if (!r.stopped) {
        r.failure = failure;
        r.reason = RefusedReplyText(link.LastResult());
    }
    return r;
}

// A value the unit gave or needs that it cannot take is the unit's fault; a failed
// transaction or the arithmetic's error (no signal at all) says nothing of the unit.
Fault FaultOf(Stop stop)
{
    return stop == Stop::OutOfRange || stop == Stop::BadValue || stop == Stop::Refused ? Fault::Unit : Fault::Error;
}

// A computed value the station's limits refused ends the command with the refusal.
CommandText Refusing(CommandText text, const QString& refused)
{
    if (!refused.isEmpty())
        text.lines << refused;
    return text;
}

// The step's lines and failure text are the command's own, as the main window shows them.
StepResult& Told(StepResult& r, const SerialLink& link, const StopToken& stop, const CommandText& text,
                 Fault fault = Fault::Error)
{
    r.lines << text.record();
    if (!text.ok) {
        r.fault = fault;
        return Ended(r, link, stop, text.failure());
    }
    r.ok = true;
    return r;
}

Written Param(const char* name, int reg, int value)
{
    return Written{QString::fromLatin1(name), reg, value & 0xFFFF};
}

// A parameter write named as the commands' results name it.
Written WrittenParameter(int reg, int value)
{
    using namespace kv::Param;
    const char* name = reg >= Gain && reg < Gain + 15       ? "Gain"
                       : reg >= Phase_Comp && reg < Phase_Comp + 3 ? "Phase_Comp"
                       : reg == Out0_Code                    ? "Out0_Code"
                       : reg == Out1_Code                    ? "Out1_Code"
                                                             : "Param";
    return Param(name, reg, value);
}

} // namespace

QString LineSettingText(const LineAttempt& line)
{
    return QStringLiteral("%1 %2 %3")
        .arg(BaudItems().value(line.baudIndex - 1), ParityItems().value(line.parityCode - 1),
             StopBitItems().value(line.stopBitCode - 1));
}

Reading ScaleMeasurements(const RegisterBlock& words, float un, float in)
{
    Reading r;
    for (const MeasurementRow& row : MeasurementTable()) {
        if (row.base == RatedBase::None)
            continue;
        const double v = ScaledValue(row, words[row.reg], un, in);
        using namespace Measurement;
        // A register of the three that hold one quantity for phases A, B, C.
        auto phase = [&](uint16_t first, std::array<double, 3>& into) {
            if (row.reg >= first && row.reg < first + PhaseCount)
                into[row.reg - first] = v;
        };
        if (row.reg == TotalActivePower)
            r.totalActive = v;
        else if (row.reg == TotalReactivePower)
            r.totalReactive = v;
        else if (row.reg == TotalPowerFactor)
            r.totalPowerFactor = v;
        else if (row.reg == TotalApparentPower)
            r.totalApparent = v;
        else if (row.reg == LineVoltageCA)
            r.lineVoltage[2] = v;
        else if (row.reg == LineVoltageAB || row.reg == LineVoltageBC)
            r.lineVoltage[row.reg - LineVoltageAB] = v;
        phase(PhaseVoltageA, r.voltage);
        phase(PhaseCurrentA, r.current);
        phase(PhaseActivePowerA, r.active);
        phase(PhaseReactivePowerA, r.reactive);
        phase(PhasePowerFactorA, r.powerFactor);
        phase(PhaseApparentPowerA, r.apparent);
    }
    return r;
}

CommandBench::CommandBench(SerialLink& link, int port, DeviceFactory factory)
    : link_(link), port_(port), factory_(std::move(factory))
{
    link_.SetDeviceFactory([this] { return std::make_unique<GatedDevice>(factory_(), stop_); });
    // The wire monitor tells the station's requests from the main window's by this.
    link_.SetName("标定工作站");
    // The station trusts only its own station's replies, whichever link the tool runs.
    link_.SetAnswersOnly(true);
    // A write is heard as its request goes out: once sent, the unit may hold it.
    observer_ = link_.AddObserver([this](const WireEvent& e) {
        if (writeListener_ && e.kind == WireEvent::Kind::Request && e.function == FnWriteParameter)
            writeListener_(WrittenParameter(e.reg, e.data));
    });
}

CommandBench::~CommandBench()
{
    link_.RemoveObserver(observer_);
    link_.Close();
    link_.SetDeviceFactory(factory_);
}

ConnectResult CommandBench::connect(bool search, const StopToken& stop)
{
    stop_ = &stop;
    ConnectResult r;
    std::optional<LineAttempt> line;
    if (search) {
        const SearchResult s = Search(link_, port_);
        if (s.ok()) {
            line = s.found;
            station_ = uint8_t(*s.address & 0xFF);
        }
        if (!line)
            return Ended(r, link_, stop, SearchFailedText());
        // Another unit than the one set for this line: nothing is written into it.
        if (expected_ && station_ != *expected_) {
            r.failure = QStringLiteral("单元的站地址为 %1，不是设置的 %2").arg(station_).arg(*expected_);
            return r;
        }
    } else {
        const auto open = openPort_ ? openPort_() : std::nullopt;
        if (!open)
            return Ended(r, link_, stop, PortNotOpenText());
        link_.Close();
        if (!link_.Open(port_, open->line.baudIndex, open->line.parityCode, open->line.stopBitCode))
            return Ended(r, link_, stop, SearchFailedText());
        line = open->line;
        station_ = open->station;
    }
    r.ok = true;
    r.lineSetting = LineSettingText(*line);
    r.station = station_;
    return r;
}

ConfigResult CommandBench::readConfiguration(const StopToken& stop)
{
    stop_ = &stop;
    ConfigResult r;
    const ConfigReadback c = ReadConfiguration(link_, station_);
    auto add = [&r](const char* name, const std::optional<uint16_t>& v) {
        if (v)
            r.values << std::pair{QString::fromLatin1(name), int(*v)};
    };
    add("Comm_Cfg", c.commCfg);
    add("Addr", c.address);
    add("Out0_Cfg_I", c.outputs[0]);
    add("Out0_Cfg_Para", c.outputs[1]);
    add("Out1_Cfg_I", c.outputs[2]);
    add("Out1_Cfg_Para", c.outputs[3]);
    add("Wire_Cfg", c.wiring);
    if (!c.outcome.ok()) {
        r.fault = FaultOf(c.outcome.stop);
        return Ended(r, link_, stop, ReadbackFailureText(c));
    }
    r.ok = true;
    return r;
}

ReadingResult CommandBench::readMeasurement(double un, double in, const StopToken& stop)
{
    stop_ = &stop;
    ReadingResult r;
    const ReadoutResult m = ReadMeasurements(link_, station_);
    if (!m.outcome.ok())
        return Ended(r, link_, stop, ReadoutFailedText());
    r.ok = true;
    r.reading = ScaleMeasurements(m.words, float(un), float(in));
    return r;
}

StepResult CommandBench::clearGains(const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    const ClearGainsResult c = ClearGainFactors(link_, station_);
    for (int n = 0; n < c.cleared; ++n)
        r.written << Param("Gain", kv::Param::Gain + n, 0);
    return Told(r, link_, stop, ClearGainsText(c));
}

StepResult CommandBench::gains(GainKind kind, const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    QString refused;
    GainHooks hooks;
    if (limits_)
        hooks.accept = [&](const std::vector<int>& channels, const std::vector<uint32_t>& gains) {
            refused = GainsOutsideRange(*limits_, channels, gains);
            return refused.isEmpty();
        };
    const GainResult g = CalibrateGains(link_, station_, kind, hooks);
    for (int n = 0; n < g.written; ++n)
        r.written << Param("Gain", kv::Param::Gain + g.channels[n], int(g.gains[n]));
    return Told(r, link_, stop, Refusing(GainText(g, kind), refused), FaultOf(g.outcome.stop));
}

StepResult CommandBench::calibrateVipc(const StopToken& stop)
{
    return gains(GainKind::Vipc, stop);
}

StepResult CommandBench::calibrateReactive(const StopToken& stop)
{
    return gains(GainKind::Reactive, stop);
}

StepResult CommandBench::clearCompensation(const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    const PhaseWriteResult c = ClearPhaseCompensation(link_, station_);
    for (int n = 0; n < c.written; ++n)
        r.written << Param("Phase_Comp", kv::Param::Phase_Comp + n, 0);
    return Told(r, link_, stop, ClearCompensationText(c));
}

StepResult CommandBench::compensatePhase(double referencePower, double un, double in, const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    QString refused;
    PhaseHooks hooks;
    if (limits_)
        hooks.accept = [&](int phase, long long count) {
            refused = CompensationOutsideRange(*limits_, phase, count);
            return refused.isEmpty();
        };
    const PhaseCompensationResult p =
        CompensatePhases(link_, station_, [referencePower] { return referencePower; }, float(un), float(in), hooks);
    TakeDomainReports(); // the station says the error itself
    for (int n = 0; n < p.writtenCount; ++n)
        r.written << Param("Phase_Comp", kv::Param::Phase_Comp + n, p.written[n]);
    return Told(r, link_, stop, Refusing(PhaseCompensationText(p), refused), FaultOf(p.outcome.stop));
}

StepResult CommandBench::setAnalogCode(int channel, int code, const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    const AnalogSetResult a = kv::SetAnalogCode(link_, station_, channel - 1, code);
    if (a.written)
        r.written << Param(channel == 1 ? "Out0_Code" : "Out1_Code",
                           channel == 1 ? kv::Param::Out0_Code : kv::Param::Out1_Code, code);
    return Told(r, link_, stop, AnalogSetText(a), a.inRange ? Fault::Error : Fault::Unit);
}

StepResult CommandBench::correctAnalogCode(int channel, int code, double measured, const StopToken& stop)
{
    stop_ = &stop;
    StepResult r;
    AnalogCorrectResult a;
    try {
        // Checked before the write: a code the correction moves too far is never sent.
        if (limits_) {
            const QString refused =
                CodeOutsideRange(*limits_, channel, code, CorrectedAnalogCode(double(code), float(measured)));
            if (!refused.isEmpty()) {
                r.fault = Fault::Unit;
                return Ended(r, link_, stop, refused);
            }
        }
        a = kv::CorrectAnalogCode(link_, station_, channel - 1, double(code), float(measured));
    } catch (const Exception& e) {
        return Ended(r, link_, stop, e.message());
    }
    if (a.written)
        r.written << Param(channel == 1 ? "Out0_Code" : "Out1_Code",
                           channel == 1 ? kv::Param::Out0_Code : kv::Param::Out1_Code, int(a.corrected));
    return Told(r, link_, stop, AnalogCorrectText(a), a.inRange ? Fault::Error : Fault::Unit);
}

void CommandBench::finish()
{
    // The run's port is let go, so the console or the next unit can open it.
    link_.Close();
    stop_ = nullptr;
}

} // namespace kv::station
