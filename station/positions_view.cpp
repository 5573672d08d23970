/*
 * Turns a run's progress into text and shows it in one box per position. PostedProgress is called
 * on the run's thread and queues its calls for the thread of its context object, where the owner
 * can pass them to a PositionView. The view keeps a row of step marks that begin() lays out and
 * markStep() fills in, so begin() has to come before the marks and before setRunning(), which
 * reads whether the position takes part.
 */
#include "station/positions_view.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "formlib/accessible.h"
#include "formlib/palette.h"
#include "station/positions.h"
#include "station/stability.h"
#include "station/steps.h"

namespace kv::station {

// The text must start with its one-character mark, because PositionView::markStep() copies the
// first character into the row of marks.
QString StepDoneText(const StepRecord& s)
{
    switch (s.status) {
    case StepStatus::Passed: return QStringLiteral("✓ %1").arg(StepTitle(s.kind));
    case StepStatus::Failed: {
        QString text = QStringLiteral("✗ %1：%2").arg(StepTitle(s.kind), s.failure);
        if (!s.reason.isEmpty())
            text += QStringLiteral("（%1）").arg(s.reason);
        return text;
    }
    case StepStatus::Stopped: return QStringLiteral("■ %1：%2").arg(StepTitle(s.kind), s.failure);
    }
    return {};
}

QString LiveText(const Reading& r, const StabilityStatus& status)
{
    // The arg() calls bind to the literal alone, so a "%" in the stability text is left as it is.
    // Voltages get three decimals and currents four: 1.5 A shows as "1.5000".
    return StabilityText(status)
        // No break inside a quantity ("Ua 220.000 V"), only between them.
        + QStringLiteral("\nUa\u00a0%1\u00a0V  Ub\u00a0%2\u00a0V  Uc\u00a0%3\u00a0V\nIa\u00a0%4\u00a0A  Ib\u00a0%5\u00a0A  Ic\u00a0%6\u00a0A")
              .arg(r.voltage[0], 0, 'f', 3)
              .arg(r.voltage[1], 0, 'f', 3)
              .arg(r.voltage[2], 0, 'f', 3)
              .arg(r.current[0], 0, 'f', 4)
              .arg(r.current[1], 0, 'f', 4)
              .arg(r.current[2], 0, 'f', 4);
}

// Three outcomes: "17" gives the address 17; blank or "搜索" gives neither address nor problem,
// which means search; "abc" gives a problem and no address. Callers have to look at `problem` to
// tell the last two apart.
AddressEntry ReadAddressText(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QStringLiteral("搜索"))
        return {};
    bool ok = false;
    const int a = t.toInt(&ok);
    if (!ok || !instruments::PositionAddressProblem(a).isEmpty())
        return {std::nullopt, QStringLiteral("站地址须是 1 到 255 的整数，不填则搜索")};
    return {a, {}};
}

// The callbacks are shared and const, so queued calls can use them after this object is gone.
// `step` and `live` must be set, as they are called unchecked; `begun`, `point` and `analog` may
// be empty.
PostedProgress::PostedProgress(QObject* context, Shows shows)
    : context_(context), shows_(std::make_shared<const Shows>(std::move(shows)))
{
}

void PostedProgress::stepStarted(int index, const PlanStep& step)
{
    if (shows_->begun)
        shows_->begun(step);
    post([s = shows_, index, step] { s->step(index, QStringLiteral("▶ %1").arg(StepTitle(step.kind)), false); });
}

void PostedProgress::stepFinished(int index, const StepRecord& r)
{
    // The text is made here, on the run's thread, so the queued call holds no reference to the
    // record. A stopped step counts as bad too.
    post([s = shows_, index, text = StepDoneText(r), bad = r.status != StepStatus::Passed] { s->step(index, text, bad); });
}

void PostedProgress::live(const Reading& r, const StabilityStatus& status)
{
    QMutexLocker lock(&latest_->mutex);
    latest_->text = LiveText(r, status);
    // One call is queued at a time. If three readings come before it runs, the first queues it,
    // the other two only replace the text, and the third is shown.
    if (std::exchange(latest_->queued, true))
        return;
    post([s = shows_, latest = latest_] {
        QString shown;
        {
            // Text and flag are handled under one lock: a reading that comes later finds `queued`
            // false and posts again, so the newest is not lost. The display is called after
            // unlocking, so drawing does not hold up the run.
            QMutexLocker lock(&latest->mutex);
            shown = latest->text;
            latest->queued = false;
        }
        s->live(shown);
    });
}

void PostedProgress::pointVerified(bool asFound, const PointResult& p)
{
    if (shows_->point)
        post([s = shows_, asFound, p] { s->point(asFound, p); });
}

void PostedProgress::analogVerified(const AnalogResult& a)
{
    if (shows_->analog)
        post([s = shows_, a] { s->analog(a); });
}

namespace {

const QColor kRed(255, 0, 0), kOrange(204, 102, 0), kGreen(0, 170, 0);

} // namespace

PositionView::PositionView(int position, const instruments::PositionPort& port, QWidget* parent)
    : QGroupBox(QStringLiteral("表位%1").arg(position), parent), position_(position)
{
    const QString lead = QStringLiteral("表位%1").arg(position);
    setAccessibleName(lead);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(6, 4, 6, 6);
    box->setSpacing(3);
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setVerticalSpacing(3);
    box->addLayout(form);
    // The accessible name carries the position, as in "表位2端口", since the visible captions are the
    // same in each box.
    auto caption = [&](const QString& text, QWidget* w) {
        auto* l = new QLabel(text + QStringLiteral("："), this);
        l->setBuddy(w);
        w->setAccessibleName(lead + text);
        return l;
    };
    serial_ = new QLineEdit(this);
    form->addRow(caption(QStringLiteral("序列号"), serial_), serial_);
    port_ = new QLineEdit(port.port, this);
    port_->setToolTip(port.port);
    form->addRow(caption(QStringLiteral("端口"), port_), port_);
    // No address leaves the field empty, which ReadAddressText() reads back as a search.
    address_ = new QLineEdit(port.address ? QString::number(*port.address) : QString(), this);
    address_->setPlaceholderText(QStringLiteral("搜索"));
    form->addRow(caption(QStringLiteral("站地址"), address_), address_);

    steps_ = new CaptionedLabel(lead + QStringLiteral("步骤"), this);
    current_ = new CaptionedLabel(lead + QStringLiteral("当前步骤"), this);
    current_->setWordWrap(true);
    live_ = new CaptionedLabel(lead + QStringLiteral("读数"), this);
    live_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Long lines wrap rather than widen the position.
    live_->setWordWrap(true);
    // Ignored makes the layout disregard the labels' width hints, so the text cannot set the
    // column's width.
    for (QLabel* l : {static_cast<QLabel*>(steps_), static_cast<QLabel*>(current_), static_cast<QLabel*>(live_)})
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont small = live_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    live_->setFont(small);
    // Room for the three lines of readings, so the grid does not jump when they come.
    live_->setMinimumHeight(QFontMetrics(small).lineSpacing() * 3);
    live_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    verdict_ = new CaptionedLabel(lead + QStringLiteral("结论"), this);
    verdict_->setWordWrap(true);
    QFont bold = verdict_->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    bold.setBold(true);
    verdict_->setFont(bold);
    verdict_->setText(QStringLiteral("—"));
    stop_ = new QPushButton(QStringLiteral("停止"), this);
    stop_->setAccessibleName(lead + QStringLiteral("停止"));
    stop_->setEnabled(false);
    // A scan moves from serial field to serial field; the stop is reached by a click or Alt.
    stop_->setFocusPolicy(Qt::ClickFocus);
    auto* end = new QHBoxLayout;
    end->addWidget(verdict_, 1);
    end->addWidget(stop_, 0, Qt::AlignTop);
    box->addWidget(steps_);
    box->addWidget(current_);
    box->addWidget(live_);
    box->addLayout(end);
    box->addStretch(1);
    // This sends the position's number, while PositionsPass::stop() takes an index from 0: with
    // positions 1 and 3 in a pass, number 3 is index 1.
    connect(stop_, &QPushButton::clicked, this, [this] { Q_EMIT stopPressed(position_); });
}

QString PositionView::serial() const
{
    return serial_->text().trimmed();
}

void PositionView::setSerial(const QString& serial)
{
    serial_->setText(serial);
}

// A mistyped address comes out empty, just like a search, so check portProblem() first.
instruments::PositionPort PositionView::port() const
{
    return {port_->text().trimmed(), ReadAddressText(address_->text()).address};
}

// The port's problem is reported before the address's; empty means both can be used.
QString PositionView::portProblem() const
{
    if (const QString p = instruments::PositionPortProblem(port_->text().trimmed()); !p.isEmpty())
        return p;
    return ReadAddressText(address_->text()).problem;
}

// Read-only is kept apart from enabled, so setRunning() can switch the fields without undoing
// this.
void PositionView::setPortFixed(bool fixed)
{
    fixed_ = fixed;
    port_->setReadOnly(fixed);
    address_->setReadOnly(fixed);
}

// Four steps give "○○○○". The style sheets are cleared because colours from the last pass would
// otherwise stay.
void PositionView::begin(const QList<PlanStep>& steps, bool inPass)
{
    inPass_ = inPass;
    marks_ = QString(steps.size(), QChar(u'○'));
    steps_->setText(inPass ? marks_ : QString());
    steps_->setStyleSheet(QString());
    current_->setText(inPass ? QString() : QStringLiteral("（无单元）"));
    current_->setStyleSheet(QString());
    live_->clear();
    verdict_->setText(QStringLiteral("—"));
    verdict_->setStyleSheet(QString());
}

void PositionView::markStep(int index, const QString& text, bool failed)
{
    // Indexes outside the row that begin() laid out are ignored. With four steps, index 1 and a
    // text starting with "✓" give "○✓○○"; the text must not be empty.
    if (index < 0 || index >= marks_.size())
        return;
    marks_[index] = text.at(0);
    steps_->setText(marks_);
    current_->setText(text);
    // The red stays until begin() clears it.
    if (failed)
        current_->setStyleSheet(QStringLiteral("color: %1").arg(Readable(kRed, palette().color(QPalette::Window)).name()));
}

void PositionView::setLive(const QString& text)
{
    live_->setText(text);
}

void PositionView::showVerdict(const Record& r)
{
    QString text = VerdictText(r.verdict);
    // The stopped step is taken to be the last one recorded; last() needs a list that is not
    // empty, hence the second test.
    if (!r.stoppedStep.isEmpty() && !r.steps.isEmpty())
        text += QStringLiteral("（%1：%2）").arg(StepTitle(r.steps.last().kind), r.stopReason);
    verdict_->setText(text);
    // Verdicts other than pass and fail are shown in orange.
    const QColor hue = r.verdict == Verdict::Pass ? kGreen : r.verdict == Verdict::Fail ? kRed : kOrange;
    verdict_->setStyleSheet(QStringLiteral("color: %1").arg(Readable(hue, palette().color(QPalette::Window)).name()));
    live_->clear();
}

void PositionView::setRunning(bool running)
{
    serial_->setEnabled(!running);
    port_->setEnabled(!running);
    address_->setEnabled(!running);
    // A position left empty has nothing to stop, so its button stays off.
    stop_->setEnabled(running && inPass_);
}

// Turning the button off prevents a second request. The message stays until the next markStep() or
// begin() replaces it.
void PositionView::setStopped()
{
    stop_->setEnabled(false);
    current_->setText(QStringLiteral("正在停止…"));
}

} // namespace kv::station
