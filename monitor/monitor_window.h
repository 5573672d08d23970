#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "link/wire_observer.h"
#include "formlib/accessible.h"
#include "formlib/placement.h"
#include "monitor/wire_counters.h"
#include "monitor/wire_row_model.h"

class QDateTime;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QPushButton;
class QShortcut;
class QTableView;

namespace kv::monitor {

class RowFilterModel;

// The name "保存" offers: the date and time, so a day's saves never meet.
QString SaveFileName(const QDateTime& at);

// "通讯监视": the counters above the rows, "清除", "暂停" and "保存". Closing it only hides it,
// and it never keeps the program running once the main window has closed.
class MonitorWindow : public QWidget {
public:
    explicit MonitorWindow(int rowLimit = WireRowModel::DefaultLimit, QWidget* parent = nullptr);
    ~MonitorWindow() override;

    // From any thread: counts the event and queues it. Its row is made and added once the
    // event loop runs again, after the transaction, never while the link waits for a reply.
    void Observe(const WireEvent& event);

    // Puts the window beside the windows given (the main window first, each shown; nulls
    // are skipped) and shows it.
    void ShowBeside(std::initializer_list<QWidget*> windows);
    // Shows the closed or minimised window again where it was (F11 in the main window).
    void ShowAgain();

    // Writes a header line and the rows, their columns tab-separated, as one whole file;
    // false with the reason otherwise.
    bool Save(const QString& path, QString& error);
    // The selected rows as lines, what Ctrl+C puts on the clipboard.
    QString SelectedText() const;

    // Where "保存" asks for the file; a test puts its own here.
    using FileChooser = std::function<QString(QWidget* parent)>;
    void SetFileChooser(FileChooser chooser) { chooser_ = std::move(chooser); }

    WireCounters counters() const;
    WireRowModel* model() const { return model_; }
    QTableView* view() const { return view_; }
    QLabel* counterLabel() const { return counterLabel_; }
    QPushButton* clearButton() const { return clear_; }
    QPushButton* pauseButton() const { return pause_; }
    QPushButton* saveButton() const { return save_; }
    QCheckBox* faultsOnlyBox() const { return faultsOnly_; }
    QSpinBox* stationBox() const { return station_; }
    QComboBox* kindBox() const { return kind_; }
    QLineEdit* searchEdit() const { return search_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Flush();
    void ClearAll();
    void ApplyFilter();
    void SaveClicked();
    void CopySelection();

    WireRowModel* model_;
    QTableView* view_;
    CaptionedLabel* counterLabel_;
    QPushButton* clear_;
    QPushButton* pause_;
    QPushButton* save_;
    RowFilterModel* shown_;
    QCheckBox* faultsOnly_;
    QSpinBox* station_;
    QComboBox* kind_;
    QLineEdit* search_;
    QShortcut* shortcut_ = nullptr; // F11, in the main window
    FileChooser chooser_;

    // Shared with the thread that runs the link.
    mutable std::mutex mutex_;
    std::deque<WireEvent> pending_;
    WireCounters counters_;
    bool paused_ = false;
    bool flushPosted_ = false;
};

} // namespace kv::monitor
