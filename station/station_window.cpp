/*
 * Runs calibrations from a window of three pages. start() checks the form, opens a journal and
 * starts a worker thread; runFinished() or, for several positions, positionsFinished() takes the
 * records back on the window's thread and sees them kept. The worker asks the technician through
 * ask(), which posts a prompt and sleeps until proceed() or stopRun() sets answer_ under mutex_.
 * Widgets belong to the window's thread, so the worker posts what it wants shown. A record that
 * could not be written stays pending, blocks the next start and the closing of the window, and
 * keeps its journal until a write succeeds.
 */
#include "station/station_window.h"

#include <QCheckBox>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <map>
#include <mutex>
#include <span>

#include "formlib/accessible.h"
#include "formlib/conversions.h"
#include "formlib/palette.h"
#include "station/equipment_dialog.h"
#include "station/positions.h"
#include "station/positions_view.h"
#include "instruments/bench_file.h"
#include "station/scan.h"
#include "station/verification.h"
#include "station/voltmeter.h"

namespace kv::station {

// The prompts, played by the operator in the window, asked from the worker thread.
class WindowOperator : public Operator {
public:
    // Lives on the worker's stack. The window's destructor waits for that worker, so the reference
    // outlasts it.
    explicit WindowOperator(StationWindow& w) : w_(w) {}
    Answer setSource(const SourceSetting& s, const QString& prompt) override
    {
        // Called on the worker thread and blocked there until the technician answers or the run is
        // stopped. Channel 0 is passed where the prompt concerns no channel.
        return w_.ask(PromptKind::Source, prompt, s, 0);
    }
    Answer resetUnit(const QString& prompt) override
    {
        return w_.ask(PromptKind::Reset, prompt, {}, 0);
    }
    std::optional<double> readVoltmeter(int channel, const QString& prompt) override
    {
        return w_.askVoltage(channel, prompt);
    }
    Answer notStable(const QString& message) override
    {
        return w_.ask(PromptKind::NotStable, message, {}, 0);
    }

private:
    StationWindow& w_;
};

// What a pass of several positions holds while it runs and until its records are kept.
struct StationWindow::Pass {
    // A place in this list is the index PositionsPass::stop() takes, not the position number: with
    // positions 1 and 3 scanned, position 3 has index 1.
    QList<int> positions; // the positions in the pass, in its order
    // Owns the links: each Position holds only a plain pointer, so these are let go after the
    // worker has been waited for.
    std::vector<std::shared_ptr<Bench>> benches;
    // Write listeners, progress callbacks and the worker hold plain pointers to these journals. A
    // journal leaves the map once its record is written; those of unwritten records wait here for
    // the retry.
    std::map<int, std::unique_ptr<RunJournal>> journals; // by position
    std::vector<std::unique_ptr<PostedProgress>> progress;
    QSet<int> ended; // positions whose run has ended
    // Guards live and stopsBefore, which the worker and the window's thread both use.
    std::mutex mutex;
    // Points at an object on the worker's stack, so it is set and cleared under the mutex and a
    // stop cannot reach it after it is gone.
    PositionsPass* live = nullptr; // while the worker runs it
    QList<int> stopsBefore;        // indexes stopped before it was made
};

namespace {

// Writes `r` into `folder`, its journal told each name taken; the certificate number stays
// with the record for a retry elsewhere. Any thread.
WriteOutcome WriteWithJournal(Record& r, const QString& folder, RunJournal* journal)
{
    // journal may be null, as for the records of a pass whose journals could not be opened.
    const WriteOutcome w = WriteRecord(r, folder, [journal](const QString& path) {
        if (journal)
            journal->reserved(path);
    });
    if (!w.certificate.isEmpty())
        r.certificate = w.certificate;
    return w;
}

// However the run ended (done, failed, stopped, or the program ending): the source off, and
// each record with the instruments' identities.
void EndHandsFree(InstrumentOperator& op, std::span<Record> records)
{
    // One source serves every record here, so it is switched off once and the same outcome is
    // copied into each. This comes before the records are posted or written, so that they carry
    // it.
    const QString off = op.switchOff();
    for (Record& r : records) {
        r.sourceOffFailure = off;
        r.instruments = op.identities();
    }
}

QLabel* Caption(const QString& text, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setAccessibleName(text);
    return l;
}

// The station follows the platform theme: a warning or failure colour is made readable
// (contrast 4.5 or more) on the background it is shown on, light or dark.
QColor Shown(const QColor& hue, const QWidget* on, QPalette::ColorRole background)
{
    return Readable(hue, on->palette().color(background));
}

// Returns only the opening tag. The caller closes it and escapes the text between, because a label
// given a tag reads its text as HTML.
QString FontColour(const QColor& hue, const QWidget* on)
{
    return QStringLiteral("<font color=%1>").arg(Shown(hue, on, on->backgroundRole()).name());
}

const QColor kRed(255, 0, 0), kOrange(204, 102, 0), kGreen(0, 170, 0), kFailedRow(255, 200, 200);

// Read as the main window reads typed numbers: the user's decimal sign, no group separators,
// finite. A lenient reading took "10.000" under a comma locale as 10000.
std::optional<double> Number(const QString& text)
{
    // StrToFloat reports bad text by throwing. The empty result lets the callers word their own
    // message instead.
    try {
        return StrToFloat(text);
    } catch (const Exception&) {
        return std::nullopt;
    }
}

// What Number() reads back: the user's decimal sign and no group separators.
QString NumberText(double v)
{
    // Twelve significant digits hide binary tails: 0.1 + 0.2 is written with the digits 0.3 rather
    // than 0.30000000000000004.
    QLocale locale = QLocale::system();
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale.toString(v, 'g', 12);
}

} // namespace

StationWindow::StationWindow(Bench& bench, const PlanParse& plan, QWidget* parent)
    : QWidget(parent, Qt::Window), bench_(bench), plan_(plan)
{
    setWindowTitle(QStringLiteral("标定工作站"));
    setAccessibleName(QStringLiteral("标定工作站"));
    resize(820, 620);
    // A replaceable function: otherFolder() calls it and takes an empty result as cancelled.
    chooseFolder_ = [this] {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("记录文件夹"), folder_->text());
    };
    const StationSettings settings = LoadStationSettings();

    tabs_ = new QTabWidget(this);

    // The unit.
    auto* unitPage = new QWidget;
    auto* unitRow = new QHBoxLayout(unitPage);
    auto* unitBox = new QVBoxLayout;
    unitRow->addLayout(unitBox);
    auto* form = new QFormLayout;
    unitBox->addLayout(form);
    unitBox->addStretch(1);
    // Each field is its caption's buddy, so a screen reader says "caption, value".
    auto field = [&](const QString& name, auto* w) {
        QLabel* caption = Caption(name + QStringLiteral("："), unitPage);
        NameAfterLabel(w, caption);
        form->addRow(caption, w);
        return w;
    };
    serial_ = field(QStringLiteral("序列号"), new QLineEdit);
    operator_ = field(QStringLiteral("操作员"), new QLineEdit(settings.operatorName));
    class_ = field(QStringLiteral("准确度等级"), new QComboBox);
    for (double c : AccuracyClasses())
        class_->addItem(QString::number(c), c);
    // indexOf gives -1 for a remembered class that is not offered; the lower bound turns that into
    // the first entry.
    class_->setCurrentIndex(std::max(0, int(AccuracyClasses().indexOf(settings.accuracyClass))));
    ratedVoltage_ = field(QStringLiteral("额定电压"), new QLineEdit(QStringLiteral("220")));
    ratedCurrent_ = field(QStringLiteral("额定电流"), new QLineEdit(QStringLiteral("10")));
    // The items this run uses are checked; "编辑…" keeps the bench's list.
    // A check box an item, so a screen reader says each item and whether it is used.
    equipment_ = field(QStringLiteral("标准设备"), new QWidget);
    new QVBoxLayout(equipment_);
    equipment_->layout()->setContentsMargins(0, 0, 0, 0);
    editEquipment_ = new QPushButton(QStringLiteral("编辑标准设备(&E)…"));
    editEquipment_->setAccessibleName(QStringLiteral("编辑标准设备"));
    {
        auto* row = new QHBoxLayout;
        row->addWidget(editEquipment_);
        row->addStretch(1);
        form->addRow(QString(), row);
    }
    equipmentList_ = settings.equipment;
    showEquipment(settings.chosenEquipment);
    connect(editEquipment_, &QPushButton::clicked, this, &StationWindow::editEquipment);
    ambient_ = field(QStringLiteral("环境温度"), new QLineEdit);
    ambient_->setPlaceholderText(QStringLiteral("°C（可不填）"));
    humidity_ = field(QStringLiteral("环境湿度"), new QLineEdit);
    humidity_->setPlaceholderText(QStringLiteral("%RH（可不填）"));
    folder_ = field(QStringLiteral("记录文件夹"), new QLineEdit(settings.recordsFolder));
    {
        // The remembered file is held apart from the field, because setBenchFile() overwrites the
        // field with a path that must not be saved.
        settingsBenchFile_ = settings.benchFile;
        benchFile_ = new QLineEdit(settings.benchFile);
        benchFile_->setPlaceholderText(QStringLiteral("不填：每一步由操作员操作"));
        chooseBench_ = new QPushButton(QStringLiteral("选择…"));
        auto* row = new QWidget;
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(benchFile_, 1);
        h->addWidget(chooseBench_);
        QLabel* caption = Caption(QStringLiteral("测试台文件："), unitPage);
        NameAfterLabel(benchFile_, caption);
        form->addRow(caption, row);
        connect(chooseBench_, &QPushButton::clicked, this, [this] {
            const QString f = QFileDialog::getOpenFileName(this, QStringLiteral("测试台文件"), benchFile_->text(),
                                                           QStringLiteral("测试台文件 (*.json)"));
            if (!f.isEmpty()) {
                benchFile_->setText(f);
                // setText() does not emit editingFinished, so the chosen file's positions are
                // applied by hand here.
                benchFileChanged();
            }
        });
        // A typed path is loaded when Enter is pressed or the focus leaves, not at each character
        // of an unfinished name.
        connect(benchFile_, &QLineEdit::editingFinished, this, &StationWindow::benchFileChanged);
    }
    // Units calibrated in one pass; more than one shows the positions beside the form.
    positionCount_ = field(QStringLiteral("表位数"), new QSpinBox);
    positionCount_->setRange(1, instruments::kMaxPositions);
    positionCount_->setValue(settings.positionCount);
    // Kept apart from the views, which show the bench file's positions while it names several.
    // These are what the window returns to when the file no longer does.
    settingsPositions_ = settings.positions;
    positionsSettingsProblem_ = settings.positionsProblem;
    planLabel_ = new CaptionedLabel(QStringLiteral("标定计划"));
    form->addRow(Caption(QStringLiteral("标定计划："), unitPage), planLabel_);
    planLabel_->setWordWrap(true);
    if (plan_.plan)
        planLabel_->setText(plan_.plan->name);
    else
        planLabel_->setText(FontColour(kRed, planLabel_) + QStringLiteral("标定计划有误，无法开始：%1</font>")
                                                                .arg(plan_.error.toHtmlEscaped()));
    // Stays hidden until arrangePositions() is given more than one port.
    positionsColumn_ = new QWidget;
    positionsColumn_->hide();
    auto* column = new QVBoxLayout(positionsColumn_);
    column->setContentsMargins(0, 0, 0, 0);
    positionsScroll_ = new QScrollArea;
    // The grid widget follows the viewport's size; flowPositions() works out the columns from the
    // viewport's width.
    positionsScroll_->setWidgetResizable(true);
    positionsScroll_->setFrameShape(QFrame::NoFrame);
    auto* grid = new QWidget;
    positionsGrid_ = new QGridLayout(grid);
    positionsGrid_->setContentsMargins(0, 0, 0, 0);
    positionsScroll_->setWidget(grid);
    column->addWidget(positionsScroll_, 1);
    unitRow->addWidget(positionsColumn_, 1);
    tabs_->addTab(unitPage, QStringLiteral("被测单元"));

    // The sequence.
    auto* seqPage = new QWidget;
    auto* seq = new QVBoxLayout(seqPage);
    // Kept so that arrangePositions() can move promptBox_ out of this layout and back.
    sequenceBox_ = seq;
    steps_ = new QListWidget;
    steps_->setAccessibleName(QStringLiteral("步骤"));
    // One row a step in plan order, so that the index given to markStep() is the row.
    if (plan_.plan)
        for (const PlanStep& s : plan_.plan->steps)
            steps_->addItem(QStringLiteral("○ %1").arg(StepTitle(s.kind)));
    promptLabel_ = new CaptionedLabel(QStringLiteral("提示"));
    promptLabel_->setWordWrap(true);
    QFont big = promptLabel_->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    promptLabel_->setFont(big);
    promptLabel_->setMinimumHeight(70);
    promptBox_ = new QWidget;
    auto* promptColumn = new QVBoxLayout(promptBox_);
    promptColumn->setContentsMargins(0, 0, 0, 0);
    auto* voltRow = new QHBoxLayout;
    outputVoltage_ = new QLineEdit;
    // Enabled only while a voltmeter prompt waits; showPrompt() and clearPrompt() switch it.
    outputVoltage_->setEnabled(false);
    QLabel* voltCaption = Caption(QStringLiteral("输出电压："), seqPage);
    NameAfterLabel(outputVoltage_, voltCaption);
    voltRow->addWidget(voltCaption);
    voltRow->addWidget(outputVoltage_);
    voltRow->addWidget(new QLabel(QStringLiteral("V")));
    voltRow->addStretch();
    live_ = new CaptionedLabel(QStringLiteral("读数"));
    live_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long stability line wraps rather than widening the window over the main window.
    live_->setWordWrap(true);
    promptColumn->addWidget(promptLabel_);
    promptColumn->addLayout(voltRow);
    seq->addWidget(steps_, 1);
    seq->addWidget(promptBox_);
    seq->addWidget(live_);
    tabs_->addTab(seqPage, QStringLiteral("标定序列"));

    // The result.
    auto* resPage = new QWidget;
    auto* res = new QVBoxLayout(resPage);
    verdict_ = new CaptionedLabel(QStringLiteral("结论"));
    verdict_->setText(QStringLiteral("—"));
    verdict_->setAlignment(Qt::AlignCenter);
    QFont huge = verdict_->font();
    huge.setPointSizeF(huge.pointSizeF() * 3);
    huge.setBold(true);
    verdict_->setFont(huge);
    table_ = new QTableWidget(0, 9);
    table_->setAccessibleName(QStringLiteral("验证结果"));
    table_->setHorizontalHeaderLabels({QStringLiteral("阶段"), QStringLiteral("验证点"), QStringLiteral("量"),
                                       QStringLiteral("测量值"), QStringLiteral("期望值"),
                                       QStringLiteral("误差%"), QStringLiteral("结果"), QStringLiteral("限值±%"),
                                       QStringLiteral("不确定度U%")});
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
    summary_ = new CaptionedLabel(QStringLiteral("小结"));
    summary_->setAlignment(Qt::AlignCenter);
    summary_->setWordWrap(true);
    auto* recRow = new QHBoxLayout;
    recordLabel_ = new CaptionedLabel(QStringLiteral("记录"));
    recordLabel_->setWordWrap(true);
    otherFolder_ = new QPushButton(QStringLiteral("另选文件夹…"));
    otherFolder_->setAccessibleName(QStringLiteral("另选文件夹"));
    otherFolder_->setEnabled(false);
    recRow->addWidget(recordLabel_, 1);
    recRow->addWidget(otherFolder_);
    database_ = new CaptionedLabel(QStringLiteral("生产数据库"));
    database_->setWordWrap(true);
    database_->hide();
    records_ = new QPushButton(QStringLiteral("生产记录"));
    records_->setAccessibleName(records_->text());
    records_->hide();
    auto* dbRow = new QHBoxLayout;
    dbRow->addWidget(database_, 1);
    dbRow->addWidget(records_);
    res->addWidget(verdict_);
    res->addWidget(summary_);
    res->addWidget(table_, 1);
    res->addLayout(recRow);
    res->addLayout(dbRow);
    tabs_->addTab(resPage, QStringLiteral("验证结果"));

    auto* buttons = new QHBoxLayout;
    // Alt and the letter press them (the README lists the keys).
    start_ = new QPushButton(QStringLiteral("开始(&S)"));
    continue_ = new QPushButton(QStringLiteral("继续(&C)"));
    stopButton_ = new QPushButton(QStringLiteral("停止(&T)"));
    for (QPushButton* b : {start_, continue_, stopButton_}) {
        // The text before the bracket is the spoken name: the key in brackets is cut, leaving 开始,
        // 继续 and 停止.
        b->setAccessibleName(b->text().section(QLatin1Char('('), 0, 0));
        b->setMinimumHeight(36);
        buttons->addWidget(b);
    }
    auto* top = new QVBoxLayout(this);
    top->addWidget(tabs_, 1);
    top->addLayout(buttons);

    connect(start_, &QPushButton::clicked, this, &StationWindow::start);
    connect(continue_, &QPushButton::clicked, this, &StationWindow::proceed);
    connect(stopButton_, &QPushButton::clicked, this, &StationWindow::stopRun);
    // Enter after the typed voltage does what 继续 does; proceed() ignores it when no prompt waits.
    connect(outputVoltage_, &QLineEdit::returnPressed, this, &StationWindow::proceed);
    connect(otherFolder_, &QPushButton::clicked, this, &StationWindow::otherFolder);
    // A barcode scanner types the serial number and Enter.
    connect(serial_, &QLineEdit::returnPressed, this, [this] {
        if (start_->isEnabled())
            start();
    });
    connect(positionCount_, &QSpinBox::valueChanged, this, [this](int n) {
        // Positions from a bench file are fixed by that file, so the count does not rearrange
        // them.
        if (positionsFromBench_)
            return;
        // With one position no views exist, so the remembered ports are the start. Going from 3 to
        // 5 keeps the three and adds default ports for 4 and 5; going from 5 to 3 drops the last
        // two.
        QList<instruments::PositionPort> ports = shownPositions();
        if (ports.size() <= 1)
            ports = settingsPositions_;
        while (ports.size() < n)
            ports << instruments::PositionPort{DefaultPositionPort(int(ports.size()) + 1), std::nullopt};
        arrangePositions(ports.mid(0, n), false);
    });
    // The settings' positions come first and the bench file's after, so that a file naming several
    // positions wins. In the other order the settings would replace them.
    if (settings.positionCount > 1)
        arrangePositions(settings.positions, false);
    benchFileChanged();
    if (!positionsSettingsProblem_.isEmpty())
        planLabel_->setText(planLabel_->text() + QStringLiteral("<br>") + FontColour(kOrange, planLabel_)
                            + positionsSettingsProblem_.toHtmlEscaped() + QStringLiteral("</font>"));
    refreshButtons();
    // The first scan goes where every later one goes.
    if (QWidget* first = scanTarget())
        first->setFocus();
    // The filter sees the events of every widget in the program, so eventFilter() itself sorts out
    // those of this window. Qt drops the filter when the window is destroyed.
    qApp->installEventFilter(this);

    // Once the event loop runs, so that whoever takes a finished record (set after the
    // window is made) takes these too.
    QTimer::singleShot(0, this, [this, folder = ResolveRecordsFolder(settings.recordsFolder)] { recoverInterrupted(folder); });
}

void StationWindow::recoverInterrupted(const QString& folder)
{
    // The sink is looked up as each record comes back, so one set after the constructor is used.
    // With none set, the database is not told.
    const QStringList recovered = RecoverInterruptedRuns(folder, [this](const Record& r, const WriteOutcome& w) {
        if (recordSink_)
            setDatabaseStatus(recordSink_(r, w));
    });
    // The source is switched off only if a run was in fact recovered and a bench file is named; a
    // quiet start leaves the instruments alone. If the file cannot be loaded, the technician is
    // told to switch the source off by hand.
    QStringList lines = recovered;
    // The interrupted run may have left the bench's source delivering: a hazard at the terminals.
    if (const QString benchPath = benchFile_->text().trimmed(); !recovered.isEmpty() && !benchPath.isEmpty()) {
        const instruments::BenchParse b = instruments::LoadBenchFile(benchPath);
        lines << (b.bench ? SwitchSourceOff(*b.bench).text : QStringLiteral("未能关闭标准源的输出，请手动关闭：%1").arg(b.error));
    }
    QString said;
    for (const QString& line : lines)
        said += QStringLiteral("<br>") + FontColour(kOrange, planLabel_) + line.toHtmlEscaped() + QStringLiteral("</font>");
    // Appended, so the plan's name or error and the notes already there stay in view.
    planLabel_->setText(planLabel_->text() + said);
}

StationWindow::~StationWindow()
{
    if (worker_) {
        // The program ends during a run (a signal): stopped as "停止" stops it, and kept.
        stopRun();
        // stopRun() has to come before this wait: a worker asleep in ask() wakes only when answer_
        // is set, and nobody is left to press a button. A later ask() sees the stop request and
        // returns at once.
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
        // The worker's queued call will not be delivered any more, so the pass is finished
        // directly. What its folder refused is left in pendingMany_ and tried again below.
        if (pass_) {
            // The pass's worker wrote its records; they are kept as at its end.
            positionsFinished(true);
            if (pendingMany_.isEmpty())
                return;
        } else {
            {
                // ended_ holds the record the worker finished with; runFinished(), which normally
                // fills pending_, will not run.
                QMutexLocker lock(&mutex_);
                pending_ = ended_;
            }
            if (writePending(ResolveRecordsFolder(folder_->text())))
                return;
        }
    }
    // Two fallbacks in order: the default folder, then the home folder for just those records the
    // first one refused.
    if (!pendingMany_.isEmpty() && !writePendingPositions(DefaultRecordsFolder()))
        writePendingPositions(QDir::homePath());
    // The program ends with a record its folder did not take (the main window closed):
    // it goes to the default folder, or the home folder, rather than nowhere.
    if (pending_ && !writePending(DefaultRecordsFolder()))
        writePending(QDir::homePath());
}

void StationWindow::setRatedValues(double un, double in)
{
    // Written by NumberText() so that readUnit() can read them back under the user's locale.
    ratedVoltage_->setText(NumberText(un));
    ratedCurrent_->setText(NumberText(in));
}

QString StationWindow::recordStatus() const
{
    return recordLabel_->text();
}

QString StationWindow::databaseStatus() const
{
    return database_->text();
}

void StationWindow::setDatabaseStatus(const QString& text)
{
    database_->setText(text);
    database_->setVisible(!text.isEmpty());
}

void StationWindow::setRecordsOpener(std::function<void()> open)
{
    // Drops the opener set before, so that a press after a second call does not open twice.
    records_->disconnect();
    connect(records_, &QPushButton::clicked, this, [open = std::move(open)] { open(); });
    records_->show();
}

void StationWindow::closeEvent(QCloseEvent* e)
{
    // A finished calibration is never lost: the window stays while it runs or is unsaved.
    if (worker_ || holdsUnsaved()) {
        recordLabel_->setText(worker_ ? QStringLiteral("序列正在进行，请先停止。")
                                      : QStringLiteral("记录尚未保存，请另选文件夹。"));
        e->ignore();
        return;
    }
    e->accept();
    Q_EMIT closed();
}

StationSettings StationWindow::currentSettings() const
{
    StationSettings s;
    s.operatorName = operator_->text().trimmed();
    s.accuracyClass = class_->currentData().toDouble();
    s.equipment = equipmentList_;
    for (const ReferenceEquipment& e : chosenEquipment())
        s.chosenEquipment << e.serial;
    s.recordsFolder = ResolveRecordsFolder(folder_->text());
    // The window has no field for the prefix, so the stored one is read again; without this,
    // saving would replace it with an empty one.
    s.certificatePrefix = LoadStationSettings().certificatePrefix;
    // A bench file given through setBenchFile() is used for this session but not remembered.
    s.benchFile = benchFromCommandLine_ ? settingsBenchFile_ : benchFile_->text().trimmed();
    // A bench file's positions are the file's; the settings keep their own.
    s.positions = positionsFromBench_ || !positionsMode() ? settingsPositions_ : shownPositions();
    // With a bench file's positions the spin box shows the file's count, so the remembered one is
    // read from the store.
    s.positionCount = positionsFromBench_ ? LoadStationSettings().positionCount : positionCount_->value();
    // Cut or filled until the list is as long as the count. With a count of 4 and two ports known,
    // positions 3 and 4 get their default ports.
    s.positions = s.positions.mid(0, s.positionCount);
    while (s.positions.size() < s.positionCount)
        s.positions << instruments::PositionPort{DefaultPositionPort(int(s.positions.size()) + 1), std::nullopt};
    return s;
}

void StationWindow::showEquipment(const QStringList& chosen)
{
    // Direct children only: a box deletes what it contains, so a recursive list could hold
    // pointers already deleted. The layout forgets a deleted widget by itself.
    qDeleteAll(equipment_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    for (const ReferenceEquipment& e : equipmentList_) {
        auto* box = new QCheckBox(QStringLiteral("%1：%2").arg(RoleText(e.role), EquipmentText(e)), equipment_);
        box->setChecked(chosen.contains(e.serial));
        equipment_->layout()->addWidget(box);
    }
    if (equipmentList_.isEmpty())
        equipment_->layout()->addWidget(new QLabel(QStringLiteral("（尚无标准设备：按“编辑标准设备…”添加）"), equipment_));
}

QList<ReferenceEquipment> StationWindow::chosenEquipment() const
{
    QList<ReferenceEquipment> out;
    // The box at i belongs to equipmentList_[i] because showEquipment() adds them in list order.
    // The placeholder label is no check box, so an empty list gives no boxes.
    const QList<QCheckBox*> boxes = equipment_->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly);
    for (int i = 0; i < equipmentList_.size() && i < boxes.size(); ++i)
        if (boxes[i]->isChecked())
            out << equipmentList_[i];
    return out;
}

void StationWindow::editEquipment()
{
    EquipmentDialog dialog(equipmentList_, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The checks are read before the list is replaced, because boxes and list match only until
    // then. They carry over by serial number, so an item given a new serial in the dialog is not
    // recognised.
    QStringList chosen;
    for (const ReferenceEquipment& e : chosenEquipment())
        chosen << e.serial;
    equipmentList_ = dialog.equipment();
    showEquipment(chosen);
    SaveStationSettings(currentSettings());
}

void StationWindow::refreshButtons()
{
    // The states derive from worker_, promptKind_ and the unsaved records, so this has to be
    // called after a change to one of them.
    const bool idle = !worker_;
    start_->setEnabled(idle && plan_.plan && !holdsUnsaved());
    stopButton_->setEnabled(!idle);
    continue_->setEnabled(promptKind_ != PromptKind::None);
    for (QWidget* w : std::initializer_list<QWidget*>{serial_, operator_, class_, ratedVoltage_, ratedCurrent_,
                                                      equipment_, editEquipment_, ambient_, humidity_, folder_,
                                                      benchFile_, chooseBench_})
        w->setEnabled(idle);
    // While a bench file sets the positions, the count is shown but cannot be changed.
    positionCount_->setEnabled(idle && !positionsFromBench_);
    for (PositionView* v : views_)
        v->setRunning(!idle);
}

// Fills the unit from the form and reports the first problem met. A problem already in place is
// kept and later checks do not replace it, so the order of the checks decides what the technician
// reads first. Needs a loaded plan, which start() has made sure of. The serial number is the
// caller's to set.
void StationWindow::readUnit(UnitInfo& unit, std::optional<instruments::Bench>& instrumentBench, QString& problem)
{
    unit.operatorName = operator_->text().trimmed();
    unit.accuracyClass = class_->currentData().toDouble();
    unit.equipment = chosenEquipment();
    unit.bench = StationBenchName();
    const auto un = Number(ratedVoltage_->text());
    const auto in = Number(ratedCurrent_->text());
    const QString decimalSign = QLocale::system().decimalPoint();
    // The values are taken only as a pair. Text that is no number is told apart from a number that
    // is not positive: abc gives the first message, 0 the second.
    if (un && in && *un > 0 && *in > 0) {
        unit.ratedVoltage = *un;
        unit.ratedCurrent = *in;
    } else if (problem.isEmpty() && (!un || !in))
        problem = QStringLiteral("额定电压和额定电流须是数值（小数点用“%1”，不用千位分隔符）").arg(decimalSign);
    else if (problem.isEmpty())
        problem = QStringLiteral("额定电压和额定电流须是正数");
    // An empty field is allowed and leaves the value unset; text that does not parse is a problem.
    // Humidity below is treated alike, with a range added.
    if (!ambient_->text().trimmed().isEmpty()) {
        unit.ambient = Number(ambient_->text());
        if (!unit.ambient && problem.isEmpty())
            problem = QStringLiteral("环境温度须是数值（小数点用“%1”，不用千位分隔符）").arg(decimalSign);
    }
    if (!humidity_->text().trimmed().isEmpty()) {
        unit.humidity = Number(humidity_->text());
        if ((!unit.humidity || *unit.humidity < 0 || *unit.humidity > 100) && problem.isEmpty())
            problem = QStringLiteral("环境湿度须是 0 到 100 之间的数值（%RH，小数点用“%1”）").arg(decimalSign);
    }
    // The bench file is read at each start, so an edit to it counts from the next unit.
    if (const QString benchPath = benchFile_->text().trimmed(); problem.isEmpty() && !benchPath.isEmpty()) {
        // With no file named, instrumentBench stays empty and the run is played by the technician.
        const instruments::BenchParse b = instruments::LoadBenchFile(benchPath);
        if (b.bench)
            instrumentBench = b.bench;
        else
            problem = b.error;
    }
    // The bench's instruments say which reference equipment the run uses.
    if (problem.isEmpty() && instrumentBench) {
        // The fill may change the list as well as the choice. The boxes are rebuilt and the
        // settings saved only when something changed; the unit takes the filled choice in either
        // case, along with any problem.
        const EquipmentFill fill = FillEquipmentFromBench(*instrumentBench, equipmentList_, unit.equipment);
        if (fill.list != equipmentList_ || fill.chosen != unit.equipment) {
            equipmentList_ = fill.list;
            showEquipment(SerialsOf(fill.chosen));
            SaveStationSettings(currentSettings());
        }
        unit.equipment = fill.chosen;
        problem = fill.problem;
    }
    // Judged after the fill, so equipment the bench brought in is checked too.
    if (problem.isEmpty())
        problem = ExpiredEquipmentText(unit.equipment, today_());
    if (problem.isEmpty())
        problem = MissingReferenceText(*plan_.plan, unit.equipment);
}

// Also reached by Enter and by takeScan(), not only by the button, so the button's conditions are
// tested again here. No journal is opened and no thread started until the checks have passed.
void StationWindow::start()
{
    if (worker_ || !plan_.plan || holdsUnsaved())
        return;
    UnitInfo unit;
    QString problem;
    if (positionsMode())
        problem = positionsProblem();
    else if (unit.serial = serial_->text().trimmed(); unit.serial.isEmpty())
        problem = QStringLiteral("请输入序列号");
    else if (const QString refused = SerialRefusal(plan_.plan->serialPattern, unit.serial); !refused.isEmpty())
        problem = refused;
    std::optional<instruments::Bench> instrumentBench;
    readUnit(unit, instrumentBench, problem);
    // The bench file may have changed since it was last shown. The views are then rearranged and
    // this start is refused, since the serials on screen may no longer sit at the right positions.
    if (problem.isEmpty())
        problem = positionsChanged(instrumentBench);
    if (problem.isEmpty() && beforeRun_)
        problem = beforeRun_();
    // A serial number run before says so once before its run; "开始" or the same scan again goes on.
    QStringList serials{unit.serial};
    // Empty positions stay in the list, so that entry k is position k + 1 in the message below.
    if (positionsMode()) {
        serials.clear();
        for (const PositionView* v : views_)
            serials << v->serial();
    }
    // seenConfirmed_ holds the serials last warned about, joined by line breaks. The first start
    // with a unit seen before warns and returns; a second start with the same serials skips the
    // check, while one changed serial makes the text differ and the check run again.
    if (problem.isEmpty() && serials.join('\n') != seenConfirmed_) {
        QStringList said;
        for (int k = 0; k < serials.size(); ++k) {
            if (serials[k].isEmpty())
                continue;
            // The history given to the window is asked if there is one; otherwise the records
            // folder is searched.
            const std::optional<SeenBefore> seen = serialHistory_
                ? serialHistory_(serials[k])
                : SeenInFolder(ResolveRecordsFolder(folder_->text()), serials[k]);
            if (seen)
                said << (positionsMode() ? PositionLead(k + 1) : QString()) + SeenBeforeText(*seen);
        }
        if (!said.isEmpty()) {
            seenConfirmed_ = serials.join('\n');
            tabs_->setCurrentIndex(0);
            planLabel_->setText(FontColour(kOrange, planLabel_)
                                + QStringLiteral("%1</font><br>%2")
                                      .arg(said.join('\n').toHtmlEscaped().replace('\n', QStringLiteral("<br>")),
                                           QStringLiteral("再按“开始”或再次扫描，开始标定")));
            if (positionsMode())
                start_->setFocus();
            else
                serial_->setFocus();
            return;
        }
    }
    // Reached when a run begins or a problem stops it; either way the next start with these
    // serials is checked again.
    seenConfirmed_.clear();
    if (!problem.isEmpty()) {
        tabs_->setCurrentIndex(0);
        planLabel_->setText(FontColour(kRed, planLabel_)
                            + QStringLiteral("%1</font>").arg(problem.toHtmlEscaped().replace('\n', QStringLiteral("<br>"))));
        return;
    }
    if (positionsMode()) {
        startPositions(unit, instrumentBench);
        return;
    }
    planLabel_->setText(plan_.plan->name);
    SaveStationSettings(currentSettings());

    clearResult();
    live_->clear();
    // The colour is reset with the text, because markStep() leaves a failed row red.
    for (int i = 0; i < steps_->count(); ++i) {
        steps_->item(i)->setText(QStringLiteral("○ %1").arg(StepTitle(plan_.plan->steps[i].kind)));
        steps_->item(i)->setForeground(palette().text());
    }
    tabs_->setCurrentIndex(1);

    // What the unit may hold must outlive a crash: the journal goes once the record is kept.
    Record head;
    head.unit = unit;
    head.planName = plan_.plan->name;
    head.toolVersion = toolVersion_;
    head.started = QDateTime::currentDateTime();
    QString journalError;
    // Opened before the worker exists, because the unit may be written to as soon as the sequence
    // runs.
    journal_ = RunJournal::Open(ResolveRecordsFolder(folder_->text()), head, journalError);
    if (!journal_) {
        // Nothing is written into a unit whose writes a crash could not leave on record.
        markStep(0, QStringLiteral("✗ %1：记录文件夹无法写入").arg(StepTitle(plan_.plan->steps[0].kind)), true);
        // No worker was started, and runFinished() allows for that. The record of the refused run
        // still goes through writePending(), so another folder can be chosen for it.
        runFinished(EndedBeforeStart(*plan_.plan, unit, toolVersion_,
                                     QStringLiteral("记录文件夹无法写入：%1").arg(journalError)));
        return;
    }
    // The listener holds a plain pointer, so it has to be removed before journal_ is reset;
    // runFinished() does it in that order.
    bench_.setWriteListener([j = journal_.get()](const Written& w) { j->written(w); });

    const Plan plan = *plan_.plan;
    // The thread gets copies of the plan, the unit and the bench, so an edit in the window cannot
    // reach a run under way.
    worker_ = QThread::create([this, plan, unit, instrumentBench] {
        WindowOperator manual(*this);
        PostedProgress progress(this, {.step = [this](int i, const QString& text, bool failed) { markStep(i, text, failed); },
                                       .live = [this](const QString& text) { live_->setText(text); },
                                       .point = [this](bool asFound, const PointResult& p) { addPointRows(asFound, p); },
                                       .analog = [this](const AnalogResult& a) { addAnalogRow(a); },
                                       .begun = [this](const PlanStep& step) {
                                           if (journal_)
                                               journal_->step(step.kind);
                                       }});
        // The instruments' sockets belong to this thread: made, used and closed here.
        std::optional<InstrumentOperator> handsFree;
        if (instrumentBench)
            makeHandsFree(handsFree, *instrumentBench, manual, unit.ratedVoltage, unit.ratedCurrent);
        // With instruments the run goes through handsFree, which was given manual as well; without
        // them manual answers everything.
        Operator& op = handsFree ? static_cast<Operator&>(*handsFree) : manual;
        RunContext ctx{bench_, op, *clock_, stop_, &progress, toolVersion_};
        Record r = RunSequence(plan, unit, ctx);
        // Done while the instruments are still open and before the record is copied out, so that
        // ended_ and the posted copy both carry the switch-off result.
        if (handsFree)
            EndHandsFree(*handsFree, {&r, 1});
        {
            // Also for the destructor, which waits for the run and gets no queued call.
            QMutexLocker lock(&mutex_);
            ended_ = r;
        }
        // Queued, so that runFinished() touches the widgets on their own thread, with its own copy
        // of the record.
        QMetaObject::invokeMethod(this, [this, r] { runFinished(r); }, Qt::QueuedConnection);
    });
    worker_->start();
    refreshButtons();
}

void StationWindow::clearResult()
{
    // A stop request left from the last run would end the new one at its first prompt, so it is
    // cleared before the worker starts.
    stop_.reset();
    last_.reset();
    lastRecords_.clear();
    // leftRows_ counts rows at the top of this table and must go back to 0 together with them.
    table_->setRowCount(0);
    leftRows_ = 0;
    verdict_->setText(QStringLiteral("—"));
    verdict_->setStyleSheet(QString());
    summary_->clear();
    recordLabel_->clear();
    // The last unit's reading is not this one's.
    outputVoltage_->clear();
}

void StationWindow::makeHandsFree(std::optional<InstrumentOperator>& into, const instruments::Bench& bench, Operator& manual,
                                  double ratedVoltage, double ratedCurrent)
{
    // To be called on the worker thread: the lead prompts go through ask(), which blocks. The
    // operator is built in place in the caller's optional and so ends with the worker's function.
    into.emplace(bench, manual, stop_, ratedVoltage, ratedCurrent,
                 [this](int channel, const QString& text) { return ask(PromptKind::Leads, text, {}, channel); });
    into->setShow([this](const InstrumentShown& shown) {
        // Posted, because showInstrument() changes widgets and must run on their thread.
        QMetaObject::invokeMethod(this, [this, shown] { showInstrument(shown); }, Qt::QueuedConnection);
    });
}

// Only for the worker thread: the window's thread would wait here for an answer it has to give
// itself.
Answer StationWindow::ask(PromptKind kind, const QString& text, const SourceSetting& setting, int channel)
{
    // The stop flag is tested and answer_ emptied under the lock stopRun() also takes. So a stop
    // either shows here, or sets its answer after the reset and ends the wait. Without the common
    // lock the reset could wipe out that answer and leave the worker waiting.
    QMutexLocker lock(&mutex_);
    if (stop_.requested())
        return Answer::Stop;
    answer_.reset();
    QMetaObject::invokeMethod(
        this, [this, kind, text, setting, channel] { showPrompt(kind, text, setting, channel); },
        Qt::QueuedConnection);
    // wait() gives up the mutex while asleep, which lets proceed() and stopRun() in. The loop
    // covers a wake-up that brought no answer.
    while (!answer_)
        answered_.wait(&mutex_);
    return *answer_;
}

std::optional<double> StationWindow::askVoltage(int channel, const QString& text)
{
    // proceed() stores the voltage before the answer, and the worker asks one question at a time,
    // so the value read after ask() belongs to this prompt.
    if (ask(PromptKind::Voltmeter, text, {}, channel) == Answer::Stop)
        return std::nullopt;
    QMutexLocker lock(&mutex_);
    return voltage_;
}

void StationWindow::showPrompt(PromptKind kind, const QString& text, const SourceSetting& setting, int channel)
{
    // The call was queued, and a stop may have come since. The worker no longer waits then, and
    // the prompt would stay on screen with nobody to take its answer.
    if (stop_.requested())
        return;
    promptKind_ = kind;
    QString shown = text;
    // The hint goes on a line of its own after the text; proceed() cuts at the first line break to
    // put a message in its place.
    if (kind == PromptKind::NotStable)
        shown += QStringLiteral("\n“继续”等待，“停止”结束。");
    else
        shown += QStringLiteral("\n完成后按“继续”。");
    promptLabel_->setText(shown);
    outputVoltage_->setEnabled(kind == PromptKind::Voltmeter);
    if (kind == PromptKind::Voltmeter) {
        outputVoltage_->clear();
        outputVoltage_->setFocus();
    }
    // promptBox_ is on the first page when positions are shown and on the sequence page otherwise.
    tabs_->setCurrentIndex(positionsMode() ? 0 : 1);
    refreshButtons();
    Q_EMIT promptShown(kind, text, setting, channel);
}

void StationWindow::showInstrument(const InstrumentShown& shown)
{
    // A prompt waiting for an answer has precedence: a late instrument line must not replace its
    // text or the voltage being typed.
    if (promptKind_ != PromptKind::None)
        return;
    promptLabel_->setText(shown.text);
    if (shown.volts)
        outputVoltage_->setText(NumberText(*shown.volts));
}

void StationWindow::setBenchFile(const QString& path)
{
    // Set before the path is shown, so that a save from here on keeps settingsBenchFile_.
    benchFromCommandLine_ = true;
    benchFile_->setText(path);
    benchFile_->setReadOnly(true);
    chooseBench_->hide();
    benchFileChanged();
}

void StationWindow::clearPrompt()
{
    // Changes only what is shown. The worker stays asleep until the caller sets answer_ as well.
    promptKind_ = PromptKind::None;
    promptLabel_->clear();
    outputVoltage_->setEnabled(false);
    refreshButtons();
}

void StationWindow::proceed()
{
    // A second press before the next prompt appears finds no prompt and does nothing.
    if (promptKind_ == PromptKind::None)
        return;
    double v = 0;
    if (promptKind_ == PromptKind::Voltmeter) {
        const VoltmeterEntry typed = ReadVoltmeterText(outputVoltage_->text());
        if (!typed.volts) {
            // A refused entry keeps the prompt open and the worker waiting. Only the first line of
            // the text is kept, so a second refusal replaces the first message instead of adding
            // to it.
            promptLabel_->setText(promptLabel_->text().section('\n', 0, 0)
                                  + QStringLiteral("\n<%1>").arg(typed.problem));
            return;
        }
        v = *typed.volts;
    }
    clearPrompt();
    QMutexLocker lock(&mutex_);
    // Set under the same lock as the answer, so the worker wakes to both. For prompts other than
    // the voltmeter's it is 0 and is not read.
    voltage_ = v;
    answer_ = Answer::Continue;
    answered_.wakeAll();
}

void StationWindow::stopRun()
{
    if (!worker_)
        return;
    {
        // The request and the answer belong together under the lock: the answer wakes a worker
        // already waiting, the request turns away a prompt asked later.
        QMutexLocker lock(&mutex_);
        stop_.request();
        answer_ = Answer::Stop;
        answered_.wakeAll();
    }
    // A live pass is told directly. The indexes are noted as well, for a worker that has not yet
    // made its pass; it reads them once, when it sets live.
    if (pass_) {
        std::lock_guard lock(pass_->mutex);
        if (pass_->live)
            pass_->live->stopAll();
        for (int k = 0; k < pass_->positions.size(); ++k)
            pass_->stopsBefore << k;
    }
    // Positions that have already ended keep their own outcome on screen.
    for (PositionView* v : views_)
        if (pass_ && pass_->positions.contains(v->position()) && !pass_->ended.contains(v->position()))
            v->setStopped();
    if (promptKind_ != PromptKind::None)
        clearPrompt();
    promptLabel_->setText(QStringLiteral("正在停止…"));
}

void StationWindow::markStep(int index, const QString& text, bool failed)
{
    if (index < 0 || index >= steps_->count())
        return;
    steps_->item(index)->setText(text);
    if (failed)
        steps_->item(index)->setForeground(Shown(kRed, steps_, QPalette::Base));
    steps_->setCurrentRow(index);
}

void StationWindow::addPointRows(bool asFound, const PointResult& p)
{
    // The as-left rows decide the verdict: they come first, the as-found ones after them.
    for (const QuantityRow& q : p.rows) {
        // leftRows_ is the length of the block at the top. With three as-found rows and leftRows_
        // at 0, the first as-left row goes in at row 0 and pushes them down, the next at row 1; an
        // as-found row is added at the end.
        const int row = asFound ? table_->rowCount() : leftRows_++;
        table_->insertRow(row);
        // The order of the cells is that of the headers set in the constructor, and addAnalogRow()
        // follows it as well. A quantity that is not judged shows a dash for error and limit and
        // is not coloured.
        const QStringList cells{asFound ? QStringLiteral("来样") : QStringLiteral("标定后"),
                                p.name,
                                q.name,
                                QStringLiteral("%1 %2").arg(q.measured, 0, 'f', 4).arg(q.unit),
                                q.expected ? QStringLiteral("%1 %2").arg(*q.expected, 0, 'f', 4).arg(q.unit)
                                           : QStringLiteral("-"),
                                q.judged() ? Fixed(q.errorPercent, 3) : QStringLiteral("-"),
                                !q.judged() ? QStringLiteral("不判定") : JudgementText(q.pass, q.guardBand),
                                q.judged() ? Fixed(q.limitPercent, 3) : QStringLiteral("-"),
                                q.uncertaintyPercent ? Fixed(*q.uncertaintyPercent, 3) : QStringLiteral("-")};
        for (int c = 0; c < cells.size(); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            // The text colour is worked out against the row's fixed background, not the theme's,
            // since that background is the same in light and dark.
            if (q.judged() && !q.pass) {
                item->setBackground(kFailedRow);
                item->setForeground(Readable(kRed, kFailedRow));
            }
            table_->setItem(row, c, item);
        }
    }
}

void StationWindow::addAnalogRow(const AnalogResult& a)
{
    // Counted with the as-left rows, so the analog results also stand above the as-found ones.
    const int row = leftRows_++;
    table_->insertRow(row);
    // Nine cells for the nine columns; the eighth, the limit, is left empty here.
    const QStringList cells{QStringLiteral("模拟量"),
                            QStringLiteral("通道%1").arg(a.channel),
                            QStringLiteral("输出电压（码 %1）").arg(a.correctedCode),
                            a.verifiedVoltage ? QStringLiteral("%1 V").arg(*a.verifiedVoltage, 0, 'f', 3) : "-",
                            QStringLiteral("%1 V").arg(kAnalogTarget, 0, 'f', 3),
                            Fixed(a.errorPercent, 3),
                            JudgementText(a.pass, a.guardBand),
                            QString(),
                            a.uncertaintyPercent ? Fixed(*a.uncertaintyPercent, 3) : QStringLiteral("-")};
    for (int c = 0; c < cells.size(); ++c) {
        auto* item = new QTableWidgetItem(cells[c]);
        if (!a.pass) {
            item->setBackground(kFailedRow);
            item->setForeground(Readable(kRed, kFailedRow));
        }
        table_->setItem(row, c, item);
    }
}

void StationWindow::showVerdict(const Record& r)
{
    QString text = VerdictText(r.verdict);
    // A stopped run names the last step it has on record and the reason. The note on a missing
    // verification is given only when no stop is named.
    if (!r.stoppedStep.isEmpty() && !r.steps.isEmpty())
        text += QStringLiteral("\n（%1：%2）").arg(StepTitle(r.steps.last().kind), r.stopReason);
    else if (r.verdict == Verdict::Unverified)
        text += QStringLiteral("\n（最后一次调整之后没有验证）");
    verdict_->setText(text);
    // Verdicts other than pass and fail are shown in orange.
    const QColor hue = r.verdict == Verdict::Pass ? kGreen : r.verdict == Verdict::Fail ? kRed : kOrange;
    verdict_->setStyleSheet(QStringLiteral("color: %1").arg(Shown(hue, verdict_, QPalette::Window).name()));
    auto passText = [](const std::optional<bool>& p) {
        return !p ? QStringLiteral("-") : *p ? QStringLiteral("合格") : QStringLiteral("不合格");
    };
    std::optional<bool> analog;
    // Stays empty without analog results, which shows as a dash. Otherwise one failed channel is
    // enough: pass then fail gives true, then false, and a later pass leaves it false.
    for (const AnalogResult& a : r.analog)
        analog = analog.value_or(true) && a.pass;
    QString summary = QStringLiteral("来样：%1　　标定后：%2　　模拟量输出：%3")
                          .arg(passText(r.asFoundPass), passText(r.asLeftPass), passText(analog));
    if (const QString partly = PartlyCalibratedText(r); !partly.isEmpty())
        summary += '\n' + partly;
    summary_->setText(summary);
}

void StationWindow::runFinished(const Record& r)
{
    if (worker_) {
        // The posted call can arrive just before the thread's function has returned, and a running
        // QThread must not be deleted. worker_ is empty when start() ended the run before it
        // began.
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
    }
    // Comes before the write below, which destroys the journal the listener points to.
    bench_.setWriteListener({});
    clearPrompt();
    last_ = r;
    // The copy still to be written; it is emptied once a folder takes it, while last_ remains.
    pending_ = r;
    showVerdict(r);
    tabs_->setCurrentIndex(2);
    table_->scrollToTop();
    // A relative or empty entry is replaced by the folder actually used.
    folder_->setText(ResolveRecordsFolder(folder_->text()));
    // The next scan starts the next unit: the unit page, its serial field empty and focused.
    if (writePending(folder_->text()))
        readyForNextUnit(r);
    refreshButtons();
    Q_EMIT finished();
}

bool StationWindow::writePending(const QString& folder)
{
    // Nothing pending counts as success.
    if (!pending_)
        return true;
    const WriteOutcome w = WriteRecord(*pending_, folder, [this](const QString& path) {
        if (journal_)
            journal_->reserved(path);
    });
    // The number is the record's from its first write on, also for a retry elsewhere.
    if (!w.certificate.isEmpty()) {
        pending_->certificate = w.certificate;
        if (last_)
            last_->certificate = w.certificate;
    }
    // The sink gets the record while pending_ still holds it. The journal is finished only after
    // the files are written, so that a run whose write fails still has it.
    if (w.ok) {
        if (recordSink_)
            setDatabaseStatus(recordSink_(*pending_, w));
        if (journal_)
            journal_->finish();
        journal_.reset();
        pending_.reset();
        writeError_.clear();
        writtenTo_ = w.jsonPath;
        recordLabel_->setText(QStringLiteral("记录已保存：%1，%2（证书编号 %3）").arg(w.jsonPath, w.pdfPath, w.certificate));
        recordLabel_->setStyleSheet(QString());
        otherFolder_->setEnabled(false);
    } else {
        // pending_, and with it the refusal to start or close, stays until another folder takes
        // the record.
        writeError_ = w.error;
        recordLabel_->setText(QStringLiteral("%1。记录仍保留，请另选文件夹。").arg(w.error));
        recordLabel_->setStyleSheet(QStringLiteral("color: %1").arg(Shown(kRed, recordLabel_, QPalette::Window).name()));
        otherFolder_->setEnabled(true);
    }
    refreshButtons();
    return w.ok;
}

void StationWindow::readyForNextUnit(const Record& r)
{
    // The line break makes the label read its text as HTML, so the plan's name and the serial are
    // escaped.
    planLabel_->setText(QStringLiteral("%1<br>上一单元 %2：%3")
                            .arg(plan_.plan->name.toHtmlEscaped(), r.unit.serial.toHtmlEscaped(), VerdictText(r.verdict)));
    serial_->clear();
    tabs_->setCurrentIndex(0);
    serial_->setFocus();
}

bool StationWindow::eventFilter(QObject* watched, QEvent* e)
{
    // A scanner's characters and Enter reach the serial field from any page and any control
    // that takes no text, while the station waits for a unit.
    if (e->type() == QEvent::Resize && positionsScroll_ && watched == positionsScroll_->viewport())
        flowPositions();
    // While a unit runs or a record is unsaved, keys are left where they are typed, as a scan must
    // not change the serial field then.
    if (e->type() != QEvent::KeyPress || worker_ || holdsUnsaved() || !plan_.plan)
        return QWidget::eventFilter(watched, e);
    // Empty when all positions have a serial; Enter then belongs to the focused control, and
    // takeScan() has put the focus on 开始.
    QWidget* const field = scanTarget();
    if (!field)
        return QWidget::eventFilter(watched, e);
    auto* target = qobject_cast<QWidget*>(watched);
    const auto* key = static_cast<QKeyEvent*>(e);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    // Keys held with Ctrl, Alt or Meta are not text, so shortcuts such as Alt+S go on to their
    // buttons.
    const bool printable = !key->text().isEmpty() && key->text().at(0).isPrint()
        && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    // Not the keys the serial field passes on to its parents (Enter, once it started the run).
    if (!target || target == field || target->isAncestorOf(field) || target->window() != this
        || (!printable && !enter)
        || qobject_cast<QLineEdit*>(target) || qobject_cast<QPlainTextEdit*>(target)
        || qobject_cast<QAbstractSpinBox*>(target) || (qobject_cast<QComboBox*>(target) && static_cast<QComboBox*>(target)->isEditable()))
        return QWidget::eventFilter(watched, e);
    // Enter on a button presses it, unless a scan is under way in the serial field.
    if (enter && static_cast<QLineEdit*>(field)->text().isEmpty())
        return QWidget::eventFilter(watched, e);
    tabs_->setCurrentIndex(0);
    field->setFocus();
    // Moving the focus helps only the keys that follow, so the one in hand is sent on as a copy.
    // For a scan A12 begun on the table, A is passed on here, and 12 and Enter reach the field
    // directly. The copy comes through this filter again and is let by, its target being the
    // field.
    QKeyEvent copy(key->type(), key->key(), key->modifiers(), key->text(), key->isAutoRepeat(), key->count());
    QCoreApplication::sendEvent(field, &copy);
    return true;
}

void StationWindow::otherFolder()
{
    const QString folder = chooseFolder_ ? chooseFolder_() : QString();
    if (folder.isEmpty())
        return;
    folder_->setText(folder);
    // The folder becomes the remembered one even if the write that follows fails.
    SaveStationSettings(currentSettings());
    // Records of a pass are retried together, and the positions are cleared for the next pass only
    // when none is left.
    if (!pendingMany_.isEmpty()) {
        if (writePendingPositions(folder))
            readyForNextPass();
        return;
    }
    writePending(folder);
}

int StationWindow::positionCount() const
{
    return positionsMode() ? int(views_.size()) : 1;
}

QList<instruments::PositionPort> StationWindow::shownPositions() const
{
    QList<instruments::PositionPort> ports;
    for (const PositionView* v : views_)
        ports << v->port();
    return ports;
}

void StationWindow::arrangePositions(const QList<instruments::PositionPort>& ports, bool fromBench)
{
    // A bench file naming a single position leaves the window in its one-unit form and does not
    // count as fixing the positions.
    positionsFromBench_ = fromBench && ports.size() > 1;
    // Serials are carried over by place, not by port. Going from 4 positions to 2 drops those of
    // positions 3 and 4.
    QStringList serials;
    for (PositionView* v : views_) {
        serials << v->serial();
        delete v;
    }
    views_.clear();
    const bool many = ports.size() > 1;
    if (many) {
        for (int k = 0; k < ports.size(); ++k) {
            auto* v = new PositionView(k + 1, ports[k]);
            v->setPortFixed(positionsFromBench_);
            if (k < serials.size())
                v->setSerial(serials[k]);
            if (plan_.plan)
                v->begin(plan_.plan->steps, true);
            connect(v->serialField(), &QLineEdit::returnPressed, this, [this, v] { takeScan(v); });
            connect(v, &PositionView::stopPressed, this, &StationWindow::stopPosition);
            views_ << v;
        }
        // Makes flowPositions() measure the new views.
        cellWidth_ = 0;
        flowPositions();
        // Tab goes from serial field to serial field, then to each position's port.
        for (int k = 1; k < views_.size(); ++k)
            setTabOrder(views_[k - 1]->serialField(), views_[k]->serialField());
        // Without the blocker setValue() could call the valueChanged handler, which comes back
        // into this method.
        QSignalBlocker quiet(positionCount_);
        positionCount_->setValue(int(ports.size()));
        // There is one prompt box for both forms of the window; it is moved, so showPrompt() and
        // proceed() use the same widgets. The index test leaves it alone when it is already here.
        if (auto* column = static_cast<QVBoxLayout*>(positionsColumn_->layout()); column->indexOf(promptBox_) < 0)
            column->insertWidget(0, promptBox_);
        // Grows the window to take the grid; going back to one unit does not shrink it.
        if (width() < 1280 || height() < 700)
            resize(std::max(width(), 1280), std::max(height(), 700));
    } else {
        // Index 1 puts the box back between the step list and the live line.
        if (sequenceBox_->indexOf(promptBox_) < 0)
            sequenceBox_->insertWidget(1, promptBox_);
        QSignalBlocker quiet(positionCount_);
        positionCount_->setValue(1);
    }
    positionsColumn_->setVisible(many);
    // With every serial field filled the focus is on "开始": Enter presses it.
    start_->setAutoDefault(many);
    if (auto* form = serial_->parentWidget()->findChild<QFormLayout*>())
        form->setRowVisible(serial_, !many);
    refreshButtons();
    // The next scan goes to the positions as now shown.
    if (QWidget* field = scanTarget())
        field->setFocus();
}

void StationWindow::benchFileChanged()
{
    const QString path = benchFile_->text().trimmed();
    // A file that does not load counts here as one without positions. Its error is not shown now;
    // readUnit() reports it at the start.
    const instruments::BenchParse b = path.isEmpty() ? instruments::BenchParse{} : instruments::LoadBenchFile(path);
    positionsChanged(b.bench);
}

// Brings the views in line with the bench file. Gives a text only if the views were rebuilt, and
// start() takes that as a reason to refuse.
QString StationWindow::positionsChanged(const std::optional<instruments::Bench>& bench)
{
    // Three cases: the file's positions are used if it has any; if it has none but the views came
    // from a file, the remembered ones return; otherwise what is shown, with its edits, stays.
    const bool fromBench = bench && !bench->positions.isEmpty();
    QList<instruments::PositionPort> wanted;
    if (fromBench)
        wanted = bench->positions;
    else if (positionsFromBench_)
        wanted = settingsPositions_.mid(0, LoadStationSettings().positionCount);
    else
        return {}; // the settings' positions, as shown and edited
    // The origin is compared too, because equal ports from a file and from the settings differ in
    // whether they can be edited.
    const bool same = wanted.size() <= 1
        ? !positionsMode()
        : positionsMode() && wanted == shownPositions() && positionsFromBench_ == fromBench;
    if (same)
        return {};
    arrangePositions(wanted, fromBench);
    return QStringLiteral("测试台文件的表位已改变（%1 个表位），请重新扫描序列号").arg(std::max<qsizetype>(1, wanted.size()));
}

void StationWindow::flowPositions()
{
    if (views_.isEmpty())
        return;
    // As many columns as the width takes (at most four), the rest scrolled.
    // The width of a position as made, before readings or steps were shown in it.
    if (cellWidth_ == 0)
        cellWidth_ = views_.first()->minimumSizeHint().width() + positionsGrid_->horizontalSpacing();
    const int cell = cellWidth_;
    // A viewport 1000 wide with views of 300 gives 3 columns. The lower bound keeps one column
    // when even a single view is too wide, and the inner one avoids a division by zero.
    const int columns = std::clamp(positionsScroll_->viewport()->width() / std::max(1, cell), 1, 4);
    // Called on each resize of the viewport, so the grid is filled again only when the column
    // count or the number of views in it differs.
    if (columns == flowColumns_ && positionsGrid_->count() == views_.size())
        return;
    flowColumns_ = columns;
    for (PositionView* v : views_)
        positionsGrid_->removeWidget(v);
    // QGridLayout keeps its row count when widgets leave, so the stretch of an earlier arrangement
    // has to be cleared.
    for (int r = 0; r < positionsGrid_->rowCount(); ++r)
        positionsGrid_->setRowStretch(r, 0);
    // Filled row by row: with 3 columns the fifth view, k = 4, goes to row 1, column 1.
    for (int k = 0; k < views_.size(); ++k)
        positionsGrid_->addWidget(views_[k], k / columns, k % columns);
    // The row after the last one used takes the spare height: for 5 views in 3 columns (5 + 3 - 1)
    // / 3 = 2, and rows 0 and 1 hold the views.
    positionsGrid_->setRowStretch(int(views_.size() + columns - 1) / columns, 1);
}

// Chooses in this order: the single unit's field, the position field that has the focus, the first
// empty one. There is none when every position is filled, and callers must expect that.
QWidget* StationWindow::scanTarget() const
{
    if (!positionsMode())
        return serial_;
    for (PositionView* v : views_)
        if (v->serialField()->hasFocus())
            return v->serialField();
    for (PositionView* v : views_)
        if (v->serial().isEmpty())
            return v->serialField();
    return nullptr;
}

// Handles Enter in a position's field. The text becomes a serial only after the pattern check and
// TakeScan() against the other positions; a refused one is wiped from the field and the reason
// shown.
void StationWindow::takeScan(PositionView* view)
{
    if (worker_ || holdsUnsaved() || !plan_.plan)
        return;
    const QString scan = view->serial();
    // This view's own entry is left blank, because its text is the scan still to be placed and
    // would otherwise count among the serials already taken.
    QStringList serials;
    for (const PositionView* v : views_)
        serials << (v == view ? QString() : v->serial());
    // Enter on an empty field, a unit or more scanned: the pass starts with the positions filled.
    if (scan.isEmpty() && serials.join(QString()).size() > 0) {
        start();
        return;
    }
    QString refusal = SerialRefusal(plan_.plan->serialPattern, scan.trimmed());
    ScanTaken taken;
    if (refusal.isEmpty()) {
        taken = TakeScan(serials, scan);
        refusal = taken.refusal;
    }
    if (taken.index < 0) {
        view->setSerial(QString());
        planLabel_->setText(FontColour(kRed, planLabel_) + QStringLiteral("%1</font>").arg(refusal.toHtmlEscaped()));
        return;
    }
    // Every field is set again from the list, so the screen matches what TakeScan() decided.
    for (int k = 0; k < views_.size(); ++k)
        views_[k]->setSerial(serials[k]);
    planLabel_->setText(plan_.plan->name.toHtmlEscaped());
    // The next scan goes to the next empty field; with all filled, Enter starts.
    for (int k = 1; k <= views_.size(); ++k)
        if (PositionView* next = views_[(taken.index + k) % views_.size()]; next->serial().isEmpty()) {
            // The search starts after the position just filled and wraps: from index 2 of 4 it
            // looks at 3, 0, 1 and 2.
            next->serialField()->setFocus();
            positionsScroll_->ensureWidgetVisible(next);
            return;
        }
    start_->setFocus();
}

// Ports are checked for every position, even one without a serial; serials only where there is
// one. An empty position sits the pass out, but at least one unit is needed.
QString StationWindow::positionsProblem() const
{
    bool any = false;
    for (const PositionView* v : views_) {
        if (const QString p = v->portProblem(); !p.isEmpty())
            return PositionLead(v->position()) + p;
        if (v->serial().isEmpty())
            continue;
        any = true;
        if (const QString refused = SerialRefusal(plan_.plan->serialPattern, v->serial()); !refused.isEmpty())
            return PositionLead(v->position()) + refused;
    }
    if (const QString p = PositionsProblem(shownPositions()); !p.isEmpty())
        return p;
    if (!any)
        return QStringLiteral("请扫描各表位的序列号");
    // The function that gives a position its link has to be set before several units can run.
    if (!positionBench_)
        return QStringLiteral("此工作站无法同时标定多个单元");
    return {};
}

void StationWindow::startPositions(UnitInfo unit, const std::optional<instruments::Bench>& instrumentBench)
{
    const Plan plan = *plan_.plan;
    planLabel_->setText(plan.name);
    SaveStationSettings(currentSettings());
    // Edited ports become the remembered ones only when they are the settings' own, not a bench
    // file's.
    if (!positionsFromBench_)
        settingsPositions_ = shownPositions();
    clearResult();
    tabs_->setCurrentIndex(0);

    pass_ = std::make_unique<Pass>();
    Pass& pass = *pass_;
    QList<Position> positions;
    QString journalError;
    const QString folder = ResolveRecordsFolder(folder_->text());
    for (PositionView* v : views_) {
        // A position without a serial is shown as left out and gets no record, journal or link.
        const bool inPass = !v->serial().isEmpty();
        v->begin(plan.steps, inPass);
        if (!inPass)
            continue;
        // Operator, class, ratings and equipment are common to the pass; only serial and position
        // differ.
        UnitInfo u = unit;
        u.serial = v->serial();
        u.position = v->position();
        Record head;
        head.unit = u;
        head.planName = plan.name;
        head.toolVersion = toolVersion_;
        head.started = QDateTime::currentDateTime();
        // What each unit may hold must outlive a crash, as for a unit alone.
        std::unique_ptr<RunJournal> journal = journalError.isEmpty() ? RunJournal::Open(folder, head, journalError) : nullptr;
        // After the first journal that fails no further one is opened, as journalError is then
        // set. The loop still collects the remaining positions, because each scanned unit gets a
        // record of the refused start.
        std::shared_ptr<Bench> bench = journal ? positionBench_(v->port()) : nullptr;
        pass.positions << v->position();
        // Holds plain pointers; pass_ owns the link and the progress behind them until the worker
        // is done.
        positions << Position{bench.get(), clock_, u, nullptr};
        if (!journal)
            continue;
        bench->setWriteListener([j = journal.get()](const Written& w) { j->written(w); });
        pass.progress.push_back(std::make_unique<PostedProgress>(
            this, PostedProgress::Shows{.step =
                                            [this, v, last = int(plan.steps.size()) - 1](int i, const QString& text, bool failed) {
                                                // A failed step or the last one ends the position's
                                                // run. stopPosition() relies on this to see when no
                                                // position is left running.
                                                v->markStep(i, text, failed);
                                                if ((failed || i == last) && pass_)
                                                    pass_->ended << v->position();
                                            },
                                        .live = [v](const QString& text) { v->setLive(text); },
                                        .point = {},
                                        .analog = {},
                                        .begun = [j = journal.get()](const PlanStep& step) { j->step(step.kind); }}));
        // The vector holds pointers, so the object's address stays the same when the vector grows.
        positions.back().progress = pass.progress.back().get();
        pass.benches.push_back(std::move(bench));
        pass.journals[v->position()] = std::move(journal);
    }
    if (!journalError.isEmpty()) {
        // Nothing is written into units whose writes a crash could not leave on record.
        QList<Record> ended;
        for (const Position& p : positions)
            ended << EndedBeforeStart(plan, p.unit, toolVersion_, QStringLiteral("记录文件夹无法写入：%1").arg(journalError));
        // No sequence has run, so the journals that did open have nothing to recover and are
        // finished at once.
        for (auto& [position, journal] : pass.journals)
            journal->finish();
        pass.journals.clear();
        pass.benches.clear();
        QList<WriteOutcome> written;
        for (Record& r : ended)
            written << WriteWithJournal(r, folder, nullptr);
        // Handed over as the worker would do it, so that one path shows the verdicts and keeps the
        // records. No worker runs yet, so the lock is not needed.
        passEnded_ = {ended, written};
        positionsFinished();
        return;
    }
    // The worker gets a map of plain pointers of its own and leaves the pass's map to the window's
    // thread.
    std::map<int, RunJournal*> journals;
    for (const auto& [position, journal] : pass.journals)
        journals[position] = journal.get();

    // True only with an instrument bench, so handsFree has a value wherever switched holds.
    const bool switched = instrumentBench && instrumentBench->wiring == instruments::VoltmeterWiring::Switched;
    worker_ = QThread::create([this, plan, positions, instrumentBench, switched, folder, journals, un = unit.ratedVoltage,
                               in = unit.ratedCurrent] {
        WindowOperator manual(*this);
        std::optional<InstrumentOperator> handsFree;
        if (instrumentBench)
            makeHandsFree(handsFree, *instrumentBench, manual, un, in);
        Operator& op = handsFree ? static_cast<Operator&>(*handsFree) : manual;
        PositionsPass run(plan, op, positions, toolVersion_);
        // A switched voltmeter reads position K's output O on its channel 2(K-1)+O; any other
        // voltmeter is read by the technician, position by position.
        run.setVoltmeterReader([&, this](int position, int output, const QString& prompt) -> std::optional<double> {
            if (switched) {
                // Position 3, output 2 gives 2 x (3 - 1) + 2 = channel 6.
                const std::optional<double> v = handsFree->readVoltmeter(2 * (position - 1) + output, prompt);
                if (v)
                    QMetaObject::invokeMethod(
                        this,
                        [this, position, output, volts = *v] {
                            if (position <= views_.size())
                                views_[position - 1]->setLive(QStringLiteral("输出%1：%2 V").arg(output).arg(volts, 0, 'f', 4));
                        },
                        Qt::QueuedConnection);
                return v;
            }
            {
                QMutexLocker lock(&mutex_);
                // Tells stopPosition() whose prompt is open; 0 means it concerns no single
                // position. It is set before the prompt is posted and put back after the answer.
                promptPosition_ = position;
            }
            const std::optional<double> v = askVoltage(output, PositionLead(position) + prompt);
            QMutexLocker lock(&mutex_);
            promptPosition_ = 0;
            return v;
        });
        {
            std::lock_guard lock(pass_->mutex);
            // Setting live and applying the earlier stops under one lock leaves no gap: a stop
            // comes either before and is in stopsBefore, or after and goes to the pass itself.
            pass_->live = &run;
            for (int k : pass_->stopsBefore)
                run.stop(k);
        }
        QList<Record> records = run.run();
        {
            std::lock_guard lock(pass_->mutex);
            // run ends with this function, so the pointer is taken back while the object still
            // exists.
            pass_->live = nullptr;
        }
        // Comes before the records are written, so that the files can carry the switch-off result
        // and the instruments' identities.
        if (handsFree)
            EndHandsFree(*handsFree, {records.begin(), records.end()});
        // The records written here, not on the window's thread: a report each takes a while.
        QList<WriteOutcome> written;
        for (Record& r : records)
            written << WriteWithJournal(r, folder, journals.count(r.unit.position) ? journals.at(r.unit.position) : nullptr);
        {
            // Stored as well as announced: the destructor gets no queued call and fetches the
            // result from here.
            QMutexLocker lock(&mutex_);
            passEnded_ = {records, written};
        }
        QMetaObject::invokeMethod(this, [this] { positionsFinished(); }, Qt::QueuedConnection);
    });
    worker_->start();
    refreshButtons();
}

void StationWindow::stopPosition(int position)
{
    if (!worker_ || !pass_)
        return;
    // The pass counts by index, the views by position. A position that was not scanned gives -1,
    // and there is nothing to stop.
    const int index = int(pass_->positions.indexOf(position));
    if (index < 0)
        return;
    {
        std::lock_guard lock(pass_->mutex);
        if (pass_->live)
            pass_->live->stop(index);
        else
            pass_->stopsBefore << index;
    }
    views_[position - 1]->setStopped();
    // Counted as ended at once, without waiting for the worker, so that stopping the last running
    // position is seen as stopping the run.
    pass_->ended << position;
    bool alone = false;
    {
        QMutexLocker lock(&mutex_);
        alone = promptPosition_ == position;
    }
    // With positions 1 and 3 in the pass and 1 ended, stopping 3 ends the whole run, including a
    // prompt common to the positions.
    bool everyone = true;
    for (int p : pass_->positions)
        everyone = everyone && pass_->ended.contains(p);
    if (everyone) {
        stopRun();
        return;
    }
    // The prompt shown for this position alone ends with it; one for all stays.
    if (alone && promptKind_ != PromptKind::None) {
        // Only the answer is set, not the general stop request: askVoltage() returns nothing for
        // this position and the others go on.
        clearPrompt();
        QMutexLocker lock(&mutex_);
        answer_ = Answer::Stop;
        answered_.wakeAll();
    }
}

// Takes the pass's result from passEnded_, shows it and has it kept. closing is set by the
// destructor: then nothing is prepared for a next pass and no signal is sent.
void StationWindow::positionsFinished(bool closing)
{
    if (worker_) {
        worker_->wait();
        delete worker_;
        worker_ = nullptr;
    }
    std::optional<std::pair<QList<Record>, QList<WriteOutcome>>> ended;
    {
        QMutexLocker lock(&mutex_);
        // Taken out under the lock, so a second call finds nothing and does not keep the records
        // twice.
        ended = std::exchange(passEnded_, std::nullopt);
    }
    if (!ended)
        return; // kept already
    const QList<Record>& records = ended->first;
    if (pass_)
        pass_->benches.clear(); // each position's link let go
    clearPrompt();
    lastRecords_ = records;
    QStringList summary;
    for (const Record& r : records) {
        if (r.unit.position >= 1 && r.unit.position <= views_.size())
            views_[r.unit.position - 1]->showVerdict(r);
        summary << QStringLiteral("%1%2：%3").arg(PositionLead(r.unit.position), r.unit.serial, VerdictText(r.verdict));
    }
    summary_->setText(summary.join('\n'));
    folder_->setText(ResolveRecordsFolder(folder_->text()));
    const bool kept = keepWritten(records, ended->second);
    if (closing)
        return;
    // With a record unsaved, the result page comes to the front and the serials remain until
    // another folder takes it.
    if (kept)
        readyForNextPass();
    else
        tabs_->setCurrentIndex(2);
    refreshButtons();
    Q_EMIT finished();
}

bool StationWindow::writePendingPositions(const QString& folder)
{
    // Worked on as a copy: WriteWithJournal() sets certificate numbers in it, and keepWritten()
    // puts the records still refused back with those numbers.
    QList<Record> records = pendingMany_;
    QList<WriteOutcome> written;
    for (Record& r : records)
        written << WriteWithJournal(r, folder, pass_ && pass_->journals.count(r.unit.position)
                                                   ? pass_->journals[r.unit.position].get()
                                                   : nullptr);
    return keepWritten(records, written);
}

// written[k] is the outcome of records[k], so both lists must have the same length and order.
// Returns true when no record is left.
bool StationWindow::keepWritten(const QList<Record>& records, const QList<WriteOutcome>& written)
{
    QList<Record> left;
    QStringList said;
    QString error;
    for (int k = 0; k < records.size(); ++k) {
        const Record& r = records[k];
        const WriteOutcome& w = written[k];
        // Brings the certificate number into the records on show, matched by position; a number
        // taken in a failed write counts too.
        for (Record& shown : lastRecords_)
            if (shown.unit.position == r.unit.position)
                shown.certificate = r.certificate;
        RunJournal* journal = nullptr;
        if (pass_ && pass_->journals.count(r.unit.position))
            journal = pass_->journals[r.unit.position].get();
        // A refused record keeps its journal and waits, while the others go on. With one failure
        // in four, three are done and a retry writes only the fourth.
        if (!w.ok) {
            error = w.error;
            left << r;
            continue;
        }
        if (recordSink_)
            setDatabaseStatus(recordSink_(r, w));
        if (journal) {
            // The journal goes last, once the files exist and the sink has been told. Erasing
            // deletes it, so the pointer must not be used after this.
            journal->finish();
            pass_->journals.erase(r.unit.position);
        }
        said << QStringLiteral("%1记录已保存：%2，%3（证书编号 %4）").arg(PositionLead(r.unit.position), w.jsonPath, w.pdfPath, w.certificate);
    }
    pendingMany_ = left;
    if (left.isEmpty()) {
        // Only now, because the journals of refused records live in the pass and the retry needs
        // them.
        pass_.reset();
        recordLabel_->setText(said.join('\n'));
        recordLabel_->setStyleSheet(QString());
        otherFolder_->setEnabled(false);
    } else {
        writeError_ = error;
        recordLabel_->setText(QStringLiteral("%1。%2 个表位的记录仍保留，请另选文件夹。").arg(error).arg(left.size()));
        recordLabel_->setStyleSheet(QStringLiteral("color: %1").arg(Shown(kRed, recordLabel_, QPalette::Window).name()));
        otherFolder_->setEnabled(true);
    }
    refreshButtons();
    return left.isEmpty();
}

void StationWindow::readyForNextPass()
{
    QStringList last;
    for (const Record& r : lastRecords_)
        last << QStringLiteral("%1%2：%3").arg(PositionLead(r.unit.position), r.unit.serial.toHtmlEscaped(), VerdictText(r.verdict));
    planLabel_->setText(QStringLiteral("%1<br>上一轮 %2").arg(plan_.plan->name.toHtmlEscaped(), last.join(QStringLiteral("，"))));
    // Empty fields make scanTarget() offer the positions again, and make seen serials differ from
    // the next pass's.
    for (PositionView* v : views_)
        v->setSerial(QString());
    tabs_->setCurrentIndex(0);
    if (!views_.isEmpty())
        views_.first()->serialField()->setFocus();
}

} // namespace kv::station
