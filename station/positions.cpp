/*
 * Runs one plan on several positions at once, each on its own thread, with one operator shared
 * between them. PositionsPass::run() starts the workers and then stays in serve(), which carries
 * out jobs handed over by the workers one at a time. Settings and resets go through meet(), which
 * waits for the running positions to come together; meter readings go through alone(), which waits
 * only for the operator to be free. One mutex guards the shared state, and one condition serves
 * waiters with different needs, hence notify_all. Each worker has to end with leave(), or serve()
 * does not return.
 */
#include "station/positions.h"

#include <QThread>

#include "station/step_run.h"

namespace kv::station {

QString PositionLead(int position)
{
    return QStringLiteral("表位%1：").arg(position);
}

// Stored serials are compared as they stand, so callers should pass them trimmed. With {"A1", "",
// ""} a scan of " B2 " goes to index 1, while a second "A1" is refused as already on position 1. A
// refusal leaves the list unchanged.
ScanTaken TakeScan(QStringList& serials, const QString& scan)
{
    const QString serial = scan.trimmed();
    if (serial.isEmpty())
        return {-1, QStringLiteral("序列号为空")};
    if (const int at = serials.indexOf(serial); at >= 0)
        return {-1, QStringLiteral("序列号 %1 已在表位%2").arg(serial).arg(at + 1)};
    for (int k = 0; k < serials.size(); ++k)
        if (serials[k].isEmpty()) {
            serials[k] = serial;
            return {k, {}};
        }
    return {-1, QStringLiteral("各表位均已有序列号")};
}

namespace {

// Forwards to the device it owns, but open() ignores the name it is given and opens device_
// instead. The inner device must not be null: no call checks it.
class DeviceOnItsLine final : public SerialDevice {
public:
    DeviceOnItsLine(std::unique_ptr<SerialDevice> inner, std::string device)
        : inner_(std::move(inner)), device_(std::move(device))
    {
    }
    bool open(const std::string&) override { return inner_->open(device_); }
    void close() override { inner_->close(); }
    bool applySettings(const LineSettings& s) override { return inner_->applySettings(s); }
    bool holdsSettings(const LineSettings& s) const override { return inner_->holdsSettings(s); }
    void purgeAll() override { inner_->purgeAll(); }
    void purgeInput() override { inner_->purgeInput(); }
    bool startWrite(const uint8_t* data, size_t size) override { return inner_->startWrite(data, size); }
    bool finishWrite(int timeoutMs) override { return inner_->finishWrite(timeoutMs); }
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override
    {
        return inner_->read(buffer, size, timeoutMs, received);
    }
    OpenError openError() const override { return inner_->openError(); }
    std::string systemError() const override { return inner_->systemError(); }
    std::chrono::microseconds firstArrival() const override { return inner_->firstArrival(); }
    std::chrono::microseconds lastArrival() const override { return inner_->lastArrival(); }

private:
    std::unique_ptr<SerialDevice> inner_;
    std::string device_;
};

} // namespace

// The factory can be called repeatedly: each call makes a new inner device and copies the name
// into its wrapper.
DeviceFactory DeviceAt(DeviceFactory make, std::string device)
{
    return [make = std::move(make), device = std::move(device)] {
        return std::make_unique<DeviceOnItsLine>(make(), device);
    };
}

// A position's side of the shared operator, used only by that position's worker.
class PositionOperator : public Operator {
public:
    PositionOperator(SharedOperator& shared, int index) : shared_(shared), index_(index) {}
    Answer setSource(const SourceSetting& setting, const QString& prompt) override
    {
        return shared_.meet(index_, {SharedOperator::Request::Source, setting, prompt});
    }
    Answer resetUnit(const QString& prompt) override
    {
        return shared_.meet(index_, {SharedOperator::Request::Reset, {}, prompt});
    }
    std::optional<double> readVoltmeter(int channel, const QString& prompt) override;
    Answer notStable(const QString& message) override;
    QString failure() const override;
    bool hasReferenceMeter() const override { return shared_.op_.hasReferenceMeter(); }
    Answer readReferenceMeter(MeterReading& into) override;

private:
    SharedOperator& shared_;
    // The slot's place in slots_, from 0, not the number shown to the operator.
    int index_;
};

struct SharedOperator::Slot {
    // Running and Asked hold up the next meeting; Waiting and Left do not. A slot stays Asked
    // until its own thread wakes and returns, so the source cannot be moved again before the group
    // has taken its answer.
    enum State { Running, Waiting, Asked, Left } state = Running;
    int position = 0;
    Request request;
    std::optional<Answer> answer;
    quint64 arrival = 0; // the order positions came to the meeting in
    StopToken stop;
    QString failure; // why its last answer was Failed
    std::unique_ptr<PositionOperator> side;
};

std::optional<double> PositionOperator::readVoltmeter(int channel, const QString& prompt)
{
    SharedOperator& s = shared_;
    const int position = s.slots_[index_]->position;
    return s.alone<std::optional<double>>(
        index_,
        [&]() -> std::optional<double> {
            // Runs on the serving thread without the mutex, so the reader has to be set before
            // run() starts.
            if (s.voltmeter_)
                return s.voltmeter_(position, channel, prompt);
            return s.op_.readVoltmeter(channel, PositionLead(position) + prompt);
        },
        std::nullopt);
}

Answer PositionOperator::readReferenceMeter(MeterReading& into)
{
    SharedOperator& s = shared_;
    return s.alone<Answer>(index_, [&] { return s.op_.readReferenceMeter(into); }, Answer::Stop);
}

Answer PositionOperator::notStable(const QString& message)
{
    // Asking would hold every other position at the next setting: this one is dropped, with
    // the reason and without the question.
    QString why = message;
    why.remove(QStringLiteral("继续等待，还是停止？"));
    // The thread that holds a meeting writes this field for its whole group, hence the lock.
    std::lock_guard lock(shared_.mutex_);
    shared_.slots_[index_]->failure = why;
    return Answer::Failed;
}

QString PositionOperator::failure() const
{
    std::lock_guard lock(shared_.mutex_);
    return shared_.slots_[index_]->failure;
}

SharedOperator::SharedOperator(Operator& op, const QList<int>& positions) : op_(op)
{
    for (int k = 0; k < positions.size(); ++k) {
        slots_.push_back(std::make_unique<Slot>());
        slots_.back()->position = positions[k];
        // Positions {1, 3} get indexes 0 and 1, the ones at(), leave() and stop() take.
        slots_.back()->side = std::make_unique<PositionOperator>(*this, k);
    }
}

// Defined here because deleting a Slot needs the complete type, which the header only declares.
SharedOperator::~SharedOperator() = default;

Operator& SharedOperator::at(int index)
{
    return *slots_[index]->side;
}

StopToken& SharedOperator::stopToken(int index)
{
    return slots_[index]->stop;
}

// The wake-up serves two waiters: a meeting may now be complete without this position, and serve()
// returns once the last one has left.
void SharedOperator::leave(int index)
{
    std::lock_guard lock(mutex_);
    slots_[index]->state = Slot::Left;
    changed_.notify_all();
}

// The token is set under the lock; otherwise a waiter could check it, miss the notification and
// sleep on.
void SharedOperator::stop(int index)
{
    std::lock_guard lock(mutex_);
    slots_[index]->stop.request();
    changed_.notify_all();
}

void SharedOperator::stopAll()
{
    std::lock_guard lock(mutex_);
    for (const auto& s : slots_)
        s->stop.request();
    changed_.notify_all();
}

// There is room for one job, so the caller must have set asking_ first. job_ points to the
// caller's own function, which uses its locals; they stay alive because this wait ends only when
// the job is done, even after a stop. The lock is released meanwhile, so slots may change.
void SharedOperator::call(std::unique_lock<std::mutex>& lock, const std::function<void()>& job)
{
    job_ = &job;
    changed_.notify_all();
    changed_.wait(lock, [&] { return job_ == nullptr; });
}

void SharedOperator::serve()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] {
            if (job_)
                return true;
            for (const auto& s : slots_)
                if (s->state != Slot::Left)
                    return false;
            return true;
        });
        if (!job_)
            return;
        const std::function<void()>* job = job_;
        // Unlocked, so that stop(), leave() and new arrivals are not held up while the operator
        // works.
        lock.unlock();
        (*job)();
        lock.lock();
        job_ = nullptr;
        changed_.notify_all();
    }
}

// Whichever waiting thread finds the meeting complete does the asking, even if the request chosen
// is another position's. It then loops: to return if its own was answered, else to wait for the
// next meeting.
Answer SharedOperator::meet(int index, const Request& request)
{
    std::unique_lock lock(mutex_);
    Slot& me = *slots_[index];
    me.state = Slot::Waiting;
    me.request = request;
    // The previous meeting's answer would otherwise be returned at once.
    me.answer.reset();
    me.arrival = ++arrivals_;
    changed_.notify_all();
    for (;;) {
        // An answer already given wins over a stop that came after it.
        if (me.answer || me.stop.requested()) {
            me.state = Slot::Running;
            return me.answer.value_or(Answer::Stop);
        }
        // Everyone still running has come to a meeting: ask for one setting. The source's
        // present setting asked again goes first (nothing moved it since), then the earliest.
        auto again = [&](const Slot* s) {
            return lastAsked_ && s->request.same(*lastAsked_);
        };
        bool met = !asking_;
        Slot* first = nullptr;
        for (const auto& s : slots_) {
            met = met && (s->state == Slot::Waiting || s->state == Slot::Left);
            if (s->state != Slot::Waiting)
                continue;
            // If A was asked last, and position 1 (arrival 4) wants B while position 2 (arrival 5)
            // wants A again, A is chosen: position 2 is served before the source moves to B.
            if (!first || (again(s.get()) && !again(first))
                || (again(s.get()) == again(first) && s->arrival < first->arrival))
                first = s.get();
        }
        if (!met || !first) {
            changed_.wait(lock);
            continue;
        }
        // Copied, because a stopped position can return and write a new request into its slot
        // while the lock is released.
        const Request chosen = first->request;
        QList<Slot*> group;
        int live = 0;
        for (const auto& s : slots_) {
            live += s->state != Slot::Left;
            if (s->state == Slot::Waiting && s->request.same(chosen)) {
                s->state = Slot::Asked;
                group << s.get();
            }
        }
        QString lead;
        // With positions 1, 2 and 3 live and only 1 and 3 in the group, the prompt starts with
        // "表位1、3："; if all three are in it, there is no lead.
        if (group.size() < live) { // not everyone's: say whose
            QStringList numbers;
            for (const Slot* s : group)
                numbers << QString::number(s->position);
            lead = QStringLiteral("表位%1：").arg(numbers.join(QStringLiteral("、")));
        }
        asking_ = true;
        Answer a = Answer::Stop;
        QString failure;
        call(lock, [&] {
            a = chosen.kind == Request::Source ? op_.setSource(chosen.setting, lead + chosen.prompt)
                                               : op_.resetUnit(lead + chosen.prompt);
            failure = a == Answer::Failed ? op_.failure() : QString();
        });
        asking_ = false;
        lastAsked_ = chosen;
        // A position stopped during the call may have returned already; it is no longer Asked and
        // gets nothing.
        for (Slot* s : group)
            if (s->state == Slot::Asked) {
                s->answer = a;
                s->failure = failure;
            }
        changed_.notify_all();
    }
}

// The slot stays Running, so no meeting completes while this position waits or reads. A stop
// before the ask gives `whenStopped`; one during it is not checked, and the answer stands.
template <typename T>
T SharedOperator::alone(int index, const std::function<T()>& ask, T whenStopped)
{
    std::unique_lock lock(mutex_);
    Slot& me = *slots_[index];
    changed_.wait(lock, [&] { return !asking_ || me.stop.requested(); });
    if (me.stop.requested())
        return whenStopped;
    asking_ = true;
    T answer = whenStopped;
    QString failure;
    call(lock, [&] {
        answer = ask();
        // Fetched within the same job, before another position's ask can replace it.
        failure = op_.failure();
    });
    asking_ = false;
    me.failure = failure;
    changed_.notify_all();
    return answer;
}

// The numbers come from the member positions_, as the parameter has been moved from by then. This
// needs positions_ to be declared before shared_.
PositionsPass::PositionsPass(Plan plan, Operator& op, QList<Position> positions, QString toolVersion)
    : plan_(std::move(plan)), positions_(std::move(positions)), toolVersion_(std::move(toolVersion)), shared_(op, [&] {
          QList<int> numbers;
          for (const Position& p : positions_)
              numbers << p.unit.position;
          return numbers;
      }())
{
}

PositionsPass::~PositionsPass() = default;

QList<Record> PositionsPass::run()
{
    // Sized before the workers start, so each can write its own element without a lock.
    std::vector<Record> records(positions_.size());
    // QThreads: a serial port's notifiers work only in one.
    std::vector<std::unique_ptr<QThread>> workers;
    for (int k = 0; k < positions_.size(); ++k)
        workers.emplace_back(QThread::create([this, k, &records] {
            const Position& p = positions_[k];
            // Whatever ends the run, the others stop waiting for this position.
            struct Leave {
                SharedOperator& s;
                int k;
                ~Leave() { s.leave(k); }
            } leave{shared_, k};
            RunContext ctx{*p.bench, shared_.at(k), *p.clock, shared_.stopToken(k), p.progress, toolVersion_};
            records[k] = StepRun(plan_, p.unit, ctx).run();
        }));
    for (const auto& t : workers)
        t->start();
    shared_.serve(); // the operator on this thread, as it would be for one unit
    // The last leave() comes just before its thread ends, so serve() can return first. The threads
    // must be finished before the QThread objects are deleted.
    for (const auto& t : workers)
        t->wait();
    return QList<Record>(records.begin(), records.end());
}

} // namespace kv::station
