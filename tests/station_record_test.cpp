// The station's record: JSON, PDF report and production log, named so that nothing is
// overwritten and nothing leaves the records folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "station/record.h"
#include "station/sequence.h"
#include "station/settings.h"
#include "tests/station_fake.h"

namespace kv::station::test {
namespace {

Record Calibrated(const QString& serial = "KV-0001")
{
    FakeClock clock;
    FakeBench bench(clock);
    bench.errors = {0.02, -0.015, 0.7, 0.03};
    FakeOperator op(bench);
    StopToken stop;
    UnitInfo unit;
    unit.serial = serial;
    unit.operatorName = "王工";
    unit.equipment = "标准源 XS-3 No. 1207, 有效期 2027-03-01";
    unit.ambient = 23.5;
    RunContext ctx{bench, op, clock, stop, nullptr, "KV3370-5标定软件 V1.0 (test)"};
    return RunSequence(DefaultPlan(), unit, ctx);
}

QJsonObject ReadJson(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return QJsonDocument::fromJson(f.readAll()).object();
}

QString PdfText(const QString& path)
{
    QProcess p;
    p.start("pdftotext", {"-layout", path, "-"});
    EXPECT_TRUE(p.waitForFinished(30000)) << "pdftotext (poppler-utils) did not run";
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

QStringList Files(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

TEST(StationRecord, JsonPdfAndLogHoldTheUnitTheVerdictAndTheValuesWritten)
{
    QTemporaryDir dir;
    const Record r = Calibrated();
    const WriteOutcome w = WriteRecord(r, dir.path());
    ASSERT_TRUE(w.ok) << w.error.toStdString();
    EXPECT_TRUE(QFileInfo(w.jsonPath).fileName().startsWith("KV-0001_" + r.finished.toString("yyyyMMdd-HHmmss")));

    const QJsonObject j = ReadJson(w.jsonPath);
    EXPECT_EQ(j["schema"].toInt(), kRecordSchema);
    EXPECT_EQ(j["serial"].toString(), "KV-0001");
    EXPECT_EQ(j["operator"].toString(), "王工");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    EXPECT_EQ(j["accuracy_class"].toDouble(), 0.2);
    EXPECT_EQ(j["ambient_temperature"].toDouble(), 23.5);
    EXPECT_EQ(j["tool_version"].toString(), "KV3370-5标定软件 V1.0 (test)");
    EXPECT_EQ(j["as_found"]["pass"].toBool(true), false);
    EXPECT_EQ(j["as_left"]["pass"].toBool(false), true);
    EXPECT_EQ(j["as_found"]["configuration"].toArray().size(), 7);
    EXPECT_EQ(j["as_left"]["points"].toArray().size(), 2);
    const QJsonObject firstRow = j["as_found"]["points"][0]["quantities"][0].toObject();
    EXPECT_EQ(firstRow["quantity"].toString(), "A相电压");
    EXPECT_NEAR(firstRow["error_percent"].toDouble(), 2.0, 1e-6);
    EXPECT_FALSE(firstRow["pass"].toBool(true));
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
    EXPECT_TRUE(pdf.contains("标准源 XS-3 No. 1207"));
    EXPECT_TRUE(pdf.contains("来样误差"));

    QFile log(w.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0] + '\n', CsvHeader());
    EXPECT_EQ(lines[1], QStringLiteral("%1,KV-0001,王工,0.2,pass,fail,pass,,%2")
                            .arg(r.finished.toString(Qt::ISODate), QFileInfo(w.jsonPath).fileName()));
}

TEST(StationRecord, ASecondRecordNeverOverwritesAndTheLogGrowsByALine)
{
    QTemporaryDir dir;
    Record r = Calibrated();
    const WriteOutcome a = WriteRecord(r, dir.path());
    r.unit.operatorName = "second, \"quoted\"";
    const WriteOutcome b = WriteRecord(r, dir.path()); // same serial, same second
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_NE(a.jsonPath, b.jsonPath);
    EXPECT_NE(a.pdfPath, b.pdfPath);
    EXPECT_EQ(ReadJson(a.jsonPath)["operator"].toString(), "王工");
    EXPECT_EQ(ReadJson(b.jsonPath)["operator"].toString(), "second, \"quoted\"");
    QFile log(a.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[2].contains(",\"second, \"\"quoted\"\"\",")) << lines[2].toStdString();
    EXPECT_EQ(Files(dir.path()).size(), 5);
}

TEST(StationRecord, StoppedRunSaysWhereAndWhatWasWritten)
{
    FakeClock clock;
    FakeBench bench(clock);
    FakeOperator op(bench);
    StopToken stop;
    bench.beforeTransaction = [&](const QString& c, int n) {
        if (c == "clearGains" && n == 3)
            stop.request();
    };
    UnitInfo unit;
    unit.serial = "S1";
    RunContext ctx{bench, op, clock, stop, nullptr, "t"};
    const Record r = RunSequence(DefaultPlan(), unit, ctx);
    QTemporaryDir dir;
    const WriteOutcome w = WriteRecord(r, dir.path());
    ASSERT_TRUE(w.ok);
    const QJsonObject j = ReadJson(w.jsonPath);
    EXPECT_EQ(j["verdict"].toString(), "incomplete");
    EXPECT_EQ(j["stopped_step"].toString(), "clear_gains");
    EXPECT_EQ(j["stop_reason"].toString(), "操作员停止");
    EXPECT_EQ(j["steps"].toArray().last()["status"].toString(), "stopped");
    EXPECT_EQ(j["written"].toArray().size(), 3);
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
    const QString folder = root.filePath("records");
    const QString serial = QString::fromUtf8(GetParam());
    const Record r = Calibrated(serial);
    const WriteOutcome w = WriteRecord(r, folder);
    ASSERT_TRUE(w.ok) << w.error.toStdString();
    for (const QString& f : Files(root.path()))
        EXPECT_TRUE(f.startsWith("records/") && f.count('/') == 1) << f.toStdString();
    EXPECT_EQ(Files(folder).size(), 3);
    EXPECT_EQ(QFileInfo(w.jsonPath).absolutePath(), QDir(folder).absolutePath());
    EXPECT_FALSE(QFileInfo(w.jsonPath).fileName().startsWith('.'));
    EXPECT_EQ(ReadJson(w.jsonPath)["serial"].toString(), serial);
    QFile log(w.logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(log.readAll()).count('\n'), 2) << "one line for the unit";
}

INSTANTIATE_TEST_SUITE_P(Table, StationHostileSerial,
                         ::testing::Values("../../escaped", "/etc/passwd", "..", ".hidden", "a/../../b",
                                           "line\nbreak\r", "tab\there", "..\\..\\win", "", "  ",
                                           "序列号-07_A", "a,b\"c"));

TEST(StationRecord, FileSafeSerialKeepsLettersDigitsDashAndUnderscore)
{
    EXPECT_EQ(FileSafeSerial("KV3370-5_0001"), "KV3370-5_0001");
    EXPECT_EQ(FileSafeSerial("../x"), "___x");
    EXPECT_EQ(FileSafeSerial("序列号"), "序列号");
    EXPECT_EQ(FileSafeSerial(""), "_");
    EXPECT_EQ(FileSafeSerial(QString(100, 'a')).size(), 64);
}

TEST(StationRecord, UnwritableFolderIsSaidAndNothingIsHalfWritten)
{
    QTemporaryDir root;
    QFile blocker(root.filePath("not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Record r = Calibrated();
    const WriteOutcome w = WriteRecord(r, root.filePath("not-a-folder/records"));
    EXPECT_FALSE(w.ok);
    EXPECT_TRUE(w.error.contains(root.filePath("not-a-folder/records"))) << w.error.toStdString();
    EXPECT_EQ(Files(root.path()), QStringList{"not-a-folder"});
}

TEST(StationSettings, RemembersOperatorClassEquipmentAndFolderOnly)
{
    const StationSettings fresh = LoadStationSettings();
    EXPECT_EQ(fresh.recordsFolder, QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("kv3370/records"));
    StationSettings s{"李工", 0.5, "源 A; 表 B", "/tmp/elsewhere"};
    SaveStationSettings(s);
    const StationSettings back = LoadStationSettings();
    EXPECT_EQ(back.operatorName, "李工");
    EXPECT_EQ(back.accuracyClass, 0.5);
    EXPECT_EQ(back.equipment, "源 A; 表 B");
    EXPECT_EQ(back.recordsFolder, "/tmp/elsewhere");
    SaveStationSettings(fresh);
}

} // namespace
} // namespace kv::station::test
