#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QList>
#include <QString>

#include "link/serial_device.h"
#include "station/sequence.h"

namespace kv::station {

// One position of a pass of several units: its bench on a link of its own (called only by
// the position's own worker), its clock, its unit (its serial and position number; the rest
// as every other position's) and what it shows.
struct Position {
    Bench* bench = nullptr;
    Clock* clock = nullptr;
    UnitInfo unit;
    Progress* progress = nullptr;
};

// "表位2："
QString PositionLead(int position);

// The serial fields of a pass, one per position: a scan fills the first empty one, in order.
// A serial already on a position, or a scan when every field holds one, is refused.
struct ScanTaken {
    int index = -1; // the field it went to, from 0; -1 when refused
    QString refusal;
};
ScanTaken TakeScan(QStringList& serials, const QString& scan);

// Devices from `make` that open `device` whatever port the link names: a position's own
// line, beyond COM1 to COM4 or on a device given by its path.
DeviceFactory DeviceAt(DeviceFactory make, std::string device);

// The one operator of a pass, shared by its positions. A source setting or a reset is asked
// once for all: each position's request waits until every position still running has come
// to one (or ended), then the operator is asked and the positions that asked for it hear the
// answer. Positions that ask for another setting (a source check that asks again) wait for
// the next meeting, so the source never moves under a position that is measuring. Voltmeter
// and reference meter readings are each position's own, asked one at a time. Readings that do
// not settle within the plan's limit drop that position alone, with the reason. The operator
// itself is called only on the thread that runs serve(), as its instruments need.
class SharedOperator {
public:
    // Reads position `position`'s analog output `output`; empty when stopped or failed (the
    // operator's failure() then says why). By default the operator is asked with the
    // position named ahead of the prompt.
    using VoltmeterReader = std::function<std::optional<double>(int position, int output, const QString& prompt)>;

    SharedOperator(Operator& op, const QList<int>& positions);
    ~SharedOperator();
    void setVoltmeterReader(VoltmeterReader reader) { voltmeter_ = std::move(reader); }

    // Position `index` (0-based, in the order given)'s side of the operator.
    Operator& at(int index);
    StopToken& stopToken(int index);
    // The position's run has ended: it is waited for no more.
    void leave(int index);
    // Stops one position (its waits end at once), or every one.
    void stop(int index);
    void stopAll();
    // Asks the operator what the positions need, until every position has left.
    void serve();

private:
    friend class PositionOperator;
    // What a position waits at a meeting for.
    struct Request {
        enum Kind { Source, Reset } kind = Source;
        SourceSetting setting;
        QString prompt;
        bool same(const Request& o) const { return kind == o.kind && (kind == Reset || setting == o.setting); }
    };
    struct Slot;
    Answer meet(int index, const Request& request);
    // Runs `ask` on the serving thread, one at a time, unless the position is stopped first;
    // the operator's failure() after it goes to the position.
    template <typename T>
    T alone(int index, const std::function<T()>& ask, T whenStopped);
    // Hands `job` to the serving thread and waits for it; called with the lock held.
    void call(std::unique_lock<std::mutex>& lock, const std::function<void()>& job);

    Operator& op_;
    VoltmeterReader voltmeter_;
    std::vector<std::unique_ptr<Slot>> slots_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool asking_ = false; // the operator is being asked; nobody else asks meanwhile
    const std::function<void()>* job_ = nullptr; // for the serving thread
    std::optional<Request> lastAsked_; // the last meeting's
    quint64 arrivals_ = 0;
};

// Runs `plan` for every position at once, each position's sequence on its own thread with
// its own bench, the operator shared as above. A position that fails, stops or loses its
// link ends with its own record; the others go on. Blocks until every position has ended,
// asking the operator on the calling thread meanwhile; the records in the positions' order.
// `stop` (from any thread) stops one position or all.
class PositionsPass {
public:
    PositionsPass(Plan plan, Operator& op, QList<Position> positions, QString toolVersion);
    ~PositionsPass();
    void setVoltmeterReader(SharedOperator::VoltmeterReader reader) { shared_.setVoltmeterReader(std::move(reader)); }
    QList<Record> run();
    void stop(int index) { shared_.stop(index); }
    void stopAll() { shared_.stopAll(); }

private:
    const Plan plan_;
    QList<Position> positions_;
    QString toolVersion_;
    SharedOperator shared_;
};

} // namespace kv::station
