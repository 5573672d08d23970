// The station's record: JSON, PDF report and production log, named so that nothing is
// overwritten and nothing leaves the records folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "station/journal.h"
#include "station/record.h"
#include "station/steps.h"
#include "station/sequence.h"
#include "station/settings.h"
#include "tests/station_fake.h"
#include "tests/record_files.h"

namespace kv::station::test {
namespace {

using kv::test::PdfText;
using kv::test::ReadJson;

// Lists what really lies under root, as relative paths. Hidden and System are needed so that dot
// files, FIFOs and dangling links are seen too; without them a stray leftover would go unnoticed.
// The list is sorted because the tests compare it with literal lists.
QStringList Files(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

TEST(StationRecord, JsonPdfAndLogHoldTheUnitTheVerdictAndTheValuesWritten)
{
    QTemporaryDir dir;
    const Record r = CalibratedRun();
    const WriteOutcome w = WriteRecord(r, dir.path());
    ASSERT_TRUE(w.ok) << w.error.toStdString();
    // Only the start of the name is checked: the serial, an underscore and the finishing time to
    // the second. What follows is left open, since a name already taken has to lead to a different
    // one.
    EXPECT_TRUE(QFileInfo(w.jsonPath).fileName().startsWith("KV-0001_" + r.finished.toString("yyyyMMdd-HHmmss")));

    const QJsonObject j = ReadJson(w.jsonPath);
    EXPECT_EQ(j["schema"].toInt(), kRecordSchema);
    EXPECT_EQ(j["serial"].toString(), "KV-0001");
    EXPECT_EQ(j["operator"].toString(), "王工");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    EXPECT_EQ(j["accuracy_class"].toDouble(), 0.2);
    EXPECT_EQ(j["ambient_temperature"].toDouble(), 23.5);
    EXPECT_EQ(j["tool_version"].toString(), "KV3370-5标定软件 V1.0 (test)");
    // The default passed to toBool is the opposite of the expected value, here and in the checks
    // like it, so a missing key fails the test instead of agreeing by accident.
    EXPECT_EQ(j["as_found"]["pass"].toBool(true), false);
    EXPECT_EQ(j["as_left"]["pass"].toBool(false), true);
    EXPECT_EQ(j["as_found"]["configuration"].toArray().size(), 7);
    EXPECT_EQ(j["as_left"]["points"].toArray().size(), 2);
    const QJsonObject firstRow = j["as_found"]["points"][0]["quantities"][0].toObject();
    EXPECT_EQ(firstRow["quantity"].toString(), "A相电压");
    EXPECT_NEAR(firstRow["error_percent"].toDouble(), 2.0, 1e-6);
    EXPECT_FALSE(firstRow["pass"].toBool(true));
    // The key must be there and hold null: a missing key reads as undefined, for which isNull is
    // false.
    EXPECT_TRUE(j["stopped_step"].isNull());
    EXPECT_EQ(j["left_with"]["gains"]["32"].toInt(), 32010);
    EXPECT_EQ(j["left_with"]["phase_compensation"]["41"].toInt(), 36);
    EXPECT_EQ(j["left_with"]["analog_codes"]["1"].toInt(), 3090);
    EXPECT_EQ(j["written"].toArray().size(), 15 + 12 + 3 + 3 + 3 + 4);
    EXPECT_EQ(j["steps"].toArray().size(), 10);
    EXPECT_EQ(j["steps"][3]["step"].toString(), "vipc");

    const QString pdf = PdfText(w.pdfPath);
    EXPECT_TRUE(pdf.contains("KV-0001")) << pdf.toStdString();
    EXPECT_TRUE(pdf.contains("结论：合格"));
    EXPECT_TRUE(pdf.contains("32010")) << "a gain written";
    EXPECT_TRUE(pdf.contains("通道1=3090"));
    EXPECT_TRUE(pdf.contains("XS-3") && pdf.contains("1207"));
    EXPECT_TRUE(pdf.contains("来样误差"));

    QFile log(w.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    // A header and one record. SkipEmptyParts drops the empty piece that the final newline would
    // add.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0] + '\n', CsvHeader());
    // The whole line is compared, so a moved or added column fails here. The verdict, the as-found
    // and the as-left results read pass, fail, pass; the field before the file name stays empty
    // for this run.
    EXPECT_EQ(lines[1], QStringLiteral("%1,KV-0001,王工,0.2,pass,fail,pass,,%2")
                            .arg(r.finished.toString(Qt::ISODate), QFileInfo(w.jsonPath).fileName()));
}

TEST(StationRecord, ASecondRecordNeverOverwritesAndTheLogGrowsByALine)
{
    QTemporaryDir dir;
    Record r = CalibratedRun();
    const WriteOutcome a = WriteRecord(r, dir.path());
    // Only the operator changes. The file name is built from the serial and the finishing time, so
    // the second write meets names already taken. The comma and the quotes also force the log
    // field to be escaped.
    r.unit.operatorName = "second, \"quoted\"";
    const WriteOutcome b = WriteRecord(r, dir.path()); // same serial, same second
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.jsonPath, b.jsonPath);
    EXPECT_NE(a.pdfPath, b.pdfPath);
    // The first record is read after the second write, which shows that its content survived and
    // not just its name.
    EXPECT_EQ(ReadJson(a.jsonPath)["operator"].toString(), "王工");
    EXPECT_EQ(ReadJson(b.jsonPath)["operator"].toString(), "second, \"quoted\"");
    QFile log(a.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    // CSV quoting: the field is wrapped in quotes and each inner quote is doubled, so the comma
    // within it does not split the column.
    EXPECT_TRUE(lines[2].contains(",\"second, \"\"quoted\"\"\",")) << lines[2].toStdString();
    // Two JSON files, two PDFs and the one shared log.
    EXPECT_EQ(Files(dir.path()).size(), 5);
}

TEST(StationRecord, StoppedRunSaysWhereAndWhatWasWritten)
{
    const Record r = StoppedRun("S1");
    QTemporaryDir dir;
    const WriteOutcome w = WriteRecord(r, dir.path());
    ASSERT_TRUE(w.ok);
    const QJsonObject j = ReadJson(w.jsonPath);
    EXPECT_EQ(j["verdict"].toString(), "incomplete");
    EXPECT_EQ(j["stopped_step"].toString(), "clear_gains");
    EXPECT_EQ(j["stop_reason"].toString(), "操作员停止");
    EXPECT_EQ(j["steps"].toArray().last()["status"].toString(), "stopped");
    EXPECT_EQ(j["written"].toArray().size(), 3);
    // The entries keep the order of writing: the third and last is register 22, written in the
    // step where the run stopped.
    EXPECT_EQ(j["written"][2]["register"].toInt(), 22);
    EXPECT_EQ(j["written"][2]["step"].toString(), "clear_gains");
    const QString pdf = PdfText(w.pdfPath);
    EXPECT_TRUE(pdf.contains("结论：未完成"));
    EXPECT_TRUE(pdf.contains("初始标定")) << pdf.toStdString();
}

class StationHostileSerial : public ::testing::TestWithParam<const char*> {};

TEST_P(StationHostileSerial, StaysInTheFolderAndIsKeptAsTypedInTheRecord)
{
    QTemporaryDir root;
    // The folder is not created here, so WriteRecord has to make it. It sits one level below the
    // temporary root so that a file put beside it shows up in the listing of the root.
    const QString folder = root.filePath("records");
    const QString serial = QString::fromUtf8(GetParam());
    const Record r = CalibratedRun(serial);
    const WriteOutcome w = WriteRecord(r, folder);
    ASSERT_TRUE(w.ok) << w.error.toStdString();
    for (const QString& f : Files(root.path()))
        EXPECT_TRUE(f.startsWith("records/") && f.count('/') == 1) << f.toStdString();
    // JSON, PDF and log. This count also catches a file that climbed above the temporary root,
    // where the listing of the root cannot see it: that file would be missing here.
    EXPECT_EQ(Files(folder).size(), 3);
    EXPECT_EQ(QFileInfo(w.jsonPath).absolutePath(), QDir(folder).absolutePath());
    EXPECT_FALSE(QFileInfo(w.jsonPath).fileName().startsWith('.'));
    // Only the file name is made harmless; the record itself keeps the serial character for
    // character, line breaks and blanks included.
    EXPECT_EQ(ReadJson(w.jsonPath)["serial"].toString(), serial);
    QFile log(w.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Raw newlines are counted, one for the header and one for the unit. A serial with a line
    // break would make it three if the break reached the log, even inside a quoted field.
    EXPECT_EQ(QString::fromUtf8(log.readAll()).count('\n'), 2) << "one line for the unit";
}

INSTANTIATE_TEST_SUITE_P(Table, StationHostileSerial,
                         ::testing::Values("../../escaped", "/etc/passwd", "..", ".hidden", "a/../../b",
                                           "line\nbreak\r", "tab\there", "..\\..\\win", "", "  ",
                                           "序列号-07_A", "a,b\"c"));

TEST(StationRecord, FileSafeSerialKeepsLettersDigitsDashAndUnderscore)
{
    EXPECT_EQ(FileSafeSerial("KV3370-5_0001"), "KV3370-5_0001");
    // Replacement goes character by character: two dots and a slash give three underscores, then
    // the x.
    EXPECT_EQ(FileSafeSerial("../x"), "___x");
    EXPECT_EQ(FileSafeSerial("序列号"), "序列号");
    // An empty serial still gives a name part, so the file name does not begin with the separator
    // alone.
    EXPECT_EQ(FileSafeSerial(""), "_");
    // The result is cut to 64 characters, which bounds the length of the file name whatever is
    // typed.
    EXPECT_EQ(FileSafeSerial(QString(100, 'a')).size(), 64);
}

TEST(StationRecord, UnwritableFolderIsSaidAndNothingIsHalfWritten)
{
    QTemporaryDir root;
    // A plain file stands where a parent folder is needed, so creating the folder fails even for
    // root, which a folder without write permission would not ensure.
    QFile blocker(root.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Record r = CalibratedRun();
    const WriteOutcome w = WriteRecord(r, root.filePath("not-a-folder/records"));
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.error.contains(root.filePath("not-a-folder/records"))) << w.error.toStdString();
    EXPECT_EQ(Files(root.path()), QStringList{"not-a-folder"});
}

// Gives the log without its line ends: index 0 is the header and the first record is at index 1. A
// log that cannot be opened gives an empty list, which callers treat as no log.
QStringList LogLines(const QString& folder)
{
    QFile log(QDir(folder).filePath(kProductionLog));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Every file is a record's and has its one log line; a record is both its files.
void ExpectWholeRecords(const QString& folder, int expected)
{
    const QStringList files = Files(folder);
    const QStringList lines = LogLines(folder);
    const QStringList json = files.filter(QRegularExpression("\\.json$"));
    EXPECT_EQ(json.size(), expected);
    // Two files for each record plus the log if it has lines. With 120 records that is 241 files,
    // so a leftover temporary file or journal breaks the count.
    EXPECT_EQ(files.size(), 2 * expected + (lines.isEmpty() ? 0 : 1)) << files.join(' ').toStdString();
    // The header adds one line. With no record expected, both a missing log and one holding just
    // the header are accepted.
    EXPECT_EQ(lines.size(), expected == 0 && lines.isEmpty() ? 0 : expected + 1);
    for (const QString& j : json) {
        EXPECT_TRUE(files.contains(QString(j).replace(".json", ".pdf"))) << j.toStdString();
        // The leading comma ties the match to the start of the field, so a name that is merely the
        // tail of a longer one is not counted.
        EXPECT_EQ(lines.filter(',' + j).size(), 1) << j.toStdString();
        EXPECT_EQ(ReadJson(QDir(folder).filePath(j))["schema"].toInt(), kRecordSchema) << j.toStdString();
    }
}

// One load case: how many processes run at once, how many records each is told to write, and
// whether they use different serials.
struct Writers {
    int processes;
    int records;
    bool distinct; // serial numbers
};

class StationRecordWriters : public ::testing::TestWithParam<Writers> {};

// Benches on one PC are processes: each keeps every record under its own name, every
// line reaches the log, whatever the number of writers.
TEST_P(StationRecordWriters, KeepEveryRecordAndEveryLogLine)
{
    const Writers w = GetParam();
    QTemporaryDir root;
    const QString folder = root.filePath("records");
    std::vector<std::unique_ptr<QProcess>> writers;
    // All the processes are started before the first wait, so that their writes overlap. Waiting
    // inside this loop would run them one after another and test nothing shared.
    for (int p = 0; p < w.processes; ++p) {
        auto& proc = writers.emplace_back(std::make_unique<QProcess>());
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Without distinct serials each process gets KV0, so the writers compete for the same file
        // names as well as for the log.
        proc->start(KV3370_RECORD_WRITER, {folder, QString::number(w.records), QStringLiteral("KV%1").arg(w.distinct ? p : 0),
                                           w.distinct ? "distinct" : ""});
    }
    for (auto& proc : writers) {
        ASSERT_TRUE(proc->waitForFinished(120000));
        EXPECT_EQ(proc->exitCode(), 0);
    }
    ExpectWholeRecords(folder, w.processes * w.records);
    // Every record has a certificate number of its own, and none is skipped.
    QList<int> numbers;
    // The running number is taken from the last six characters of the certificate. Text that is
    // not a number would read as 0 and show up as a duplicate or a gap below.
    for (const QString& f : QDir(folder).entryList({"*.json"}))
        numbers << ReadJson(QDir(folder).filePath(f))["certificate"].toString().right(6).toInt();
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(numbers.size(), w.processes * w.records);
    // Only the distance between neighbours is checked, so the numbering may start anywhere. After
    // sorting, a difference of 0 means a number given twice and 2 or more means one skipped.
    for (int i = 1; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "given twice or skipped";
}

INSTANTIATE_TEST_SUITE_P(Table, StationRecordWriters,
                         ::testing::Values(Writers{3, 40, true}, Writers{3, 30, false}, Writers{8, 10, false}),
                         [](const auto& info) {
                             // Gives names such as P3x40Serials and P8x10OneSerial; gtest accepts
                             // only letters, digits and underscores here, and the names must
                             // differ.
                             return QStringLiteral("P%1x%2%3")
                                 .arg(info.param.processes)
                                 .arg(info.param.records)
                                 .arg(info.param.distinct ? "Serials" : "OneSerial")
                                 .toStdString();
                         });

// A minimal record with a fixed finishing time, so the file name can be foretold: KV-7 gives
// KV-7_20260102-030405. Tests that plant or reserve a name rely on this.
Record Plain(const QString& serial = "KV-7")
{
    Record r;
    r.unit.serial = serial;
    r.unit.operatorName = "王工";
    r.finished = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5));
    r.started = r.finished;
    return r;
}

// What is planted in the folder before the write, and where the link points.
enum class Plant { LogLink, DanglingJson, DanglingPdf, LogFifo };

class StationRecordPlanted : public ::testing::TestWithParam<Plant> {};

TEST_P(StationRecordPlanted, IsRefusedWithALineAndNothingIsFollowed)
{
    QTemporaryDir root;
    const QString folder = root.filePath("records");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString outside = root.filePath("outside");
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("keep\n");
    target.close();
    // This must be the very name WriteRecord will try first for Plain(). If the naming changes,
    // the plant no longer stands in the way and the test has to follow.
    const QString name = FileSafeSerial("KV-7") + "_20260102-030405";
    QString planted;
    switch (GetParam()) {
    case Plant::LogLink: planted = kProductionLog; break;
    case Plant::DanglingJson: planted = name + ".json"; break;
    case Plant::DanglingPdf: planted = name + ".pdf"; break;
    case Plant::LogFifo: planted = kProductionLog; break;
    }
    const QString at = QDir(folder).filePath(planted);
    if (GetParam() == Plant::LogFifo) {
        // Opening a FIFO for writing blocks until a reader appears, so a write that did not check
        // the kind of file could hang here instead of failing.
        ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
    } else {
        // The log link leads to an existing file, whose content must stay as it is. The others
        // lead into a folder that does not exist, so the link is there while its target is not.
        const QString to = GetParam() == Plant::LogLink ? outside : root.filePath("gone/elsewhere");
        ASSERT_TRUE(QFile::link(to, at));
    }

    const WriteOutcome w = WriteRecord(Plain(), folder);
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.error.contains(at) && (w.error.contains("符号链接") || w.error.contains("不是普通文件")))
        << w.error.toStdString();
    // The plant itself must remain, and nothing beside it. When the log is the obstacle, this
    // means that no JSON or PDF of the refused record stays behind.
    EXPECT_EQ(Files(folder), QStringList{planted}) << "the record is all its files or none";
    EXPECT_EQ(Files(root.path()), (QStringList{"outside", "records/" + planted}));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "keep\n");
}

INSTANTIATE_TEST_SUITE_P(Table, StationRecordPlanted,
                         ::testing::Values(Plant::LogLink, Plant::DanglingJson, Plant::DanglingPdf, Plant::LogFifo));

// The system's write, failing with a full disk from call `failAt` on: half of that call's
// bytes still go out, as a disk that fills mid-write does.
int writeCalls = 0;
// Calls are counted from 1 and both counters are globals because the hook is a plain function. A
// test sets them before it installs the hook.
int failAt = 0;
long FullDiskWrite(int fd, const void* data, unsigned long size)
{
    if (++writeCalls < failAt)
        return ::write(fd, data, size);
    // A short write counts as success, so the caller learns of the full disk only when it writes
    // the rest: of 101 bytes 50 go out, and the next call fails. A single byte cannot be halved
    // and fails at once.
    if (writeCalls == failAt && size > 1)
        return ::write(fd, data, size / 2);
    errno = ENOSPC;
    return -1;
}

class StationRecordFullDisk : public ::testing::TestWithParam<int> {
protected:
    // The hook applies to the whole process, so it is taken out here as well, in case a failed
    // ASSERT leaves the test before it does so itself.
    void TearDown() override { SetRecordWriteFunction(nullptr); }
};

// Call 1 writes the JSON, 2 the PDF, 3 the log line: at each, the record is all or nothing,
// the reason in words, and the earlier log untouched.
TEST_P(StationRecordFullDisk, LeavesNothingOfTheRecordAndSaysTheDiskIsFull)
{
    QTemporaryDir dir;
    // A first record, written with the real function, gives the log a header and a line that the
    // failing write could damage.
    ASSERT_TRUE(WriteRecord(Plain("first"), dir.path()).ok);
    QFile log(QDir(dir.path()).filePath(kProductionLog));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray before = log.readAll();
    log.close();

    // Set back just before the hook goes in, so that the calls counted belong to the second record
    // alone.
    writeCalls = 0;
    failAt = GetParam();
    SetRecordWriteFunction(&FullDiskWrite);
    const WriteOutcome w = WriteRecord(Plain("second"), dir.path());
    SetRecordWriteFunction(nullptr);
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.error.endsWith("磁盘已满")) << w.error.toStdString();
    EXPECT_FALSE(w.error.contains("Unknown error"));
    // Only the first record may remain. A half-written JSON or PDF of the second would raise the
    // file count.
    ExpectWholeRecords(dir.path(), 1);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Compared byte for byte: with the failure at call 3, half of the new line has already gone
    // out and must not be left in the log.
    EXPECT_EQ(log.readAll(), before);
    SetRecordWriteFunction(&FullDiskWrite);
    // Far beyond the calls made here, so the hook passes them through to the system. The write
    // after a failure must work without any cleaning up by hand.
    failAt = 1000;
    EXPECT_TRUE(WriteRecord(Plain("third"), dir.path()).ok) << "the disk has room again";
    ExpectWholeRecords(dir.path(), 2);
}

INSTANTIATE_TEST_SUITE_P(Table, StationRecordFullDisk, ::testing::Values(1, 2, 3));

// A real small file system where the machine lets the test mount one.
TEST(StationRecord, OnAFullFileSystemEachRecordIsWholeOrAbsent)
{
    QTemporaryDir dir;
    // Mounting needs privileges that an ordinary user lacks, so a failure here skips the test.
    if (::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs mount here; the injected full disk covers it";
    int kept = 0;
    QString error;
    // Writes until the first error. The 12 rounds are a bound: if the small file system never
    // fills, error stays empty and the check after the loop fails.
    for (int n = 0; n < 12 && error.isEmpty(); ++n) {
        const WriteOutcome w = WriteRecord(CalibratedRun(QStringLiteral("KV-%1").arg(n)), dir.path());
        kept += w.ok;
        error = w.error;
    }
    EXPECT_TRUE(error.endsWith("磁盘已满")) << error.toStdString();
    ExpectWholeRecords(dir.path(), kept);
    ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
}

// A formula in a field would run when the log is opened in a spreadsheet.
TEST(StationRecord, FormulaInSerialOrOperatorIsQuotedInTheLogAndKeptAsTypedInTheRecord)
{
    struct Case {
        const char* text;
        const char* field;
    };
    // Each case is the text typed and the log field expected. An apostrophe goes before a leading
    // sign, and CSV quoting comes after it, so =A1,B1 has the apostrophe inside the quotes. KV-1
    // stays as it is because its dash is not the first character.
    for (const Case c : {Case{"=1+2", "'=1+2"}, Case{"@SUM(A1)", "'@SUM(A1)"}, Case{"+", "'+"},
                         Case{"-", "'-"}, Case{"=A1,B1", "\"'=A1,B1\""}, Case{"KV-1", "KV-1"}}) {
        QTemporaryDir dir;
        Record r = Plain(c.text);
        r.unit.operatorName = c.text;
        const WriteOutcome w = WriteRecord(r, dir.path());
        ASSERT_TRUE(w.ok) << c.text;
        const QString line = LogLines(dir.path()).value(1);
        // Serial and operator are neighbouring columns and hold the same text here, so one search
        // checks both.
        EXPECT_TRUE(line.contains(QStringLiteral(",%1,%1,").arg(c.field))) << line.toStdString();
        EXPECT_EQ(ReadJson(w.jsonPath)["serial"].toString(), c.text);
        EXPECT_EQ(ReadJson(w.jsonPath)["operator"].toString(), c.text);
        // The lookup by JSON name must still find the line when earlier fields hold apostrophes,
        // quotes or commas.
        EXPECT_TRUE(LogHasRecord(dir.path(), QFileInfo(w.jsonPath).fileName())) << line.toStdString();
    }
}

TEST(StationRecord, RelativeFolderLiesInTheDataFolderNeverTheCurrentDirectory)
{
    const QString data = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("kv3370");
    EXPECT_EQ(ResolveRecordsFolder("records"), data + "/records");
    // The path is joined to the data folder and then cleaned: going up from kv3370 and back into
    // it leaves just b below the data folder.
    EXPECT_EQ(ResolveRecordsFolder("../kv3370/b"), data + "/b");
    EXPECT_EQ(ResolveRecordsFolder("/srv/records"), "/srv/records");
    EXPECT_EQ(ResolveRecordsFolder("  "), DefaultRecordsFolder());

    QTemporaryDir cwd;
    const QString was = QDir::currentPath();
    // The current directory becomes an empty folder, so anything written relative to it would be
    // seen. It is set back before the checks because it belongs to the whole process.
    ASSERT_TRUE(QDir::setCurrent(cwd.path()));
    const WriteOutcome w = WriteRecord(Plain(), "relative");
    QDir::setCurrent(was);
    // WriteRecord refuses a relative folder and does not resolve it; a caller has to pass it
    // through ResolveRecordsFolder first.
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(Files(cwd.path()).isEmpty());

    const StationSettings fresh = LoadStationSettings();
    StationSettings s = fresh;
    s.recordsFolder = "bench2";
    SaveStationSettings(s);
    // The name saved was relative, yet the settings come back with a full path, so their reader
    // can hand it straight to WriteRecord.
    EXPECT_EQ(LoadStationSettings().recordsFolder, data + "/bench2");
    SaveStationSettings(fresh);
}

TEST(StationRecord, LeftoversOfAnInterruptedWriteAreRemovedButNotThoseOfALiveWriter)
{
    QTemporaryDir dir;
    // A pid that no process has: the writer is gone.
    const QString gone = QStringLiteral("%1999999-abcdef").arg(kTemporaryPrefix);
    // The name carries the pid of its writer. This test's own pid surely belongs to a running
    // process, so that file has to stay.
    const QString live = QStringLiteral("%1%2-abcdef").arg(kTemporaryPrefix).arg(::getpid());
    for (const QString& n : {gone, live}) {
        QFile f(QDir(dir.path()).filePath(n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    RemoveInterruptedWrites(dir.path());
    EXPECT_EQ(Files(dir.path()), QStringList{live});
}

// Opens a journal whose head fills the fields a certificate needs, so the recovery test can check
// that they come back. The caller owns it, and letting it go without finish() plays the part of a
// killed process.
std::unique_ptr<RunJournal> Journal(const QString& folder)
{
    QString error;
    Record head = Plain("KV-9");
    head.unit.ambient = 21.5;
    head.unit.humidity = 45;
    head.unit.bench = "L2";
    head.unit.equipment = {{"标准源", "XS-3", "1207", "C-1", QDate(2027, 3, 1), EquipmentRole::Source, 0.02}};
    head.planName = "factory";
    head.planText = "{\"plan\": \"factory\"}";
    head.acceptance = Acceptance::GuardBand;
    auto j = RunJournal::Open(folder, head, error);
    EXPECT_TRUE(j) << error.toStdString();
    return j;
}

// Hidden files are included so that journals are found whether or not their prefix begins with a
// dot.
QStringList Journals(const QString& folder)
{
    return QDir(folder).entryList({QString(kJournalPrefix) + "*"}, QDir::Files | QDir::Hidden);
}

// A kill -9 during the VIPC: the gains already cleared and one written are what the unit holds.
TEST(StationJournal, RunEndedByAKillIsRecordedAsIncompleteWithWhatWasWrittenAtTheNextStart)
{
    QTemporaryDir dir;
    {
        auto j = Journal(dir.path());
        j->step(FindStepType("connect"));
        j->step(FindStepType("clear_gains"));
        for (int n = 0; n < 3; ++n)
            j->written({"Gain", 20 + n, 0});
        j->step(FindStepType("vipc"));
        // Register 20 is written a second time, after its clearing to 0. The record keeps both
        // entries, while the state the unit is left with takes the later value.
        j->written({"Gain", 20, 32768});
        // A second handle adds half a line to the journal. Recovery has to drop that piece and
        // still use the whole lines before it.
        QFile torn(j->path());
        ASSERT_TRUE(torn.open(QIODevice::Append));
        torn.write("{\"written\":{\"na"); // the kill came during a line
    } // the process is gone: its lock with it

    const QStringList said = RecoverInterruptedRuns(dir.path());
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains("KV-9") && said[0].contains("未完成")) << said[0].toStdString();
    ExpectWholeRecords(dir.path(), 1);
    EXPECT_TRUE(Journals(dir.path()).isEmpty());
    const QString json = Files(dir.path()).filter(".json").value(0);
    const QJsonObject r = ReadJson(QDir(dir.path()).filePath(json));
    EXPECT_EQ(r["verdict"].toString(), "incomplete");
    EXPECT_EQ(r["serial"].toString(), "KV-9");
    EXPECT_EQ(r["plan"].toString(), "factory");
    EXPECT_EQ(r["ambient_temperature"].toDouble(), 21.5);
    // What a certificate names comes back from the journal too.
    EXPECT_EQ(r["ambient_humidity"].toDouble(), 45);
    EXPECT_EQ(r["bench"].toString(), "L2");
    EXPECT_EQ(r["reference_equipment"][0]["certificate"].toString(), "C-1");
    EXPECT_EQ(r["plan_text"].toString(), "{\"plan\": \"factory\"}");
    EXPECT_EQ(r["decision_rule"]["acceptance"].toString(), "guard_band");
    EXPECT_FALSE(r["certificate"].toString().isEmpty());
    EXPECT_EQ(r["stopped_step"].toString(), "vipc");
    EXPECT_EQ(r["stop_reason"].toString(), InterruptedText());
    const QJsonArray steps = r["steps"].toArray();
    ASSERT_EQ(steps.size(), 3);
    // The journal is told only that a step began. A step followed by another therefore counts as
    // passed, and the last one begun counts as stopped.
    EXPECT_EQ(steps[1]["status"].toString(), "passed");
    EXPECT_EQ(steps[2]["status"].toString(), "stopped");
    const QJsonArray written = r["written"].toArray();
    ASSERT_EQ(written.size(), 4);
    EXPECT_EQ(written[2]["register"].toInt(), 22);
    EXPECT_EQ(written[2]["step"].toString(), "clear_gains");
    EXPECT_EQ(written[3]["value"].toInt(), 32768);
    EXPECT_EQ(r["left_with"]["gains"]["20"].toInt(), 32768);
    // The journal is gone after the first recovery, so a second start finds nothing and adds no
    // duplicate record.
    EXPECT_TRUE(RecoverInterruptedRuns(dir.path()).isEmpty()) << "recorded once";
}

TEST(StationJournal, ALiveRunsJournalIsLeftAlone)
{
    QTemporaryDir dir;
    // The journal is held by this same process, so recovery must notice a live holder even when it
    // is not another process.
    auto live = Journal(dir.path());
    live->step(FindStepType("clear_gains"));
    EXPECT_TRUE(RecoverInterruptedRuns(dir.path()).isEmpty());
    EXPECT_EQ(Journals(dir.path()).size(), 1);
    live->finish();
    EXPECT_TRUE(Journals(dir.path()).isEmpty()) << "the record kept, the journal goes";
}

// A kill during the record's own write: before its log line the taken names go and the run
// is recorded from the journal; after it the record stands and is not written twice.
TEST(StationJournal, KillDuringTheRecordsWriteLeavesOneWholeRecord)
{
    for (const bool logged : {false, true}) {
        QTemporaryDir dir;
        {
            auto j = Journal(dir.path());
            j->step(FindStepType("clear_gains"));
            if (logged) {
                // WriteRecord reports the names it takes through the callback, and the journal
                // notes them. finish() is left out on purpose, so the journal outlives a record
                // that is complete.
                ASSERT_TRUE(WriteRecord(Plain("KV-9"), dir.path(), [&](const QString& p) { j->reserved(p); }).ok);
            } else {
                // Reserved, then the kill: an empty name, no log line.
                const QString taken = QDir(dir.path()).filePath("KV-9_20260102-030405.json");
                QFile f(taken);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                j->reserved(taken);
            }
        }
        const QStringList said = RecoverInterruptedRuns(dir.path());
        // With the log line present, recovery only removes the journal and reports nothing.
        // Without it, the reserved empty file has to go and one record is made from the journal.
        EXPECT_EQ(said.size(), logged ? 0 : 1) << logged;
        ExpectWholeRecords(dir.path(), 1);
        EXPECT_TRUE(Journals(dir.path()).isEmpty());
        const QString json = Files(dir.path()).filter(".json").value(0);
        EXPECT_EQ(ReadJson(QDir(dir.path()).filePath(json))["stop_reason"].toString(),
                  logged ? QString() : InterruptedText());
    }
}

TEST(StationSettings, RemembersOperatorClassEquipmentFolderAndBenchFileOnly)
{
    // Kept to be written back at the end, because the settings are stored outside this test and
    // other tests read them.
    const StationSettings fresh = LoadStationSettings();
    EXPECT_EQ(fresh.recordsFolder, QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("kv3370/records"));
    EXPECT_EQ(fresh.benchFile, "") << "a plain start is the manual station";
    const QList<ReferenceEquipment> items{
        {"标准源", "XS-3", "1207", "C-1", QDate(2027, 3, 1), EquipmentRole::Source, 0.02},
        {"电压表", "DM-6", "88412", "C-2", QDate(2027, 1, 15), EquipmentRole::Voltmeter, 0.005}};
    StationSettings s{"李工", 0.5, items, {"88412"}, "/tmp/elsewhere", "L2-", "/srv/benches/line2.json"};
    SaveStationSettings(s);
    const StationSettings back = LoadStationSettings();
    EXPECT_EQ(back.operatorName, "李工");
    EXPECT_EQ(back.accuracyClass, 0.5);
    EXPECT_EQ(back.equipment, items);
    // The chosen equipment is remembered by serial number, not by its place in the list.
    EXPECT_EQ(back.chosenEquipment, QStringList{"88412"});
    EXPECT_EQ(back.recordsFolder, "/tmp/elsewhere");
    EXPECT_EQ(back.benchFile, "/srv/benches/line2.json");
    // The prefix is not passed in: it follows from the saved settings, so it changes with each
    // save. With the original settings back, it is the bench name and a dash.
    EXPECT_EQ(CertificatePrefix(), "L2-");
    // A shorter list leaves nothing of the longer one behind.
    s.equipment.removeLast();
    SaveStationSettings(s);
    EXPECT_EQ(LoadStationSettings().equipment, items.mid(0, 1));
    SaveStationSettings(fresh);
    EXPECT_EQ(CertificatePrefix(), StationBenchName() + "-");
}

} // namespace
} // namespace kv::station::test
