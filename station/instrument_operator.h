#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QString>

#include "instruments/bench_file.h"
#include "instruments/scpi_client.h"
#include "station/bench.h"
#include "station/equipment.h"

namespace kv::station {

// What an instrument did in place of the technician, for the window to show where the
// prompt would be: the text, and a voltmeter's reading for the field.
struct InstrumentShown {
    QString text;
    std::optional<double> volts;
    int channel = 0;
};

// The hands-free run: every prompt answered by the bench's instruments. The source is set
// and switched on, the relay resets the unit, the voltmeter is read. What the bench has no
// instrument for (a reset without relay, moving a single voltmeter's leads, readings that
// do not settle) is asked of `manual`, the technician. An instrument's failure answers
// Failed with its reason, and nothing more is sent to it for the run but the source's
// switching off. Lives on the thread that runs the sequence; the sockets are made there.
class InstrumentOperator : public Operator {
public:
    // `confirm` asks the technician to do something and press "继续" (the single voltmeter's
    // leads to another output); Stop when they stopped.
    InstrumentOperator(instruments::Bench bench, Operator& manual, const StopToken& stop,
                       double ratedVoltage, double ratedCurrent,
                       std::function<Answer(int channel, const QString& prompt)> confirm = {});
    ~InstrumentOperator() override;
    InstrumentOperator(const InstrumentOperator&) = delete;
    InstrumentOperator& operator=(const InstrumentOperator&) = delete;

    Answer setSource(const SourceSetting& setting, const QString& prompt) override;
    Answer resetUnit(const QString& prompt) override;
    std::optional<double> readVoltmeter(int channel, const QString& prompt) override;
    Answer notStable(const QString& message) override { return manual_.notStable(message); }
    QString failure() const override { return failure_; }
    bool hasReferenceMeter() const override { return bench_.referenceMeter.has_value(); }
    Answer readReferenceMeter(MeterReading& into) override;

    // The source's outputs off, however the run ended; its connection is made again if it
    // was lost. Empty when they went off (or the run sent the source nothing), else why not.
    QString switchOff();
    // Each instrument as it identified itself, in the bench's order, once the run reached them.
    const QList<InstrumentIdentity>& identities() const { return identities_; }
    void setShow(std::function<void(const InstrumentShown&)> show) { show_ = std::move(show); }

    // Tests take the relay's waits (off, then the unit's start) from the clock; the waits
    // are in slices that hear the stop.
    void setSleeper(std::function<void(int ms)> sleep) { sleep_ = std::move(sleep); }

private:
    struct Meter;
    Answer ready();
    Answer failed(const instruments::ScpiOutcome& o);
    Answer check(const instruments::ScpiOutcome& o) { return o.ok() ? Answer::Continue : failed(o); }
    bool stopped() const { return stop_.requested(); }
    void show(const QString& text, std::optional<double> volts = {}, int channel = 0);
    instruments::ScpiClient& voltmeterFor(int channel);
    void sleep(double seconds); // in slices that hear the stop

    instruments::Bench bench_;
    Operator& manual_;
    const StopToken& stop_;
    double un_, in_;
    std::function<Answer(int, const QString&)> confirm_;
    std::function<void(const InstrumentShown&)> show_;
    std::function<void(int)> sleep_;
    std::unique_ptr<instruments::ScpiClient> source_;
    QList<std::shared_ptr<instruments::ScpiClient>> voltmeters_;
    std::unique_ptr<instruments::ScpiClient> reference_;
    std::unique_ptr<instruments::ScpiClient> reset_;
    QList<InstrumentIdentity> identities_;
    bool opened_ = false;    // every instrument reached and identified
    bool sourceUsed_ = false; // a setting went to the source: it is switched off at the end
    bool sourceOn_ = false;   // its outputs switched on by this run
    bool broken_ = false;    // an instrument failed: nothing more is sent but the switching off
    int leadsOn_ = 1;        // the single voltmeter's leads, on output 1 as the bench is wired
    QString failure_;
};

// Each instrument of the bench that is reference equipment (the relay is none), as it
// identifies itself now; the first that cannot be reached or does not answer ends it with
// the reason. Blocks for at most each instrument's time-out.
struct BenchIdentities {
    QList<IdentifiedInstrument> instruments;
    QString failure;
};
BenchIdentities IdentifyInstruments(const instruments::Bench& bench);
// The run's reference equipment from the bench's instruments (FillEquipment); an instrument
// that does not identify itself is the problem.
EquipmentFill FillEquipmentFromBench(const instruments::Bench& bench, const QList<ReferenceEquipment>& list,
                                     const QList<ReferenceEquipment>& chosen);

// The bench's source switched off outside a run: after a run the program could not end
// itself (a kill, a power cut), the source may still deliver. Says which, as the window
// shows it; blocks for at most the source's time-out.
struct SourceOff {
    bool off = false;
    QString text; // "标准源（127.0.0.1:5025）输出已关闭", or why not
};
SourceOff SwitchSourceOff(const instruments::Bench& bench);

// The voltmeter's reading as a reading of the unit's output: above 0 and at most twice the
// nominal 5 V. Otherwise the reason.
QString VoltmeterReadingProblem(double volts);

} // namespace kv::station
