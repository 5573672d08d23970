#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QMutex>
#include <QWaitCondition>
#include <QWidget>

#include "station/bench.h"
#include "station/instrument_operator.h"
#include "station/journal.h"
#include "station/plan.h"
#include "station/record.h"
#include "station/scan.h"
#include "station/sequence.h"
#include "station/settings.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QGridLayout;
class QScrollArea;
class QSpinBox;
class QVBoxLayout;
class QTableWidget;
class QTabWidget;
class QThread;

namespace kv {
class CaptionedLabel;
}

namespace kv::station {

// Leads: a hands-free run asks the single voltmeter's leads moved to another output.
enum class PromptKind { None, Source, Reset, Voltmeter, NotStable, Leads };

class PositionView;

// The station window "标定工作站": the unit, the sequence with its prompts, the verdict.
// The sequence runs on a worker thread that owns the bench for the run, so the window
// repaints and "停止" is heard during the longest command; prompts block only that thread.
// With several positions the unit page shows them side by side with one prompt for all, and
// the pass runs on a worker of its own (each position on a thread of its own below it).
class StationWindow : public QWidget {
    Q_OBJECT
public:
    StationWindow(Bench& bench, const PlanParse& plan, QWidget* parent = nullptr);
    ~StationWindow() override;

    void setRatedValues(double ratedVoltage, double ratedCurrent);
    void setToolVersion(const QString& version) { toolVersion_ = version; }
    // Tests give their own clock; the window's is a steady one.
    void setClock(Clock* clock) { clock_ = clock; }
    // Asked for another records folder after a write failed; empty keeps the record pending.
    void setFolderChooser(std::function<QString()> chooser) { chooseFolder_ = std::move(chooser); }
    // Tests give the day the equipment's due dates are held against.
    void setToday(std::function<QDate()> today) { today_ = std::move(today); }
    // Run on this thread as "开始" is pressed, before the worker takes the bench; a text
    // back refuses the start and is shown.
    void setBeforeRun(std::function<QString()> hook) { beforeRun_ = std::move(hook); }
    // The bench file the command line chose: it holds for this session (the field shows it and
    // takes no other) and leaves the one the settings remember as it is.
    void setBenchFile(const QString& path);

    // Handed each record once its files are written; the line back says where else it went.
    void setRecordSink(std::function<QString(const Record&, const WriteOutcome&)> sink) { recordSink_ = std::move(sink); }
    // Says how the records' storage stands (runs waiting to be sent), below the record.
    void setDatabaseStatus(const QString& text);
    // Shows the button "生产记录", which calls `open`.
    void setRecordsOpener(std::function<void()> open);

    // A position's bench on a link of its own, for a pass of several units; made as the pass
    // starts, let go when it ends.
    using PositionBenchMaker = std::function<std::shared_ptr<Bench>(const instruments::PositionPort&)>;
    void setPositionBench(PositionBenchMaker make) { positionBench_ = std::move(make); }
    // The positions shown: one means a unit alone, as ever.
    int positionCount() const;
    // The records of the last pass of several units, in the positions' order.
    const QList<Record>& lastRecords() const { return lastRecords_; }

    bool running() const { return worker_ != nullptr; }
    PromptKind prompt() const { return promptKind_; }
    const std::optional<Record>& lastRecord() const { return last_; }
    bool recordPending() const { return pending_.has_value(); }
    QString recordStatus() const;
    QString databaseStatus() const;

    // A serial number's earlier runs, from the production database; without it, from the
    // records folder's log.
    void setSerialHistory(std::function<std::optional<SeenBefore>(const QString& serial)> history)
    {
        serialHistory_ = std::move(history);
    }

Q_SIGNALS:
    // A prompt is shown; for a source prompt, `setting` is what the source must deliver.
    void promptShown(kv::station::PromptKind kind, const QString& text,
                     const kv::station::SourceSetting& setting, int channel);
    void finished();
    // The window closed (its run over and its record kept).
    void closed();

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    friend class WindowOperator;

    // What an instrument did in a hands-free run, where the prompt would be.
    void showInstrument(const InstrumentShown& shown);
    // Called on the worker thread; block until the operator answers.
    Answer ask(PromptKind kind, const QString& text, const SourceSetting& setting, int channel);
    std::optional<double> askVoltage(int channel, const QString& text);

    void start();
    // What every unit of the run shares, from the unit page; its first problem into `problem`
    // when that is still empty (nothing asked of the instruments after one).
    void readUnit(UnitInfo& unit, std::optional<instruments::Bench>& instrumentBench, QString& problem);
    // The positions shown anew: side by side for more than one, else the unit alone.
    void arrangePositions(const QList<instruments::PositionPort>& ports, bool fromBench);
    // The positions the bench file names, else the settings'; a text when they differ from
    // those shown (then shown anew).
    QString positionsChanged(const std::optional<instruments::Bench>& bench);
    void benchFileChanged();
    QList<instruments::PositionPort> shownPositions() const;
    bool positionsMode() const { return !views_.isEmpty(); }
    bool holdsUnsaved() const { return pending_.has_value() || !pendingMany_.isEmpty(); }
    QWidget* scanTarget() const;
    // The positions laid out in as many columns as the page's width takes.
    void flowPositions();
    void takeScan(PositionView* view);
    QString positionsProblem() const;
    void startPositions(UnitInfo unit, const std::optional<instruments::Bench>& instrumentBench);
    void stopPosition(int position);
    void positionsFinished(const QList<Record>& records);
    bool writePendingPositions(const QString& folder);
    void readyForNextPass();
    void proceed();
    void stopRun();
    void showPrompt(PromptKind kind, const QString& text, const SourceSetting& setting, int channel);
    void clearPrompt();
    void runFinished(const Record& r);
    bool writePending(const QString& folder);
    // Runs a crash or kill ended, found in `folder` by their journals: recorded and said.
    void recoverInterrupted(const QString& folder);
    void otherFolder();
    void showVerdict(const Record& r);
    void readyForNextUnit(const Record& r);
    void addPointRows(bool asFound, const PointResult& p);
    void addAnalogRow(const AnalogResult& a);
    void markStep(int index, const QString& text, bool failed);
    void refreshButtons();
    StationSettings currentSettings() const;
    void showEquipment(const QStringList& chosen);
    QList<ReferenceEquipment> chosenEquipment() const;
    void editEquipment();

    Bench& bench_;
    PlanParse plan_;
    QString toolVersion_;
    SteadyClock steady_;
    Clock* clock_ = &steady_;
    std::function<QString()> chooseFolder_;
    std::function<QString()> beforeRun_;
    std::function<std::optional<SeenBefore>(const QString&)> serialHistory_;
    QString seenConfirmed_; // the serial number whose earlier runs were said; its next start goes on
    std::function<QDate()> today_ = [] { return QDate::currentDate(); };
    std::function<QString(const Record&, const WriteOutcome&)> recordSink_;
    StopToken stop_;
    QThread* worker_ = nullptr;
    std::optional<Record> last_;
    std::optional<Record> pending_; // finished, not yet written
    std::unique_ptr<RunJournal> journal_; // of the run under way or the record not yet kept
    QString writeError_;
    QString writtenTo_;

    // The operator's answer to the prompt shown, handed to the worker.
    QMutex mutex_;
    QWaitCondition answered_;
    std::optional<Answer> answer_;
    std::optional<Record> ended_; // the run's record as the worker finished it
    double voltage_ = 0;
    PromptKind promptKind_ = PromptKind::None;

    QTabWidget* tabs_;
    QLineEdit* serial_;
    QLineEdit* operator_;
    QComboBox* class_;
    QLineEdit* ratedVoltage_;
    QLineEdit* ratedCurrent_;
    QWidget* equipment_; // a check box for each of the bench's items, the run's checked
    QList<ReferenceEquipment> equipmentList_;
    QPushButton* editEquipment_;
    QLineEdit* ambient_;
    QLineEdit* humidity_;
    QLineEdit* folder_;
    QLineEdit* benchFile_;
    QPushButton* chooseBench_;
    QString settingsBenchFile_; // what the settings remember, kept while --bench holds
    bool benchFromCommandLine_ = false;
    CaptionedLabel* planLabel_;
    QListWidget* steps_;
    CaptionedLabel* promptLabel_;
    QLineEdit* outputVoltage_;
    CaptionedLabel* live_;
    CaptionedLabel* verdict_;
    CaptionedLabel* summary_;
    QTableWidget* table_;
    int leftRows_ = 0; // as-left and analog rows, at the top of the table
    CaptionedLabel* recordLabel_;
    QPushButton* otherFolder_;
    CaptionedLabel* database_;
    QPushButton* records_;
    QPushButton* start_;
    QPushButton* continue_;
    QPushButton* stopButton_;

    // Several positions.
    struct Pass;
    QSpinBox* positionCount_;
    QWidget* positionsColumn_;
    QGridLayout* positionsGrid_;
    QScrollArea* positionsScroll_ = nullptr;
    int flowColumns_ = 0;
    int cellWidth_ = 0;
    QWidget* promptBox_; // the prompt and the voltage field: on the unit page for a pass
    QVBoxLayout* sequenceBox_;
    QList<PositionView*> views_; // empty for a unit alone
    bool positionsFromBench_ = false;
    QString positionsSettingsProblem_;
    QList<instruments::PositionPort> settingsPositions_; // the settings', kept while a bench file's show
    PositionBenchMaker positionBench_;
    std::unique_ptr<Pass> pass_;
    int promptPosition_ = 0; // the position a prompt is for alone; 0 for all (under mutex_)
    QList<Record> lastRecords_;
    QList<Record> pendingMany_; // a pass's records not yet written
    QList<Record> endedMany_;   // as the pass's worker finished them (under mutex_)
};

} // namespace kv::station
