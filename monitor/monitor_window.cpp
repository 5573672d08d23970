/*
 * Collects wire events from the threads that run the links and shows them as rows in a table with
 * a filter. Observe counts and queues under mutex_ and keeps at most one Flush posted; Flush, on
 * the window's thread, takes the whole queue, formats it and appends it to model_. The view sits
 * on shown_, a filter over model_, so view rows and model rows have different numbers and have to
 * be mapped. mutex_ guards pending_, counters_, paused_ and flushPosted_, which both sides use.
 */
#include "monitor/monitor_window.h"

#include "formlib/accessible.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

namespace kv::monitor {

// The rows the filter row lets through; the model underneath keeps them all.
class RowFilterModel : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void SetFilter(const RowFilter& filter)
    {
        filter_ = filter;
        // Runs filterAcceptsRow again for the rows already there; without it a new filter would
        // reach just the rows added later.
        invalidateRowsFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex&) const override
    {
        // The cast holds because the constructor gives this proxy a WireRowModel as its source.
        return RowMatches(static_cast<const WireRowModel*>(sourceModel())->row(row), filter_);
    }

private:
    RowFilter filter_;
};

QString SaveFileName(const QDateTime& at)
{
    return QStringLiteral("kv3370-wire-%1.txt").arg(at.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

MonitorWindow::MonitorWindow(int rowLimit, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(new WireRowModel(rowLimit, this)), view_(new QTableView(this)),
      counterLabel_(new CaptionedLabel(QStringLiteral("计数"), this)),
      clear_(new QPushButton(QStringLiteral("清除(&L)"), this)), pause_(new QPushButton(QStringLiteral("暂停(&P)"), this)),
      save_(new QPushButton(QStringLiteral("保存(&S)"), this)),
      chooser_([](QWidget* p) {
          return QFileDialog::getSaveFileName(p, QStringLiteral("保存"), SaveFileName(QDateTime::currentDateTime()),
                                              QStringLiteral("文本文件 (*.txt);;所有文件 (*)"));
      })
{
    setObjectName(QStringLiteral("MonitorWindow"));
    setWindowTitle(QStringLiteral("通讯监视"));
    // The main window alone decides when the program ends.
    setAttribute(Qt::WA_QuitOnClose, false);

    pause_->setCheckable(true);
    // Alt and the letter press them (the README lists the keys); the name is the word alone.
    for (QPushButton* b : {clear_, pause_, save_}) {
        b->setAutoDefault(false);
        b->setAccessibleName(b->text().section(QLatin1Char('('), 0, 0));
    }
    counterLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    shown_ = new RowFilterModel(this);
    shown_->setSourceModel(model_);
    view_->setModel(shown_);
    view_->setAccessibleName(QStringLiteral("通讯记录"));
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setWordWrap(false);
    // A long device path keeps its COMn and its end.
    view_->setTextElideMode(Qt::ElideMiddle);
    view_->setShowGrid(false);
    view_->verticalHeader()->hide();
    view_->verticalHeader()->setDefaultSectionSize(view_->fontMetrics().height() + 4);
    view_->horizontalHeader()->setStretchLastSection(true);
    view_->horizontalHeader()->setHighlightSections(false);
    // Widths from a typical row, once: measuring every row as it comes would cost per row.
    // The bytes of a request fit; a longer reply is elided here and whole in its tooltip.
    const QFontMetrics fm = view_->fontMetrics();
    const char* const sample[WireRow::ColumnCount - 1] = {
        "0000-00-00 00:00:00.000", "打开串口", "标定工作站", "COM1 (/dev/ttyUSB0)", "115200bps 无校验 1位", "站 255", "写参数 45 = 65535 (0xFFFF)",
        "00 32 00 07 06 00 8B BE", "首字节 000.0 ms，完成 0000.0 ms"};
    for (int c = 0; c < WireRow::ColumnCount - 1; ++c) {
        const QFontMetrics m = c == WireRow::Bytes ? QFontMetrics(model_->bytesFont()) : fm;
        view_->setColumnWidth(c, m.horizontalAdvance(QString::fromUtf8(sample[c])) + 16);
    }
    view_->installEventFilter(this);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(counterLabel_, 1);
    buttons->addWidget(clear_);
    buttons->addWidget(pause_);
    buttons->addWidget(save_);
    // The filter row: what is shown, never what is counted.
    faultsOnly_ = new QCheckBox(QStringLiteral("只看故障"), this);
    station_ = new QSpinBox(this);
    // -1 is below each real station number and stands for all stations: the spin box shows the
    // special text at its minimum, and RowMatches skips the station test for a negative value.
    station_->setRange(-1, 255);
    station_->setValue(-1);
    station_->setSpecialValueText(QStringLiteral("所有站"));
    station_->setPrefix(QStringLiteral("站 "));
    station_->setAccessibleName(QStringLiteral("站"));
    kind_ = new QComboBox(this);
    // The order of the entries has to match kinds in ApplyFilter, which is indexed by their
    // position.
    kind_->addItems({QStringLiteral("全部请求"), QStringLiteral("读"), QStringLiteral("写"), QStringLiteral("打开")});
    kind_->setAccessibleName(QStringLiteral("请求种类"));
    search_ = new QLineEdit(this);
    search_->setPlaceholderText(QStringLiteral("查找字节或文字"));
    search_->setAccessibleName(QStringLiteral("查找"));
    search_->setClearButtonEnabled(true);
    auto* filters = new QHBoxLayout;
    filters->addWidget(faultsOnly_);
    filters->addWidget(station_);
    filters->addWidget(kind_);
    filters->addWidget(search_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addLayout(filters);
    layout->addWidget(view_, 1);
    connect(faultsOnly_, &QCheckBox::toggled, this, [this] { ApplyFilter(); });
    connect(station_, &QSpinBox::valueChanged, this, [this] { ApplyFilter(); });
    connect(kind_, &QComboBox::currentIndexChanged, this, [this] { ApplyFilter(); });
    connect(search_, &QLineEdit::textChanged, this, [this] { ApplyFilter(); });
    resize(1280, 420);

    connect(clear_, &QPushButton::clicked, this, [this] { ClearAll(); });
    connect(pause_, &QPushButton::toggled, this, [this](bool on) {
        const std::lock_guard lock(mutex_);
        paused_ = on;
    });
    connect(save_, &QPushButton::clicked, this, [this] { SaveClicked(); });
    counterLabel_->setText(counters_.Text());
}

MonitorWindow::~MonitorWindow() = default;

void MonitorWindow::Observe(const WireEvent& event)
{
    const std::lock_guard lock(mutex_);
    counters_.Count(event);
    // A pause stops the rows, not the counters: events that come meanwhile are counted but never
    // get a row, even after the pause ends.
    if (!paused_) {
        pending_.push_back(event);
        // The model keeps no more than this, so neither does the queue.
        if (pending_.size() > static_cast<size_t>(model_->limit()))
            pending_.pop_front();
    }
    // One posted Flush serves all events queued until it runs: 200 events in a burst cost one
    // call. It is posted during a pause too, since the counters still have to be redrawn.
    if (!flushPosted_) {
        flushPosted_ = true;
        QMetaObject::invokeMethod(this, &MonitorWindow::Flush, Qt::QueuedConnection);
    }
}

void MonitorWindow::Flush()
{
    std::deque<WireEvent> events;
    QString counts;
    {
        // Swapping out the queue keeps the lock short, so the link does not wait while rows are
        // formatted. The flag is cleared under the same lock as the swap: an event that comes
        // later finds it false and posts the next Flush, so none is left lying in the queue.
        const std::lock_guard lock(mutex_);
        events.swap(pending_);
        counts = counters_.Text();
        flushPosted_ = false;
    }
    counterLabel_->setText(counts);
    if (events.empty())
        return;
    std::vector<WireRow> rows;
    rows.reserve(events.size());
    for (const WireEvent& e : events)
        rows.push_back(FormatWireRow(e));
    QScrollBar* bar = view_->verticalScrollBar();
    // Taken before Append, which moves the maximum. Someone reading at the end keeps following new
    // rows; someone who scrolled up is not pulled away.
    const bool atEnd = bar->value() == bar->maximum();
    // The top visible row is kept as a model row, since the drop at the limit shifts model rows;
    // -1 means that no row is shown.
    const int topShown = view_->rowAt(0);
    const int top = topShown >= 0 ? shown_->mapToSource(shown_->index(topShown, 0)).row() : -1;
    const int before = model_->rowCount();
    const int added = static_cast<int>(rows.size());
    model_->Append(std::move(rows));
    if (atEnd) {
        view_->scrollToBottom();
    } else if (top >= 0) {
        // Rows dropped at the limit: the view stays on the rows the user is reading.
        const int dropped = before + added - model_->rowCount();
        // With a limit of 1000 and a full model, 30 new rows give 1000 + 30 - 1000 = 30 dropped,
        // so the row that was 400 is now 370. If the row itself was dropped, max stops at row 0.
        if (dropped > 0) {
            const QModelIndex still = shown_->mapFromSource(model_->index(std::max(0, top - dropped), 0));
            if (still.isValid())
                view_->scrollTo(still, QAbstractItemView::PositionAtTop);
        }
    }
}

void MonitorWindow::ApplyFilter()
{
    static const WireRow::Kind kinds[] = {WireRow::Kind::Other, WireRow::Kind::Read, WireRow::Kind::Write,
                                          WireRow::Kind::Open};
    RowFilter f;
    f.faultsOnly = faultsOnly_->isChecked();
    f.station = station_->value();
    f.kind = kinds[std::clamp(kind_->currentIndex(), 0, 3)];
    f.text = search_->text().trimmed();
    shown_->SetFilter(f);
}

void MonitorWindow::ClearAll()
{
    {
        const std::lock_guard lock(mutex_);
        // Events still waiting go too, or a Flush already posted would bring back rows from before
        // the clearing.
        pending_.clear();
        counters_.Clear();
    }
    model_->Clear();
    // counters() locks mutex_ itself, so it has to be called after the block above has released
    // it.
    counterLabel_->setText(counters().Text());
}

WireCounters MonitorWindow::counters() const
{
    const std::lock_guard lock(mutex_);
    return counters_;
}

void MonitorWindow::ShowBeside(std::initializer_list<QWidget*> windows)
{
    // Closed, the window only hides and goes on collecting: a key in the main window brings
    // it back, as F12 does the calibration window.
    QWidget* main = windows.size() ? *windows.begin() : nullptr;
    // Made once, however often this is called: two shortcuts with the same key in one window would
    // be ambiguous and neither would fire activated.
    if (main && !shortcut_) {
        shortcut_ = new QShortcut(QKeySequence(Qt::Key_F11), main);
        connect(shortcut_, &QShortcut::activated, this, &MonitorWindow::ShowAgain);
    }
    kv::ShowBeside(this, windows);
}

void MonitorWindow::ShowAgain()
{
    kv::ShowAgain(this);
}

bool MonitorWindow::Save(const QString& path, QString& error)
{
    // Brings events still in the queue into the model, so that the file has them.
    Flush();
    QByteArray text = TabHeader().toUtf8() + '\n';
    // Goes through model_, not shown_: the file gets the rows the filter hides as well.
    for (int i = 0; i < model_->rowCount(); ++i)
        text += model_->row(i).TabLine().toUtf8() + '\n';
    // QSaveFile writes to a temporary file that replaces the target at commit, so a failed save
    // leaves an older file of that name as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

void MonitorWindow::SaveClicked()
{
    const QString path = chooser_ ? chooser_(this) : QString();
    if (path.isEmpty())
        return;
    QString error;
    if (!Save(path, error))
        QMessageBox::warning(this, windowTitle(), QStringLiteral("保存失败：%1\n%2").arg(path, error));
}

QString MonitorWindow::SelectedText() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows())
        rows.push_back(shown_->mapToSource(index).row());
    // The selection comes in no fixed order; model rows ascend in the order of arrival.
    std::sort(rows.begin(), rows.end());
    QString text;
    for (int row : rows)
        text += model_->row(row).Line() + QLatin1Char('\n');
    return text;
}

void MonitorWindow::CopySelection()
{
    const QString text = SelectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

bool MonitorWindow::eventFilter(QObject* watched, QEvent* event)
{
    // Taken before the table view sees it, whose own copy puts just the current cell on the
    // clipboard.
    if (watched == view_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        CopySelection();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace kv::monitor
