/*
 * Carries out the steps of a run by sending commands to the bench's instruments. Each step first
 * goes through ready(), which on first use connects to the instruments, identifies them and
 * empties their error queues. Outcomes pass through check() or failed(), and the first failure
 * sets broken_, after which ready() refuses further steps. Stop requests are looked for between
 * commands, so a step can end halfway. switchOff() bypasses both, so that the source can be turned
 * off after a failure or a stop. The free functions at the end make their own short-lived clients
 * and work without a run.
 */
#include "station/instrument_operator.h"

#include <QThread>

#include "station/plan.h"
#include "station/verification.h"

namespace kv::station {

using instruments::ScpiClient;
using instruments::ScpiOutcome;
using instruments::TemplateArgs;

namespace {

// An error queue holds at most a few entries; what a former session left is read away.
constexpr int kMaxStaleErrors = 32;

// The first steps of a slept wait are this short, so a stop is heard at once.
constexpr int kSleepSliceMs = 20;

} // namespace

// With a nominal 5 V the limit is 10 V: 10 is accepted, while 0, -0.1 and 10.1 are not. Written as
// a test for the good range, so that NaN, which fails both comparisons, is refused too.
QString VoltmeterReadingProblem(double volts)
{
    const double most = 2 * kAnalogTarget;
    if (volts > 0 && volts <= most)
        return {};
    return QStringLiteral("读数 %1 V 不在 0 到 %2 V 之间，请检查接线").arg(volts).arg(most);
}

// manual and stop are kept as references and must outlive this object. The clients are built from
// bench_, since the parameter has been moved from by then; connections are opened later, in
// ready().
InstrumentOperator::InstrumentOperator(instruments::Bench bench, Operator& manual, const StopToken& stop,
                                       double ratedVoltage, double ratedCurrent,
                                       std::function<Answer(int, const QString&)> confirm)
    : bench_(std::move(bench)), manual_(manual), stop_(stop), un_(ratedVoltage), in_(ratedCurrent),
      confirm_(std::move(confirm)), sleep_([](int ms) { QThread::msleep(ms); })
{
    source_ = std::make_unique<ScpiClient>(bench_.source);
    for (const instruments::Instrument& m : bench_.voltmeters)
        voltmeters_ << std::make_shared<ScpiClient>(m);
    // A null client stands for an instrument the bench does not have; the other methods test the
    // pointer.
    if (bench_.referenceMeter)
        reference_ = std::make_unique<ScpiClient>(*bench_.referenceMeter);
    if (bench_.reset)
        reset_ = std::make_unique<ScpiClient>(*bench_.reset);
}

InstrumentOperator::~InstrumentOperator() = default;

void InstrumentOperator::show(const QString& text, std::optional<double> volts, int channel)
{
    if (show_)
        show_({text, volts, channel});
}

// Final for this object: broken_ is not reset anywhere, so later steps answer Failed through
// ready().
Answer InstrumentOperator::failed(const ScpiOutcome& o)
{
    broken_ = true;
    failure_ = o.reason;
    return Answer::Failed;
}

// Every instrument reached and identified before the first is used, so a bench that is
// not all there ends the run before the unit is touched by anything that needs it.
Answer InstrumentOperator::ready()
{
    // Tested before the reason is cleared, so failure() keeps telling what broke the run however
    // many steps are tried afterwards.
    if (broken_)
        return Answer::Failed;
    failure_.clear();
    if (stopped())
        return Answer::Stop;
    // Comes after the stop test, so a stop is noticed on later calls as well, when there is
    // nothing left to open.
    if (opened_)
        return Answer::Continue;
    // This order is also the order of identities_.
    QList<ScpiClient*> all{source_.get()};
    for (const auto& v : voltmeters_)
        all << v.get();
    if (reference_)
        all << reference_.get();
    if (reset_)
        all << reset_.get();
    for (ScpiClient* c : all) {
        if (stopped())
            return Answer::Stop;
        if (const Answer a = check(c->open()); a != Answer::Continue)
            return a;
        const ScpiOutcome id = c->identify();
        if (!id.ok())
            return failed(id);
        identities_ << InstrumentIdentity{c->instrument().role, c->where(), id.answer.trimmed()};
        // Entries a former session left behind would fail our first setting.
        for (int n = 0; n < kMaxStaleErrors; ++n) {
            // Reading an entry takes it off the queue, and code 0 means the queue is empty. With
            // one old error left, the loop asks twice: the first answer is the error, the second
            // is 0.
            const ScpiOutcome e = c->query(c->instrument().errorQuery);
            if (!e.ok())
                return failed(e);
            const std::optional<int> code = instruments::ParseErrorEntry(e.answer);
            // The texts go into one arg call, so a "%1" inside an instrument's answer is not
            // replaced by a later argument.
            if (!code)
                return failed({instruments::ScpiFailure::Malformed, {},
                               QStringLiteral("%1（%2）对 \"%3\" 的应答不是错误队列条目：%4")
                                   .arg(c->instrument().role, c->where(), c->instrument().errorQuery,
                                        e.answer.left(80))});
            if (*code == 0)
                break;
        }
    }
    opened_ = true;
    return Answer::Continue;
}

Answer InstrumentOperator::setSource(const SourceSetting& s, const QString& prompt)
{
    (void)prompt;
    if (const Answer a = ready(); a != Answer::Continue)
        return a;
    const bool byAngle = bench_.setBy == instruments::SourceAngle::PhaseAngle;
    const double angle = instruments::PhaseAngleFor(s.powerFactor, bench_.inductiveSign);
    // Voltage and current are given as multiples of the rated values: 0.5 at a rated 220 V sends
    // 110. The third setting is either the angle or the power factor, depending on what the source
    // is set by.
    const std::pair<const char*, double> settings[] = {
        {"voltage", s.voltage * un_},
        {"current", s.current * in_},
        byAngle ? std::pair{"phase_angle", angle} : std::pair{"power_factor", s.powerFactor}};
    // Whatever this run set is switched off at its end, a failure on the way included.
    sourceUsed_ = true;
    for (const auto& [key, value] : settings) {
        if (stopped())
            return Answer::Stop;
        if (const Answer a = check(source_->setFrom(QLatin1String(key), TemplateArgs{value})); a != Answer::Continue)
            return a;
    }
    // Sent after the settings, so the outputs come on with the requested values already in place.
    // Later calls change the settings with the outputs on and do not repeat the command.
    if (!sourceOn_) {
        if (stopped())
            return Answer::Stop;
        if (const Answer a = check(source_->setFrom(QStringLiteral("output_on"), {})); a != Answer::Continue)
            return a;
        sourceOn_ = true;
    }
    QString set = SourceText(s, un_, in_);
    if (byAngle)
        set += QStringLiteral("（相位角 %1°）").arg(angle, 0, 'f', 2);
    show(QStringLiteral("%1（%2）已设置：%3").arg(source_->instrument().role, source_->where(), set));
    return Answer::Continue;
}

Answer InstrumentOperator::resetUnit(const QString& prompt)
{
    if (!reset_) {
        // Without a relay the technician switches the unit; the instruments must still be there.
        if (const Answer a = ready(); a != Answer::Continue)
            return a;
        return manual_.resetUnit(prompt);
    }
    if (const Answer a = ready(); a != Answer::Continue)
        return a;
    const QString where = QStringLiteral("%1（%2）").arg(reset_->instrument().role, reset_->where());
    show(QStringLiteral("%1断电 %2 秒").arg(where).arg(bench_.resetOffSeconds));
    if (const Answer a = check(reset_->setFrom(QStringLiteral("off"), {})); a != Answer::Continue)
        return a;
    // Switched off, the unit is switched on again whatever comes, a stop included.
    sleep(bench_.resetOffSeconds);
    // No stop test before this one, unlike in the other steps: a stop cuts the wait short, but the
    // unit still gets its power back.
    if (const Answer a = check(reset_->setFrom(QStringLiteral("on"), {})); a != Answer::Continue)
        return a;
    // The unit starts before it is spoken to again.
    show(QStringLiteral("%1已重新上电，等待 %2 秒").arg(where).arg(bench_.resetOnSeconds));
    sleep(bench_.resetOnSeconds);
    // sleep() returns early on a stop without saying so, so the stop has to be asked for here.
    if (stopped())
        return Answer::Stop;
    show(QStringLiteral("%1已重新上电").arg(where));
    return Answer::Continue;
}

void InstrumentOperator::sleep(double seconds)
{
    // 0.05 s becomes 50 ms and is waited as 20, 20 and 10. Zero or a negative time does not wait
    // at all.
    for (qint64 left = qRound64(seconds * 1000); left > 0 && !stopped(); left -= kSleepSliceMs)
        sleep_(int(std::min<qint64>(left, kSleepSliceMs)));
}

// Channels count from 1, so output 2 is voltmeters_[1]. For the other wirings, or a channel out of
// range, it is the first voltmeter; the bench must have at least one.
ScpiClient& InstrumentOperator::voltmeterFor(int channel)
{
    if (bench_.wiring == instruments::VoltmeterWiring::PerOutput && channel >= 1 && channel <= voltmeters_.size())
        return *voltmeters_[channel - 1];
    return *voltmeters_.first();
}

// Nullopt stands for a stop, for leads that were not confirmed and for an instrument's failure;
// failure() has a reason in the last case.
std::optional<double> InstrumentOperator::readVoltmeter(int channel, const QString& prompt)
{
    (void)prompt;
    if (ready() != Answer::Continue)
        return std::nullopt;
    // leadsOn_ starts at 1, so reading output 1 first asks nothing; going to 2 asks once, and
    // going back to 1 asks again. It is updated after the confirmation, so a refused move is asked
    // for again next time.
    if (bench_.wiring == instruments::VoltmeterWiring::One && channel != leadsOn_) {
        const QString ask = QStringLiteral("请将电压表接到模拟量输出通道%1").arg(channel);
        if (!confirm_ || confirm_(channel, ask) != Answer::Continue)
            return std::nullopt;
        leadsOn_ = channel;
    }
    ScpiClient& meter = voltmeterFor(channel);
    if (stopped())
        return std::nullopt;
    // The switch is set before each reading, even when the channel is the same as last time.
    if (bench_.wiring == instruments::VoltmeterWiring::Switched
        && check(meter.setFrom(QStringLiteral("switch"), TemplateArgs{.value = std::nullopt, .phase = 0, .output = channel})) != Answer::Continue)
        return std::nullopt;
    if (stopped())
        return std::nullopt;
    double volts = 0;
    const QString read = meter.instrument().commands.value(QStringLiteral("read"));
    if (check(meter.queryNumber(read, volts)) != Answer::Continue)
        return std::nullopt;
    const QString where = QStringLiteral("%1（%2）").arg(meter.instrument().role, meter.where());
    // An implausible value counts as an instrument failure and ends the hands-free run, so it is
    // never returned as a reading.
    if (const QString problem = VoltmeterReadingProblem(volts); !problem.isEmpty()) {
        failed({instruments::ScpiFailure::Malformed, {}, where + QStringLiteral("通道%1").arg(channel) + problem});
        return std::nullopt;
    }
    // The text is rounded to four decimals; the callback and the caller get the full value.
    show(QStringLiteral("%1通道%2：%3 V").arg(where).arg(channel).arg(volts, 0, 'f', 4), volts, channel);
    return volts;
}

Answer InstrumentOperator::readReferenceMeter(MeterReading& into)
{
    if (!reference_)
        return Answer::Failed;
    if (const Answer a = ready(); a != Answer::Continue)
        return a;
    // Pairs each command key with the member its answer goes to. The command is filled in with
    // phase 1 to 3, and the answer for phase 2 lands at index 1.
    const std::pair<const char*, std::array<double, 3> MeterReading::*> quantities[] = {
        {"voltage", &MeterReading::voltage},
        {"current", &MeterReading::current},
        {"active_power", &MeterReading::active},
        {"reactive_power", &MeterReading::reactive}};
    // Collected in a local first, so the caller's reading stays untouched unless all 12 queries (3
    // phases of 4 quantities) succeed.
    MeterReading r;
    for (int phase = 1; phase <= 3; ++phase) {
        for (const auto& [key, member] : quantities) {
            if (stopped())
                return Answer::Stop;
            const QString command = instruments::FillTemplate(reference_->instrument().commands.value(QLatin1String(key)),
                                                              TemplateArgs{.value = std::nullopt, .phase = phase, .output = 0});
            if (const Answer a = check(reference_->queryNumber(command, (r.*member)[phase - 1])); a != Answer::Continue)
                return a;
        }
    }
    into = r;
    return Answer::Continue;
}

QString InstrumentOperator::switchOff()
{
    if (!sourceUsed_)
        return {};
    // Cleared before the attempt, so a second call sends nothing and returns empty, whatever came
    // of the first.
    sourceUsed_ = sourceOn_ = false;
    // A connection lost on the way is made once more for this: a source left on is a hazard.
    ScpiOutcome o;
    // With the connection still open, o keeps its default value, which must count as ok for the
    // command below to be sent.
    if (!source_->isOpen())
        o = source_->open();
    if (o.ok())
        o = source_->setFrom(QStringLiteral("output_off"), {});
    if (o.ok()) {
        show(QStringLiteral("%1（%2）输出已关闭").arg(source_->instrument().role, source_->where()));
        return {};
    }
    // Returned directly and not passed to failed(), so failure() still tells why the run itself
    // ended.
    return o.reason;
}

SourceOff SwitchSourceOff(const instruments::Bench& bench)
{
    ScpiClient source(bench.source);
    ScpiOutcome o = source.open();
    if (o.ok())
        o = source.setFrom(QStringLiteral("output_off"), {});
    if (o.ok())
        return {true, QStringLiteral("%1（%2）输出已关闭").arg(bench.source.role, source.where())};
    return {false, QStringLiteral("未能关闭%1（%2）的输出，请手动关闭：%3").arg(bench.source.role, source.where(), o.reason)};
}

BenchIdentities IdentifyInstruments(const instruments::Bench& bench)
{
    // Holds pointers into bench, which is valid because the list does not outlive the call.
    QList<std::pair<EquipmentRole, const instruments::Instrument*>> all{{EquipmentRole::Source, &bench.source}};
    for (const instruments::Instrument& v : bench.voltmeters)
        all.append({EquipmentRole::Voltmeter, &v});
    if (bench.referenceMeter)
        all.append({EquipmentRole::Meter, &*bench.referenceMeter});
    BenchIdentities out;
    for (const auto& [role, instrument] : all) {
        ScpiClient c(*instrument);
        ScpiOutcome o = c.open();
        if (o.ok())
            o = c.identify();
        // Instruments identified before this one stay in the result, so a caller has to look at
        // failure before using the list.
        if (!o.ok()) {
            out.failure = o.reason;
            return out;
        }
        out.instruments << IdentifiedInstrument{role, QStringLiteral("%1（%2）").arg(instrument->role, c.where()),
                                                o.answer.trimmed()};
    }
    return out;
}

EquipmentFill FillEquipmentFromBench(const instruments::Bench& bench, const QList<ReferenceEquipment>& list,
                                     const QList<ReferenceEquipment>& chosen)
{
    const BenchIdentities ids = IdentifyInstruments(bench);
    // The list and the choice go back unchanged, with the reason as the problem; a partly
    // identified bench does not alter either.
    if (!ids.failure.isEmpty())
        return {list, chosen, ids.failure};
    return FillEquipment(list, chosen, ids.instruments);
}

} // namespace kv::station
