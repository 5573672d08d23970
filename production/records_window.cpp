/*
 * Shows stored calibration runs in a window with three tabs: a filtered list, the history of one
 * unit, and yields per group with a chart, plus CSV export and a dialog for one full record. A
 * search reads the filter widgets into a RunFilter and hands it to RunsModel, which loads one
 * page; the view then asks the model for more as it scrolls. Yields and export build their filter
 * from the same widgets, so the first tab steers them too. All of it reads through the one
 * ProductionStore the window owns, and messages reach the user through say() and the status label.
 */
#include "production/records_window.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "formlib/palette.h"

namespace kv::production {

namespace {

// Works on the text alone: "2024-05-01T08:30:15.250Z" becomes "2024-05-01 08:30:15". The first 19
// characters end at the seconds, no time zone is converted, and a shorter or empty text passes
// through without an error.
QString Day(const QString& iso)
{
    return QString(iso).replace('T', ' ').left(19);
}

// The table is made without a parent; it gets one when the caller puts it in a page's layout.
// Cells cannot be edited, since the rows only mirror the database.
QTableWidget* Table(const QStringList& headers)
{
    auto* t = new QTableWidget(0, headers.size());
    t->setHorizontalHeaderLabels(headers);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->verticalHeader()->hide();
    t->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    t->horizontalHeader()->setStretchLastSection(true);
    return t;
}

// The cells must come in the order of the headers given to Table(). The table owns the new items
// and deletes them when its row count is set back to 0.
void AddRow(QTableWidget* t, const QStringList& cells)
{
    const int row = t->rowCount();
    t->insertRow(row);
    for (int c = 0; c < cells.size(); ++c)
        t->setItem(row, c, new QTableWidgetItem(cells[c]));
}

// Failures in red, as dark or light as the background needs to read it.
QColor FailColour(QPalette::ColorRole background = QPalette::Base)
{
    // The palette is read at each call and not kept, so the shade follows a change of theme.
    return Readable(QColor(0xd0, 0, 0), QGuiApplication::palette().color(background));
}

// One decimal place: 66.666 shows as "66.7%".
QString Percent(double v)
{
    return QString::number(v, 'f', 1) + '%';
}

} // namespace

// "incomplete" has no branch of its own: it shares the last line with an empty or unknown key. A
// new verdict therefore reads as 未完成 until it gets a branch here.
QString VerdictText(const QString& key)
{
    if (key == QLatin1String("pass"))
        return QStringLiteral("合格");
    if (key == QLatin1String("fail"))
        return QStringLiteral("不合格");
    if (key == QLatin1String("unverified"))
        return QStringLiteral("未验证");
    if (key == QLatin1String("error"))
        return QStringLiteral("出错");
    return QStringLiteral("未完成");
}

// A unit run alone has position 0 and gets an empty cell, not a "0".
QString PositionText(int position)
{
    return position > 0 ? QString::number(position) : QString();
}

// Three states: no value gives "-", so a phase without a result does not look like a failed one.
QString PassText(const std::optional<bool>& pass)
{
    return !pass ? QStringLiteral("-") : *pass ? QStringLiteral("合格") : QStringLiteral("不合格");
}

// Takes the JSON shape that ProductionStore::loadRecord returns. The result is read as HTML, so
// text from the record goes through esc first, or a "<" in a name would be taken for markup. esc
// yields an empty text for anything but a JSON string, which is why numbers are formatted
// separately.
QString RunHtml(const QJsonObject& r)
{
    auto esc = [](const QJsonValue& v) { return v.toString().toHtmlEscaped(); };
    QString h = QStringLiteral("<h2>%1　%2</h2><table>").arg(esc(r["serial"]), VerdictText(r["verdict"].toString()));
    auto field = [&h](const QString& k, const QString& v) {
        h += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(k, v);
    };
    // Records without a certificate number, among them those that lack the key altogether, get no
    // such row.
    if (!r["certificate"].toString().isEmpty())
        field(QStringLiteral("证书编号"), esc(r["certificate"]));
    field(QStringLiteral("操作员"), esc(r["operator"]));
    if (r["position"].toInt() > 0)
        field(QStringLiteral("表位"), PositionText(r["position"].toInt()));
    field(QStringLiteral("开始"), Day(r["started"].toString()));
    field(QStringLiteral("结束"), Day(r["finished"].toString()));
    field(QStringLiteral("准确度等级"), QString::number(r["accuracy_class"].toDouble()));
    field(QStringLiteral("额定值"), QStringLiteral("%1 V, %2 A").arg(r["rated_voltage"].toDouble()).arg(r["rated_current"].toDouble()));
    field(QStringLiteral("标准设备"), esc(r["equipment"]));
    field(QStringLiteral("标定计划"), esc(r["plan"]));
    field(QStringLiteral("软件版本"), esc(r["tool_version"]));
    // The test is for an explicit null, which loadRecord writes when no step stopped the run; a
    // missing key would be undefined, which isNull() does not accept.
    if (!r["stopped_step"].isNull())
        field(QStringLiteral("停止"), esc(r["stopped_step"]) + QStringLiteral("：") + esc(r["stop_reason"]));
    h += QStringLiteral("</table>");
    // The results after calibration come first, then those as received. A phase without points is
    // left out with its heading, as in a run that stopped early.
    for (const auto& [key, title] : {std::pair{"as_left", QStringLiteral("标定后误差")},
                                     std::pair{"as_found", QStringLiteral("来样误差")}}) {
        const QJsonArray points = r[key]["points"].toArray();
        if (points.isEmpty())
            continue;
        h += QStringLiteral("<h3>%1</h3><table border=1 cellspacing=0 cellpadding=2>"
                            "<tr><th>验证点</th><th>量</th><th>测量值</th><th>误差%</th><th>结果</th></tr>")
                 .arg(title);
        for (const QJsonValue& p : points)
            for (const QJsonValue& q : p["quantities"].toArray()) {
                const bool judged = q["judged"].toBool();
                // All five values go in with one arg() call. Chained calls would search the text
                // already inserted, so a name containing "%2" would swallow the next value.
                h += QStringLiteral("<tr><td>%1</td><td>%2</td><td align=right>%3</td><td align=right>%4</td><td>%5</td></tr>")
                         .arg(esc(p["name"]), esc(q["quantity"]), QString::number(q["measured"].toDouble(), 'f', 4),
                              judged ? QString::number(q["error_percent"].toDouble(), 'f', 3) : QStringLiteral("-"),
                              !judged ? QStringLiteral("不判定")
                              : q["pass"].toBool() ? QStringLiteral("合格")
                                                   : QStringLiteral("<b style='color:%1'>不合格</b>").arg(FailColour().name()));
            }
        h += QStringLiteral("</table>");
    }
    h += QStringLiteral("<h3>步骤</h3><p>");
    // Each step becomes "title：status；", with the failure in brackets before the semicolon only
    // when there is one.
    for (const QJsonValue& s : r["steps"].toArray())
        h += QStringLiteral("%1：%2%3；").arg(esc(s["title"]), esc(s["status"]),
                                            s["failure"].toString().isEmpty() ? QString()
                                                                              : QStringLiteral("（%1）").arg(esc(s["failure"])));
    return h + QStringLiteral("</p>");
}

// Starts a new list between the begin and end of a model reset, so the view drops its old indexes.
// The store is not owned: it and the filter are kept for fetchMore(), so the store must outlive
// the model's use of it or be replaced by a null one, which also empties the list.
void RunsModel::reset(ProductionStore* store, const RunFilter& filter)
{
    beginResetModel();
    store_ = store;
    filter_ = filter;
    // One more than a page says whether there is another.
    rows_ = store ? FindRuns(*store, filter, std::nullopt, kPage + 1) : QList<RunRow>();
    // With kPage at 100, 101 rows back mean that more exist. The extra row is dropped here and
    // read again as the first of the next page; 100 rows or fewer end the list.
    more_ = rows_.size() > kPage;
    if (more_)
        rows_.removeLast();
    endResetModel();
}

// Counts the rows loaded so far, not all that match. A valid parent is a cell, and cells in a
// table have no children.
int RunsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_.size();
}

// The 9 has to agree with the cases in data() and with the header list.
int RunsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 9;
}

// Answers two roles: the display text, and a red foreground for the verdict column of a failed
// run. The column numbers are positions in the header list, so moving a column means changing
// both, and the 2 in the colour test as well.
QVariant RunsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const RunRow& r = rows_[index.row()];
    if (role == Qt::ForegroundRole && index.column() == 2 && r.verdict == QLatin1String("fail"))
        return FailColour();
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case 0: return Day(r.finished);
    case 1: return r.serial;
    case 2: return VerdictText(r.verdict);
    case 3: return PassText(r.asFoundPass);
    case 4: return PassText(r.asLeftPass);
    case 5: return r.operatorName;
    case 6: return r.bench;
    case 7: return PositionText(r.position);
    case 8: return r.stoppedStep;
    }
    return {};
}

QVariant RunsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Built once, on first use. value() returns an empty text for a section outside the list,
    // where indexing would not be allowed.
    static const QStringList headers{QStringLiteral("结束"), QStringLiteral("序列号"), QStringLiteral("结论"),
                                     QStringLiteral("来样"), QStringLiteral("标定后"), QStringLiteral("操作员"),
                                     QStringLiteral("工位"), QStringLiteral("表位"), QStringLiteral("停止步骤")};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return headers.value(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// The view asks this when it nears its end and calls fetchMore() if the answer is true. Only the
// root, an invalid parent, can have more rows.
bool RunsModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && more_;
}

void RunsModel::fetchMore(const QModelIndex& parent)
{
    if (parent.isValid() || !more_ || !store_ || rows_.isEmpty())
        return;
    // Continues after the last loaded row, not at a row count, so runs stored since the search do
    // not shift the page and repeat rows. The id goes along because several runs can share one
    // finish time.
    QList<RunRow> page = FindRuns(*store_, filter_, PageKey{rows_.last().finished, rows_.last().id}, kPage + 1);
    more_ = page.size() > kPage;
    if (more_)
        page.removeLast();
    // An empty page would give beginInsertRows() a last row before its first. more_ is already
    // false by then, so the view stops asking.
    if (page.isEmpty())
        return;
    // The range includes both ends: with 100 rows loaded and 100 fetched it is 100 to 199. The
    // rows may be appended only between the begin and end calls, or the view and the model
    // disagree.
    beginInsertRows({}, rows_.size(), rows_.size() + page.size() - 1);
    rows_ += page;
    endInsertRows();
}

// update() only schedules the painting, so the rows have to be kept for paintEvent().
void YieldChart::setRows(const QList<YieldRow>& rows)
{
    rows_ = rows;
    update();
}

// Draws the scale and legend first, so an empty chart still shows its frame, then a pair of bars
// for each group.
void YieldChart::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QColor first = palette().color(QPalette::Highlight);
    const QColor final(0x3c, 0xa0, 0x50);
    const int fh = fontMetrics().height();
    // The margins leave room for the "100%" labels at the left, the legend at the top and the
    // group names at the bottom.
    const QRect plot = rect().adjusted(fontMetrics().horizontalAdvance("100%") + 8, fh + 8, -8, -fh - 8);
    p.setPen(palette().color(QPalette::Text));
    for (int pct : {0, 50, 100}) {
        // Widget coordinates grow downwards, so a percentage is subtracted from the bottom: with a
        // bottom of 230 and a height of 200, 50% lies at 130 and 100% at 30.
        const int y = plot.bottom() - plot.height() * pct / 100;
        p.drawText(QRect(0, y - fh / 2, plot.left() - 4, fh), Qt::AlignRight | Qt::AlignVCenter, QString::number(pct) + '%');
        p.drawLine(plot.left(), y, plot.right(), y);
    }
    // The legend above the plot.
    p.fillRect(QRect(plot.left(), 2, fh, fh), first);
    p.drawText(plot.left() + fh + 4, 2 + fh - fontMetrics().descent(), QStringLiteral("一次合格率"));
    // The second legend entry starts after the first one's square and text, measured in the
    // current font.
    const int second = plot.left() + fh + 12 + fontMetrics().horizontalAdvance(QStringLiteral("一次合格率"));
    p.fillRect(QRect(second, 2, fh, fh), final);
    p.drawText(second + fh + 4, 2 + fh - fontMetrics().descent(), QStringLiteral("最终合格率"));
    if (rows_.isEmpty())
        return;
    // Each group gets an equal slot. A plot 500 wide with 5 groups has slots of 100 and bars of
    // 35; the first pair meets at 50 from the left edge and covers 15 to 85. Very narrow slots
    // still get bars one pixel wide.
    const double slot = double(plot.width()) / rows_.size();
    const int bar = std::max(1, int(slot * 0.35));
    for (int i = 0; i < rows_.size(); ++i) {
        const int x = plot.left() + int(slot * i + slot / 2);
        for (const auto& [value, colour, dx] : {std::tuple{rows_[i].firstPassYield(), first, -bar},
                                                std::tuple{rows_[i].finalYield(), final, 0}}) {
            const int h = int(plot.height() * value / 100);
            p.fillRect(QRect(x + dx, plot.bottom() - h, bar, h), colour);
        }
        // The name is cut in the middle to fit its slot, which keeps its beginning and end
        // readable.
        p.drawText(QRect(x - int(slot / 2), plot.bottom() + 4, int(slot), fh), Qt::AlignCenter,
                   fontMetrics().elidedText(rows_[i].group, Qt::ElideMiddle, int(slot)));
    }
}

// Builds all widgets before touching the database, because a failed open is reported through
// say(), which needs status_. Every path leaves a usable window object; the first search runs only
// when the store has opened.
RecordsWindow::RecordsWindow(const std::optional<DatabaseTarget>& target, const QString& why, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("生产记录"));
    tabs_ = new QTabWidget;

    auto* runsPage = new QWidget;
    auto* filters = new QFormLayout;
    serial_ = new QLineEdit;
    serial_->setPlaceholderText(QStringLiteral("序列号或其一部分，可扫码"));
    from_ = new QLineEdit;
    to_ = new QLineEdit;
    for (QLineEdit* e : {from_, to_})
        e->setPlaceholderText(QStringLiteral("yyyy-MM-dd"));
    operator_ = new QLineEdit;
    bench_ = new QLineEdit;
    verdict_ = new QComboBox;
    // The item data is what filter() reads; an empty one does not narrow the search.
    verdict_->addItem(QStringLiteral("全部"), QString());
    for (const char* key : {"pass", "fail", "incomplete", "unverified", "error"})
        verdict_->addItem(VerdictText(key), QString::fromLatin1(key));
    auto* dates = new QHBoxLayout;
    dates->addWidget(from_);
    dates->addWidget(new QLabel(QStringLiteral("至")));
    dates->addWidget(to_);
    serial_->setAccessibleName(QStringLiteral("序列号"));
    from_->setAccessibleName(QStringLiteral("起始日期"));
    to_->setAccessibleName(QStringLiteral("结束日期"));
    operator_->setAccessibleName(QStringLiteral("操作员"));
    bench_->setAccessibleName(QStringLiteral("工位"));
    verdict_->setAccessibleName(QStringLiteral("结论"));
    filters->addRow(QStringLiteral("序列号"), serial_);
    filters->addRow(QStringLiteral("日期"), dates);
    filters->addRow(QStringLiteral("操作员"), operator_);
    filters->addRow(QStringLiteral("工位"), bench_);
    filters->addRow(QStringLiteral("结论"), verdict_);
    auto* searchButton = new QPushButton(QStringLiteral("查询"));
    auto* openButton = new QPushButton(QStringLiteral("打开记录"));
    auto* historyButton = new QPushButton(QStringLiteral("单元履历"));
    auto* exportButton = new QPushButton(QStringLiteral("导出CSV…"));
    auto* actions = new QHBoxLayout;
    for (QPushButton* b : {searchButton, openButton, historyButton, exportButton}) {
        b->setAccessibleName(b->text());
        actions->addWidget(b);
    }
    actions->addStretch();
    runs_ = new QTableView;
    runs_->setAccessibleName(QStringLiteral("记录"));
    // The view does not take ownership: the model is a member of the window.
    runs_->setModel(&model_);
    runs_->setSelectionBehavior(QAbstractItemView::SelectRows);
    runs_->setSelectionMode(QAbstractItemView::SingleSelection);
    runs_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    runs_->verticalHeader()->hide();
    runs_->horizontalHeader()->setStretchLastSection(true);
    runs_->verticalHeader()->setDefaultSectionSize(runs_->fontMetrics().height() + 6);
    auto* runsLayout = new QVBoxLayout(runsPage);
    runsLayout->addLayout(filters);
    runsLayout->addLayout(actions);
    runsLayout->addWidget(runs_, 1);
    tabs_->addTab(runsPage, QStringLiteral("记录"));

    auto* historyPage = new QWidget;
    historySerial_ = new QLineEdit;
    historySerial_->setAccessibleName(QStringLiteral("履历序列号"));
    historySerial_->setPlaceholderText(QStringLiteral("序列号"));
    history_ = Table({QStringLiteral("开始"), QStringLiteral("结论"), QStringLiteral("来样"), QStringLiteral("标定后"),
                      QStringLiteral("工位"), QStringLiteral("表位"), QStringLiteral("操作员"), QStringLiteral("复测")});
    history_->setAccessibleName(QStringLiteral("单元履历"));
    auto* historyLayout = new QVBoxLayout(historyPage);
    historyLayout->addWidget(historySerial_);
    historyLayout->addWidget(history_, 1);
    tabs_->addTab(historyPage, QStringLiteral("单元履历"));

    auto* yieldPage = new QWidget;
    group_ = new QComboBox;
    group_->setAccessibleName(QStringLiteral("分组"));
    // The order must match YieldGroup (Day, Bench, Operator), since showYields() casts the index
    // to it.
    group_->addItems({QStringLiteral("按日"), QStringLiteral("按工位"), QStringLiteral("按操作员")});
    yields_ = Table({QStringLiteral("分组"), QStringLiteral("单元"), QStringLiteral("次数"), QStringLiteral("一次合格率"),
                     QStringLiteral("最终合格率"), QStringLiteral("最常见不合格量")});
    yields_->setAccessibleName(QStringLiteral("合格率"));
    chart_ = new YieldChart;
    auto* yieldLayout = new QVBoxLayout(yieldPage);
    auto* groupRow = new QHBoxLayout;
    groupRow->addWidget(new QLabel(QStringLiteral("合格率（按“记录”页的条件）")));
    groupRow->addWidget(group_);
    groupRow->addStretch();
    yieldLayout->addLayout(groupRow);
    yieldLayout->addWidget(yields_, 1);
    yieldLayout->addWidget(chart_, 1);
    tabs_->addTab(yieldPage, QStringLiteral("合格率"));

    status_ = new QLabel;
    status_->setAccessibleName(QStringLiteral("状态"));
    status_->setWordWrap(true);
    auto* top = new QVBoxLayout(this);
    top->addWidget(tabs_, 1);
    top->addWidget(status_);

    connect(searchButton, &QPushButton::clicked, this, &RecordsWindow::search);
    for (QLineEdit* e : {serial_, from_, to_, operator_, bench_})
        connect(e, &QLineEdit::returnPressed, this, &RecordsWindow::search);
    // activated fires only when the user picks an entry, not when code changes the index.
    connect(verdict_, &QComboBox::activated, this, &RecordsWindow::search);
    connect(runs_, &QTableView::activated, this, [this](const QModelIndex& i) { openRun(i.row()); });
    connect(openButton, &QPushButton::clicked, this, [this] {
        if (runs_->currentIndex().isValid())
            openRun(runs_->currentIndex().row());
    });
    connect(historyButton, &QPushButton::clicked, this, [this] {
        if (runs_->currentIndex().isValid())
            showHistory(model_.run(runs_->currentIndex().row()).serial);
    });
    connect(exportButton, &QPushButton::clicked, this, &RecordsWindow::exportCsv);
    connect(historySerial_, &QLineEdit::returnPressed, this, [this] { showHistory(historySerial_->text()); });
    connect(group_, &QComboBox::activated, this, &RecordsWindow::showYields);
    // The tabs are numbered in the order they were added, so 2 is the yields page and 1, used by
    // showHistory(), the history. Entering the yields recomputes them, which takes in filter edits
    // made meanwhile on the first tab.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int tab) {
        if (tab == 2)
            showYields();
    });

    // store_ stays null here, and the actions that need it return early.
    if (!target) {
        say(why, true);
        return;
    }
    store_ = std::make_unique<ProductionStore>(*target);
    if (!store_->open()) {
        say(store_->error(), true);
        return;
    }
    search();
}

// The view is a child widget and is deleted by QWidget's destructor, after the members model_ and
// store_ are gone.
RecordsWindow::~RecordsWindow()
{
    // The model's rows go before the connection they came from.
    model_.reset(nullptr, {});
}

QString RecordsWindow::status() const
{
    return status_->text();
}

// The label lies on the window's background, so the red is chosen against that colour. An ordinary
// message clears the style sheet, or the red of an earlier error would stay.
void RecordsWindow::say(const QString& text, bool error)
{
    status_->setText(text);
    status_->setStyleSheet(error ? QStringLiteral("color: %1").arg(FailColour(QPalette::Window).name()) : QString());
}

// Returns nothing when a date cannot be read; the message and the focus are set by then, so
// callers just return.
std::optional<RunFilter> RecordsWindow::filter()
{
    RunFilter f;
    f.serial = serial_->text();
    // Each edit is paired with the field it fills, so both dates go through the same check. An
    // empty edit leaves its date invalid, which means no limit; "2024-02-30" is refused.
    for (auto [edit, date] : {std::pair{from_, &f.from}, std::pair{to_, &f.to}}) {
        const QString text = edit->text().trimmed();
        if (text.isEmpty())
            continue;
        *date = QDate::fromString(text, Qt::ISODate);
        if (!date->isValid()) {
            say(QStringLiteral("日期“%1”无效，应为 yyyy-MM-dd").arg(text), true);
            edit->setFocus();
            return std::nullopt;
        }
    }
    // Operator and bench are matched exactly, so a stray blank at either end would find nothing.
    f.operatorName = operator_->text().trimmed();
    f.bench = bench_->text().trimmed();
    f.verdict = verdict_->currentData().toString();
    return f;
}

// With an invalid date the rows of the previous search stay in place.
void RecordsWindow::search()
{
    if (!store_ || !store_->isOpen())
        return;
    const std::optional<RunFilter> f = filter();
    if (!f)
        return;
    model_.reset(store_.get(), *f);
    runs_->resizeColumnsToContents();
    // Selecting the first row also makes it current, so the open and history buttons work at once.
    if (model_.rowCount() > 0)
        runs_->selectRow(0);
    // The count covers loaded rows only. With 250 matches the text speaks of the newest 100; with
    // 40 it gives 40 as the total.
    say(model_.rowCount() == 0 ? QStringLiteral("没有符合条件的记录")
        : model_.canFetchMore({}) ? QStringLiteral("最新的 %1 条记录，向下滚动显示更多").arg(model_.rowCount())
                                  : QStringLiteral("%1 条记录").arg(model_.rowCount()),
        false);
}

// The list holds only a summary of each run, so the full record is loaded by uid. The row is
// checked here because run() indexes without a check.
void RecordsWindow::openRun(int row)
{
    if (!store_ || row < 0 || row >= model_.rowCount())
        return;
    const RunRow run = model_.run(row);
    const std::optional<QJsonObject> record = store_->loadRecord(run.uid);
    if (!record) {
        say(store_->error().isEmpty() ? QStringLiteral("记录已不在数据库中") : store_->error(), true);
        return;
    }
    // The dialog is not modal, so several records can be open side by side. Deleting on close
    // keeps closed ones from piling up under the window.
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("运行记录 %1").arg(run.serial));
    auto* text = new QTextBrowser;
    text->setHtml(RunHtml(*record));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    auto* pdf = buttons->addButton(QStringLiteral("打开PDF"), QDialogButtonBox::ActionRole);
    pdf->setEnabled(!run.pdfFile.isEmpty());
    // The dialog outlives this call and later searches replace the model's rows, so the path is
    // captured by value.
    connect(pdf, &QPushButton::clicked, this, [this, file = run.pdfFile] {
        if (openPdf_)
            openPdf_(file);
        else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
            say(QStringLiteral("报告 %1 无法打开").arg(file), true);
    });
    // The Close button counts as a rejection; close() then triggers the deletion set above.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
    auto* layout = new QVBoxLayout(dialog);
    layout->addWidget(text);
    layout->addWidget(buttons);
    dialog->resize(640, 560);
    dialog->show();
}

void RecordsWindow::showHistory(const QString& serial)
{
    tabs_->setCurrentIndex(1);
    historySerial_->setText(serial.trimmed());
    // Cleared before the store is checked, so another unit's rows never stay under the new serial
    // number.
    history_->setRowCount(0);
    if (!store_ || !store_->isOpen())
        return;
    const QList<RunRow> runs = UnitHistory(*store_, serial);
    for (const RunRow& r : runs)
        AddRow(history_, {Day(r.started), VerdictText(r.verdict), PassText(r.asFoundPass), PassText(r.asLeftPass),
                          r.bench, PositionText(r.position), r.operatorName, r.retest ? QStringLiteral("复测") : QString()});
    say(runs.isEmpty() ? QStringLiteral("序列号 %1 没有记录").arg(serial.trimmed())
                       : QStringLiteral("序列号 %1：%2 次").arg(serial.trimmed()).arg(runs.size()),
        false);
}

// The table and the chart are filled from the same rows, so they show the same groups.
void RecordsWindow::showYields()
{
    yields_->setRowCount(0);
    if (!store_ || !store_->isOpen())
        return;
    const std::optional<RunFilter> f = filter();
    if (!f)
        return;
    const QList<YieldRow> rows = Yields(*store_, *f, static_cast<YieldGroup>(group_->currentIndex()));
    for (const YieldRow& y : rows)
        AddRow(yields_, {y.group, QString::number(y.units), QString::number(y.runs), Percent(y.firstPassYield()),
                         Percent(y.finalYield()), y.commonestFailure});
    chart_->setRows(rows);
}

// Writes all the runs the filter selects, not just the pages loaded in the list. The filter is
// read afresh, so edits count even if no search followed them.
void RecordsWindow::exportCsv()
{
    if (!store_ || !store_->isOpen())
        return;
    const std::optional<RunFilter> f = filter();
    if (!f)
        return;
    const QString path = chooseFile_ ? chooseFile_()
                                     : QFileDialog::getSaveFileName(this, QStringLiteral("导出CSV"),
                                                                    QStringLiteral("production-records.csv"),
                                                                    QStringLiteral("CSV (*.csv)"));
    // An empty path means the dialog was cancelled, which is no error and gets no message.
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target only in commit(). If writing
    // fails, commit() is not reached and an existing file of that name stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !ExportCsv(*store_, *f, file) || !file.commit()) {
        say(QStringLiteral("无法导出到 %1：%2").arg(path, file.errorString()), true);
        return;
    }
    say(QStringLiteral("已导出到 %1").arg(path), false);
}

} // namespace kv::production
