/*
 * Keeps the progress of a run in a locked, append-only file of JSON lines and, at a later start,
 * turns the files of runs that died into records marked incomplete. Open writes the run's own
 * fields as the first line; after that each step, register write and reserved name adds one line
 * through append, which shares the mutex and the descriptor with finish. finish deletes the file,
 * so a journal that is still there and not locked points to a run that ended early.
 * RecoverInterruptedRuns tests for that lock, rebuilds a Record with FromJournal and passes it to
 * WriteRecord.
 */
#include "station/journal.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "station/steps.h"

namespace kv::station {

namespace {

// The run's own fields of the record, as the record names them.
const char* const kRunFields[] = {"serial",          "operator",        "bench",
                                  "accuracy_class",  "rated_voltage",   "rated_current",
                                  "reference_equipment", "decision_rule", "ambient_temperature",
                                  "ambient_humidity", "plan",          "plan_text",
                                  "tool_version",    "started"};

// Replays the lines in file order: a written line goes to the step added last, and one before the
// first step is dropped. Reserved lines play no part here; RecoverInterruptedRuns collects those
// itself.
Record FromJournal(const QList<QJsonObject>& lines, const QString& path)
{
    Record r;
    for (const QJsonObject& o : lines) {
        if (o.contains("run")) {
            const QJsonObject run = o["run"].toObject();
            r.unit.serial = run["serial"].toString();
            r.unit.operatorName = run["operator"].toString();
            // The current value is the fallback, so a missing or non-numeric field keeps the
            // Record's default instead of becoming 0.
            r.unit.accuracyClass = run["accuracy_class"].toDouble(r.unit.accuracyClass);
            r.unit.ratedVoltage = run["rated_voltage"].toDouble(r.unit.ratedVoltage);
            r.unit.ratedCurrent = run["rated_current"].toDouble(r.unit.ratedCurrent);
            r.unit.bench = run["bench"].toString();
            r.unit.equipment = EquipmentFromJson(run["reference_equipment"].toArray());
            if (run["ambient_temperature"].isDouble())
                r.unit.ambient = run["ambient_temperature"].toDouble();
            if (run["ambient_humidity"].isDouble())
                r.unit.humidity = run["ambient_humidity"].toDouble();
            r.planName = run["plan"].toString();
            r.planText = run["plan_text"].toString().toUtf8();
            if (run["decision_rule"]["acceptance"].toString() == AcceptanceKey(Acceptance::GuardBand))
                r.acceptance = Acceptance::GuardBand;
            r.toolVersion = run["tool_version"].toString();
            r.started = QDateTime::fromString(run["started"].toString(), Qt::ISODateWithMs);
        } else if (o.contains("step")) {
            // A step that another followed ran to its end: a run goes on only past a done one.
            StepRecord s;
            s.kind = FindStepType(o["step"].toString());
            if (s.kind)
                r.steps << s;
        } else if (o.contains("written") && !r.steps.isEmpty()) {
            const QJsonObject w = o["written"].toObject();
            r.steps.last().written << Written{w["name"].toString(), w["register"].toInt(), w["value"].toInt()};
        }
    }
    // The journal's last line was written when the end came, or just before.
    r.finished = QFileInfo(path).lastModified();
    r.verdict = Verdict::Incomplete;
    r.stopReason = InterruptedText();
    // Only the last step is marked as stopped. A journal with no step lines still gives an
    // incomplete record, with no stopped step named.
    if (!r.steps.isEmpty()) {
        r.steps.last().status = StepStatus::Stopped;
        r.steps.last().failure = r.stopReason;
        r.stoppedStep = StepKey(r.steps.last().kind);
    }
    return r;
}

} // namespace

std::unique_ptr<RunJournal> RunJournal::Open(const QString& folder, const Record& run, QString& error)
{
    // A relative folder would depend on the process's working directory, so it is refused like an
    // empty one. mkpath also succeeds when the folder already exists.
    if (folder.isEmpty() || QDir::isRelativePath(folder) || !QDir().mkpath(folder)) {
        error = QStringLiteral("记录文件夹 %1 无法创建").arg(folder);
        return nullptr;
    }
    QByteArray name = QFile::encodeName(QDir(folder).filePath(QString::fromLatin1(kJournalPrefix) + "XXXXXX.journal"));
    // The 8 is the length of ".journal", which mkostemps leaves alone while it replaces the six
    // X's before it and puts the chosen name back into the buffer. O_CLOEXEC keeps a program
    // started from here from inheriting the descriptor, and with it the lock, beyond this
    // process's life.
    const int fd = ::mkostemps(name.data(), 8, O_CLOEXEC | O_APPEND);
    if (fd < 0) {
        error = SystemErrorText(errno);
        return nullptr;
    }
    ::flock(fd, LOCK_EX | LOCK_NB);
    // The object now owns the descriptor. The path must be taken after mkostemps has filled in the
    // name, since finish unlinks by it.
    std::unique_ptr<RunJournal> j(new RunJournal(fd, QFile::decodeName(name)));
    const QJsonObject all = RecordJson(run);
    // RecordJson gives the whole record, of which only kRunFields is copied. A further field that
    // FromJournal is to read back has to be added to that list too.
    QJsonObject head;
    for (const char* f : kRunFields)
        head.insert(f, all[f]);
    // JSON escapes line breaks inside strings and the compact form adds none, so even a plan text
    // of many lines stays on one line, as the reading line by line at recovery needs.
    j->append(QJsonDocument(QJsonObject{{"run", head}}).toJson(QJsonDocument::Compact));
    return j;
}

// Closing gives up the lock but leaves the file, so a run dropped without finish is picked up by
// the next recovery.
RunJournal::~RunJournal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Takes the mutex itself, so a caller must not hold it already. After finish the descriptor is -1
// and further lines are dropped.
void RunJournal::append(const QByteArray& line)
{
    QMutexLocker lock(&mutex_);
    if (fd_ < 0)
        return;
    const QByteArray l = line + '\n';
    // One write for the line: what a kill leaves is whole lines and perhaps a torn last one.
    if (::write(fd_, l.constData(), size_t(l.size())) == l.size())
        ::fdatasync(fd_);
}

void RunJournal::step(StepKind kind)
{
    append(QJsonDocument(QJsonObject{{"step", StepKey(kind)}}).toJson(QJsonDocument::Compact));
}

void RunJournal::written(const Written& w)
{
    append(QJsonDocument(QJsonObject{{"written", QJsonObject{{"name", w.name}, {"register", w.reg}, {"value", w.value}}}})
               .toJson(QJsonDocument::Compact));
}

// Stores the bare file name, which recovery looks up in the folder it is working on.
void RunJournal::reserved(const QString& path)
{
    append(QJsonDocument(QJsonObject{{"reserved", QFileInfo(path).fileName()}}).toJson(QJsonDocument::Compact));
}

// Unlinks before closing, so the lock covers the journal until its name is gone and no recovery
// can take up a run whose record is kept. A second call finds -1 and returns.
void RunJournal::finish()
{
    QMutexLocker lock(&mutex_);
    if (fd_ < 0)
        return;
    ::unlink(QFile::encodeName(path_).constData());
    ::close(fd_);
    fd_ = -1;
}

QString InterruptedText()
{
    return QStringLiteral("程序中断，序列未结束");
}

// Handles each journal on its own, in name order. A journal is deleted only once its record is
// found whole or has been written, so a failed write is tried again at the next start.
QStringList RecoverInterruptedRuns(const QString& folder,
                                   const std::function<void(const Record&, const WriteOutcome&)>& kept)
{
    QStringList said;
    const QDir dir(folder);
    RemoveInterruptedWrites(folder);
    // The prefix begins with a dot, so without QDir::Hidden the journals would not be listed.
    const QStringList journals = dir.entryList({QString::fromLatin1(kJournalPrefix) + "*.journal"},
                                               QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& name : journals) {
        const QString path = dir.filePath(name);
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // A live run holds its journal locked.
        struct stat held {}, named {};
        // The lock may be won just after another process has recovered and unlinked the file. The
        // path is then gone or leads to another inode than the open descriptor, and this journal
        // is passed over.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0
            || ::stat(QFile::encodeName(path).constData(), &named) != 0 || held.st_ino != named.st_ino) {
            // Or another bench starting at the same time has just recovered it.
            ::close(fd);
            continue;
        }
        QFile f;
        // f takes over the descriptor and closes it at the end of each pass, also on continue.
        // Until then the lock keeps other recoveries away from this journal.
        f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        QList<QJsonObject> lines;
        QStringList reserved;
        // The line limit is 8 × 1 MiB because escaping makes the plan's text longer: a line break
        // takes two bytes, some control characters six.
        while (!f.atEnd()) {
            // The run's line holds the plan's text, up to the largest plan read.
            const QJsonDocument d = QJsonDocument::fromJson(f.readLine(8 * kMaxPlanBytes));
            if (!d.isObject())
                continue; // the torn last line of a kill
            lines << d.object();
            // The directory part is stripped again on reading, so the unlink below stays within
            // this folder.
            if (d.object().contains("reserved"))
                reserved << QFileInfo(d.object()["reserved"].toString()).fileName();
        }
        // One reserved .json name found in the log is enough to count the record as kept; then
        // only the journal goes. Otherwise the reserved files are removed before WriteRecord runs,
        // so no partial files of the dead run stay beside the new record.
        bool whole = false;
        for (const QString& r : reserved)
            whole = whole || (r.endsWith(".json") && LogHasRecord(folder, r));
        if (!whole) {
            for (const QString& r : reserved)
                ::unlink(QFile::encodeName(dir.filePath(r)).constData());
            const Record rec = FromJournal(lines, path);
            Record numbered = rec;
            const WriteOutcome w = WriteRecord(numbered, folder);
            numbered.certificate = w.certificate;
            if (!w.ok) {
                said << QStringLiteral("上次中断的运行（序列号 %1）无法记录：%2").arg(rec.unit.serial, w.error);
                continue; // the journal stays for the next start
            }
            said << QStringLiteral("上次运行（序列号 %1）未正常结束，已记录为“未完成”：%2")
                        .arg(rec.unit.serial, QFileInfo(w.jsonPath).fileName());
            if (kept)
                kept(numbered, w);
        }
        ::unlink(QFile::encodeName(path).constData());
    }
    return said;
}

} // namespace kv::station
