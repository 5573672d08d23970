#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include "station/bench.h"
#include "station/equipment.h"
#include "station/plan.h"
#include "station/verification.h"

namespace kv::station {

struct UnitInfo {
    QString serial;
    QString operatorName;
    double accuracyClass = 0.2;
    double ratedVoltage = 220;
    double ratedCurrent = 10;
    QList<ReferenceEquipment> equipment; // chosen for the run
    std::optional<double> ambient;  // deg C
    std::optional<double> humidity; // % relative humidity
    QString bench;                  // the bench's name
    int position = 0; // its position on a bench that runs several units in one pass, from 1; 0 alone
};

enum class StepStatus { Passed, Failed, Stopped };

struct StepRecord {
    StepKind kind = nullptr;
    StepStatus status = StepStatus::Passed;
    QString failure; // the failing command's own text, or why it stopped
    Fault fault = Fault::Error; // whose the failure is, when it failed
    QString reason;  // a reply the station refused though the described link takes it (also in lines)
    QStringList lines;
    QList<Written> written;
    QDateTime started; // when the step began and ended, its prompts and waits included
    QDateTime finished;
};

// Whose fault an end is: Fail is the unit's (out of its class as left, or beyond what may be
// adjusted), Incomplete the operator's stop, Error the bench's (the link, an instrument, the
// source check given up, the records folder). Unverified: the run went through, but no
// as-left verification followed its last adjustment.
enum class Verdict { Pass, Fail, Incomplete, Unverified, Error };

struct Record {
    UnitInfo unit;
    QString certificate; // its number, given when the record is first written
    QString planName;
    QByteArray planText;
    Acceptance acceptance = Acceptance::Simple;
    QString toolVersion;
    QDateTime started;
    QDateTime finished;
    QString lineSetting;
    int station = 0;
    QList<std::pair<QString, int>> asFoundConfig;
    QList<PointResult> asFound;
    QList<PointResult> asLeft;
    QList<AnalogResult> analog;
    QList<StepRecord> steps; // in the order run; the last one stopped the sequence if any did
    Verdict verdict = Verdict::Incomplete;
    std::optional<bool> asFoundPass;
    std::optional<bool> asLeftPass;
    QString stoppedStep; // key of the step that stopped the sequence, empty when it ran through
    QString stopReason;
    QList<InstrumentIdentity> instruments; // a hands-free run's instruments as they identified themselves
    QString sourceOffFailure;              // why the source's outputs could not be switched off at the end
};

// A number to `decimals` places, without a sign on a value that rounds to zero.
QString Fixed(double v, int decimals);
// The decimals that show a value known to `resolution` (one more than the resolution's
// own, so an average keeps its digit), and the value rounded to them: the record's numbers
// carry no digits their source does not have.
int DecimalsFor(double resolution);
double RoundTo(double v, double resolution);
// "2026-12-26T08:58:06.469+08:00": local time with its offset from UTC.
QString IsoWithOffset(const QDateTime& t);
// The plan for the operator: its name, and whether it is the factory sequence or one that
// differs from it under the factory plan's name.
QString PlanIdentityText(const QString& name, const QByteArray& text);

QString VerdictKey(Verdict v);  // "pass", "fail", "incomplete", "unverified", "error"
QString VerdictText(Verdict v); // "合格", "不合格", "未完成", "未验证", "出错"
// A run that ended early after writing: the unit is left partly calibrated, holding what was
// written ("单元已部分标定，现存：增益 20=0 …"); empty otherwise.
QString PartlyCalibratedText(const Record& r);

constexpr int kRecordSchema = 2;
QJsonObject RecordJson(const Record& r);
// The HTML the report is rendered from, and the report itself (A4, one or two pages).
QString ReportHtml(const Record& r);
QByteArray ReportPdf(const Record& r);

QString CsvHeader();
QString CsvLine(const Record& r, const QString& recordFile);

// A serial number as it may appear in a file name: letters, digits, '-' and '_' stay,
// everything else (separators, dots, blanks, control characters) becomes '_'.
QString FileSafeSerial(const QString& serial);

struct WriteOutcome {
    bool ok = false;
    QString certificate; // the number the record carries, once given (kept for a retry)
    QString error; // said to the operator; the record is kept until it is written
    QString jsonPath;
    QString pdfPath;
    QString logPath;
};
// The JSON record and the PDF report under names no other record has, then the line in the
// production log, appended under a lock that other processes writing the folder respect.
// A record without a certificate number is given the bench's next one first.
// All of it or nothing: a failure removes what this call had put there. Nothing in the
// folder is followed: a link at a record's name or at the log is refused. `reserved` hears
// each name as it becomes this record's, before anything else is written.
WriteOutcome WriteRecord(const Record& r, const QString& folder,
                         const std::function<void(const QString& path)>& reserved = {});
constexpr const char* kProductionLog = "production-log.csv";
// Temporary files of a write: those of a process that is gone are leftovers.
constexpr const char* kTemporaryPrefix = ".kv3370-tmp-";
// Removes what interrupted writes left in `folder`: temporary files of processes that are gone.
void RemoveInterruptedWrites(const QString& folder);
// Whether the production log in `folder` has a line for `recordFile` (a file name).
bool LogHasRecord(const QString& folder, const QString& recordFile);

// The system's words for an error number; a full disk is "磁盘已满".
QString SystemErrorText(int error);

// Tests replace the system's write to make a disk full at will; nullptr restores it.
using WriteFunction = long (*)(int fd, const void* data, unsigned long size);
void SetRecordWriteFunction(WriteFunction f);

} // namespace kv::station
