#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QGroupBox>
#include <QMutex>

#include "instruments/bench_file.h"
#include "station/record.h"
#include "station/sequence.h"

class QLineEdit;
class QPushButton;

namespace kv {
class CaptionedLabel;
}

namespace kv::station {

// A finished step as the station lists it: "✓ 连接", "✗ 连接：寻找通讯失败（…）", "■ …".
QString StepDoneText(const StepRecord& s);
// The live readings while the station waits for them to settle.
QString LiveText(const Reading& r, const StabilityStatus& status);

// A station address as typed: empty (or "搜索") for the search, else 1 to 255.
struct AddressEntry {
    std::optional<int> address;
    QString problem; // empty when it is one
};
AddressEntry ReadAddressText(const QString& text);

// Hands what a run shows over to the thread of `context`, in order. The live readings wait
// one at a time in its queue (a fast line reads hundreds of times a second), each showing the
// newest when it runs. `begun` runs on the run's own thread, as a step starts.
class PostedProgress : public Progress {
public:
    struct Shows {
        std::function<void(int index, const QString& text, bool failed)> step;
        std::function<void(const QString& text)> live;
        std::function<void(bool asFound, const PointResult& p)> point;
        std::function<void(const AnalogResult& a)> analog;
        std::function<void(const PlanStep& step)> begun;
    };
    PostedProgress(QObject* context, Shows shows);
    void stepStarted(int index, const PlanStep& step) override;
    void stepFinished(int index, const StepRecord& s) override;
    void live(const Reading& r, const StabilityStatus& status) override;
    void pointVerified(bool asFound, const PointResult& p) override;
    void analogVerified(const AnalogResult& a) override;

private:
    // The calls outlive this object (it ends with the run): they hold what they show with.
    template <typename F>
    void post(F f)
    {
        QMetaObject::invokeMethod(context_, std::move(f), Qt::QueuedConnection);
    }
    struct Latest {
        QMutex mutex;
        QString text;
        bool queued = false;
    };
    QObject* context_;
    std::shared_ptr<const Shows> shows_;
    std::shared_ptr<Latest> latest_ = std::make_shared<Latest>();
};

// One position of a pass on the station's unit page: its unit's serial field, its port and
// station address, its steps' states, its live readings, its verdict and its own "停止".
class PositionView : public QGroupBox {
    Q_OBJECT
public:
    PositionView(int position, const instruments::PositionPort& port, QWidget* parent = nullptr);

    int position() const { return position_; }
    QLineEdit* serialField() const { return serial_; }
    QString serial() const;
    void setSerial(const QString& serial);
    // The port and address as entered, or why they are none.
    instruments::PositionPort port() const;
    QString portProblem() const;
    // From a bench file: shown, not edited.
    void setPortFixed(bool fixed);

    // A pass begins: its steps unstarted, `inPass` false for a position left empty.
    void begin(const QList<PlanStep>& steps, bool inPass);
    void markStep(int index, const QString& text, bool failed);
    void setLive(const QString& text);
    void showVerdict(const Record& r);
    // Idle: the fields may be edited; running: only the position's "停止", while it runs.
    void setRunning(bool running);
    void setStopped();

Q_SIGNALS:
    void stopPressed(int position);

private:
    int position_;
    bool inPass_ = false;
    bool fixed_ = false;
    QString marks_; // a mark a step
    QLineEdit* serial_;
    QLineEdit* port_;
    QLineEdit* address_;
    CaptionedLabel* steps_;
    CaptionedLabel* current_;
    CaptionedLabel* live_;
    CaptionedLabel* verdict_;
    QPushButton* stop_;
};

} // namespace kv::station
