#pragma once

#include <functional>
#include <memory>

#include <QMutex>
#include <QString>
#include <QStringList>

#include "station/record.h"

namespace kv::station {

// The journal of the run in progress, in the records folder: what the run is, each step as
// it starts and every register as it is written, each line flushed to the disk at once. A
// crash or a kill -9 leaves it behind with what the unit may hold; it goes once the
// record is kept. The file stays locked while its run's process lives.
class RunJournal {
public:
    // ".kv3370-run-XXXXXX.journal" in `folder`; null and `error` when it cannot be made.
    static std::unique_ptr<RunJournal> Open(const QString& folder, const Record& run, QString& error);
    ~RunJournal();
    RunJournal(const RunJournal&) = delete;
    RunJournal& operator=(const RunJournal&) = delete;

    // Any thread.
    void step(StepKind kind);
    void written(const Written& w);
    // A name a record write has taken: removed at recovery unless the log lists it.
    void reserved(const QString& path);
    // The record is kept: the journal goes.
    void finish();
    QString path() const { return path_; }

private:
    RunJournal(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
    void append(const QByteArray& line);

    QMutex mutex_;
    int fd_ = -1;
    QString path_;
};

constexpr const char* kJournalPrefix = ".kv3370-run-";

// What "停止" says for a run that the program did not live to end.
QString InterruptedText();

// The runs in `folder` whose process is gone: each finished as "未完成" with what its journal
// holds (unless its record was kept whole before the end came), the names its record write
// had taken removed, leftovers of interrupted writes cleaned up. One line for each, to be
// said to the operator. `kept` hears each record so written, as a finished run's record is
// handed on.
QStringList RecoverInterruptedRuns(const QString& folder,
                                   const std::function<void(const Record&, const WriteOutcome&)>& kept = {});

} // namespace kv::station
