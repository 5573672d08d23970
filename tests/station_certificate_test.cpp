// The record as a calibration certificate: its number, the reference equipment, the decision
// rule with the uncertainty, the plan told apart by its text, numbers at their precision,
// and the PDF's pages.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QLabel>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimeZone>

#include "station/certificate.h"
#include "station/equipment_dialog.h"
#include "station/record.h"
#include "station/sequence.h"
#include "station/settings.h"
#include "tests/comma_locale.h"
#include "tests/station_fake.h"
#include "tests/station_support.h"
#include "tests/record_files.h"

namespace kv::station::test {
namespace {

using kv::test::PdfPages;
using kv::test::ReadJson;

// Builds a complete source entry, its fields in the order name, model, serial, certificate, due
// date, role and accuracy in percent. Tests vary the due date and accuracy; every entry made here
// has serial 1207, so two of them in one list count as a repeat where serials are compared.
ReferenceEquipment Source(const QDate& due = QDate(2027, 3, 1), double accuracy = 0.02)
{
    return {"标准源", "XS-3", "1207", "C-2026-0311", due, EquipmentRole::Source, accuracy};
}

// Asks for numbers in one folder under two prefixes, interleaved, then spoils one prefix's counter
// file to see the next request refused.
TEST(StationCertificate, NumbersFollowEachOtherPerPrefixAndAreNeverGivenAgain)
{
    QTemporaryDir dir;
    // The prefix is used as given, separator included, and the count follows it zero-padded to six
    // digits.
    EXPECT_EQ(NextCertificateNumber(dir.path(), "L2-").number, "L2-000001");
    EXPECT_EQ(NextCertificateNumber(dir.path(), "L2-").number, "L2-000002");
    EXPECT_EQ(NextCertificateNumber(dir.path(), "L3/").number, "L3/000001") << "each prefix its own sequence";
    // The L3/ number drawn in between does not move the L2- count: 1, 2, then 3.
    EXPECT_EQ(NextCertificateNumber(dir.path(), "L2-").number, "L2-000003");

    // A counter that cannot be read is refused rather than started again at 1.
    QFile counter(QDir(dir.path()).filePath("L2-.last"));
    // Truncate empties the counter first, so that the file holds nothing but the unreadable text.
    // It must be closed before the next request, or the text could still sit in the buffer.
    ASSERT_TRUE(counter.open(QIODevice::WriteOnly | QIODevice::Truncate));
    counter.write("garbage");
    counter.close();
    const CertificateNumber bad = NextCertificateNumber(dir.path(), "L2-");
    // A refusal shows as an empty number with the reason in the error, so a caller has to look at
    // one of them before using the result.
    EXPECT_TRUE(bad.number.isEmpty());
    EXPECT_TRUE(bad.error.contains("已损坏")) << bad.error.toStdString();
}

// A record keeps the number of its first write (a retry elsewhere gives no second one); a
// record that failed after its number was given leaves a gap, never a repeat.
TEST(StationCertificate, ARecordIsNumberedOnceAndAFailedWriteLeavesAGap)
{
    QTemporaryDir dir;
    Record r = CalibratedRun();
    // A relative folder is refused, which makes this the write that fails; the same record is then
    // written to a proper folder.
    const WriteOutcome failed = WriteRecord(r, "relative/not/allowed");
    const WriteOutcome first = WriteRecord(r, dir.path());
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    // The number handed back to the caller and the one in the JSON file must be the same.
    EXPECT_EQ(ReadJson(first.jsonPath)["certificate"].toString(), first.certificate);
    // Carrying the number back into the record is what makes the next write a rewrite: a record
    // with a number set keeps it, and one without draws a new one.
    r.certificate = first.certificate;
    const WriteOutcome again = WriteRecord(r, dir.path());
    EXPECT_EQ(again.certificate, first.certificate);
    const WriteOutcome next = WriteRecord(CalibratedRun("KV-0002"), dir.path());
    // The last six characters are the count. If the first record got 000001, the next unit must
    // get 000002, which shows that the rewrite in between drew no number.
    EXPECT_EQ(next.certificate.right(6).toInt(), first.certificate.right(6).toInt() + 1);
    EXPECT_TRUE(first.certificate.startsWith(CertificatePrefix())) << first.certificate.toStdString();
    EXPECT_FALSE(failed.ok);
}

// Writes one calibrated record and reads its PDF back as text, page by page: first what every page
// must repeat, then what must appear somewhere in the document, then one whole table row.
TEST(StationCertificate, PdfCarriesItsNumberPagesIdentityLimitsUncertaintiesAndASignatureLine)
{
    QTemporaryDir dir;
    const WriteOutcome w = WriteRecord(CalibratedRun(), dir.path());
    ASSERT_TRUE(w.ok) << w.error.toStdString();
    const QStringList pages = PdfPages(w.pdfPath);
    // At least two pages are needed for the page numbers and the repeated identity to be tested
    // beyond the first page.
    ASSERT_GE(pages.size(), 2);
    for (int i = 0; i < pages.size(); ++i) {
        const QString page = pages[i];
        // The loop counts from 0 and the print from 1, so index 0 of a two-page document must read
        // "page 1 of 2".
        EXPECT_TRUE(page.contains(QStringLiteral("page %1 of %2").arg(i + 1).arg(pages.size()))) << page.toStdString();
        EXPECT_TRUE(page.contains(QStringLiteral("第 %1 页 共 %2 页").arg(i + 1).arg(pages.size())));
        EXPECT_TRUE(page.contains("证书编号 " + w.certificate)) << i;
        EXPECT_TRUE(page.contains("序列号 KV-0001")) << i;
    }
    const QString all = pages.join('\n');
    for (const char* text : {"限值±%", "不确定度U%（k=2）", "期望值", "测量值", "误差%", "标准源设置：", "来样误差",
                             "标定后误差", "C-2026-0311", "2027-03-01", "C-2026-0907", "批准人（签字）", "结论：合格",
                             "通道1=3090", "简单判定"})
        EXPECT_TRUE(all.contains(QString::fromUtf8(text))) << text;
    // The class's limit and the uncertainty of the source's 0.02 % and one register count.
    const QString u = Fixed(ExpandedUncertainty(0.02, kRegisterResolutionPercent), 3);
    // 2 × √(0.02²/3) alone is 0.0231 and would print as 0.023; the expected 0.024 therefore also
    // shows that the register resolution has its share in the sum.
    EXPECT_EQ(u, "0.024");
    // The row reads quantity, expected value, measured value, error, limit, U. The measured value
    // is left open and the error is held to its three decimals, while the limit and U are fixed.
    // The closing \s keeps U from matching the start of a longer number.
    const QRegularExpression row(QStringLiteral("A相电压\\s+220\\.000 V\\s+\\S+ V\\s+-?\\d+\\.\\d{3}\\s+0\\.200\\s+%1\\s").arg(u));
    EXPECT_TRUE(row.match(all).hasMatch()) << all.toStdString();
}

// However the content falls, no page ends with a heading whose text is on the next one.
TEST(StationCertificate, NoHeadingIsLeftAloneAtAPagesFoot)
{
    // Anchored at both ends, so it matches a line that is a heading and nothing else; a table row
    // or sentence containing one of these words is not taken for a heading.
    const QRegularExpression heading(QStringLiteral("^\\s*(标准设备|结论：\\S+|来样配置|来样误差|写入的数据|标定后误差|"
                                                    "模拟量输出|测量不确定度|步骤|签字|额定值 功率因数\\S*：\\S+)\\s*$"));
    QTemporaryDir dir;
    int pagesSeen = 0;
    // Thirteen records with 0, 2, … 24 extra equipment entries push the later content further down
    // each time, so that the page breaks fall at different places.
    for (int extra = 0; extra <= 24; extra += 2) {
        Record r = CalibratedRun(QStringLiteral("KV-%1").arg(extra));
        for (int n = 0; n < extra; ++n)
            r.unit.equipment << Source(QDate(2027, 3, 1).addDays(n));
        const WriteOutcome w = WriteRecord(r, dir.path());
        ASSERT_TRUE(w.ok) << w.error.toStdString();
        const QStringList pages = PdfPages(w.pdfPath);
        pagesSeen += int(pages.size());
        // The last page is left out, since no text can follow it on another page.
        for (int i = 0; i + 1 < pages.size(); ++i) {
            QStringList lines = pages[i].split('\n', Qt::SkipEmptyParts);
            // The page's own lines: not its identity above nor its number below.
            while (!lines.isEmpty() && (lines.last().contains(" of ") || lines.last().trimmed().isEmpty()))
                lines.removeLast();
            // A page left with no lines once its number is taken off would have no last line to
            // check, and is a failure in itself.
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_FALSE(heading.match(lines.last()).hasMatch())
                << "extra " << extra << ", page " << i + 1 << " ends with " << lines.last().toStdString();
        }
    }
    // More than 26 pages from 13 records means that at least one ran to three pages or more, so
    // the loop above really had page ends to look at.
    EXPECT_GT(pagesSeen, 13 * 2);
}

// A plan under the factory plan's name whose text differs is told apart by its hash.
TEST(StationCertificate, AModifiedPlanIsToldApartByItsHash)
{
    QByteArray modified = DefaultPlanJson();
    // Only a number in the text changes; the plan's name stays the factory plan's.
    modified.replace("\"readouts\": 8", "\"readouts\": 2");
    // QByteArray::replace changes nothing, without a word, when the text is not found. This stops
    // the test if the factory plan no longer contains the replaced line.
    ASSERT_NE(modified, DefaultPlanJson());
    QList<QJsonObject> records;
    // Each plan runs on a fresh clock and bench with the same serial, so the plan text is the one
    // input that differs. records[0] is the factory plan's run and records[1] the modified one's.
    for (const QByteArray& text : {DefaultPlanJson(), modified}) {
        const PlanParse plan = ParsePlan(text);
        ASSERT_TRUE(plan.plan) << plan.error.toStdString();
        FakeClock clock;
        FakeBench bench(clock);
        FakeOperator op(bench);
        StopToken stop;
        UnitInfo unit;
        unit.serial = "KV-P";
        RunContext ctx{bench, op, clock, stop, nullptr, "t"};
        records << RecordJson(RunSequence(*plan.plan, unit, ctx));
    }
    // The names are equal, which is why the hash, the factory flag and the full text are needed to
    // tell the two runs apart.
    EXPECT_EQ(records[0]["plan"], records[1]["plan"]);
    EXPECT_EQ(records[0]["plan_hash"].toString(), PlanTextHash(DefaultPlanJson()));
    EXPECT_EQ(records[1]["plan_hash"].toString(), PlanTextHash(modified));
    EXPECT_NE(records[0]["plan_hash"], records[1]["plan_hash"]);
    EXPECT_TRUE(records[0]["plan_factory"].toBool());
    // The default of true makes a missing plan_factory key fail here; with the usual default of
    // false it would pass unnoticed.
    EXPECT_FALSE(records[1]["plan_factory"].toBool(true));
    // The text is kept byte for byte, so its hash can be worked out again from the record alone.
    EXPECT_EQ(records[1]["plan_text"].toString().toUtf8(), modified);
    // A run that ended before its first step names its plan the same way.
    const QJsonObject early = RecordJson(EndedBeforeStart(*ParsePlan(modified).plan, UnitInfo{}, "t", "x"));
    EXPECT_EQ(early["plan_hash"], records[1]["plan_hash"]);
    EXPECT_EQ(early["plan_text"], records[1]["plan_text"]);
    // Three wordings: the factory name with the factory text is called the factory plan, the
    // factory name with another text is said to differ and shows its hash, and a plan under a name
    // of its own does not mention the factory plan.
    EXPECT_TRUE(PlanIdentityText("KV3370-5 出厂标定", DefaultPlanJson()).endsWith("出厂计划"));
    EXPECT_TRUE(PlanIdentityText("KV3370-5 出厂标定", modified).contains("与出厂计划不同"));
    EXPECT_TRUE(PlanIdentityText("KV3370-5 出厂标定", modified).contains(PlanTextHash(modified)));
    EXPECT_FALSE(PlanIdentityText("线2计划", modified).contains("出厂计划"));
}

// Checks RoundTo on single values, then searches a whole record for numbers that escaped it.
TEST(StationCertificate, NumbersAreRoundedToThePrecisionOfTheirSource)
{
    struct Case {
        double value, resolution, rounded;
    };
    // The cases fit one decimal place beyond the resolution's leading digit: 0.022 keeps three
    // decimals (220.012), 0.66 keeps two (6600.12) and 1.0 keeps one (1234.6).
    for (const Case c : {Case{-1.2800000000000011, 0.01, -1.28}, Case{220.012345678, 0.022, 220.012},
                         Case{6600.1234, 0.66, 6600.12}, Case{0.50000000001, 1e-4, 0.5},
                         Case{-0.00004, 0.01, 0.0}, Case{1234.5678, 1.0, 1234.6}}) {
        const double r = RoundTo(c.value, c.resolution);
        // Compared exactly, not within a tolerance: the result must be the very double the short
        // decimal stands for, or it would print with a long tail again.
        EXPECT_EQ(r, c.rounded) << c.value;
        // -0.0 equals 0.0, so the comparison above cannot see the sign; -0.00004 rounded to zero
        // must not be shown as "-0".
        if (c.rounded == 0) {
            EXPECT_FALSE(std::signbit(r)) << "no -0 for " << c.value;
        }
    }
    // Every computed number of a record has no more digits than its source: a long tail
    // such as -1.2800000000000011 shows as 8 or more decimals. The voltmeter's readings
    // are kept as typed.
    QJsonObject j = RecordJson(CalibratedRun());
    // toArray gives a copy. The loop edits that copy through QJsonValueRef, and the whole array
    // has to be put back into the record afterwards for the removals to count.
    QJsonArray analog = j["analog_outputs"].toArray();
    for (QJsonValueRef a : analog) {
        QJsonObject o = a.toObject();
        o.remove("first_voltage");
        o.remove("verified_voltage");
        a = o;
    }
    j["analog_outputs"] = analog;
    const QString text = QString::fromUtf8(QJsonDocument(j).toJson());
    // Looks for a number after a key's colon with eight or more decimals.
    const QRegularExpression tail(QStringLiteral(":\\s*-?\\d+\\.\\d{8,}"));
    const QRegularExpressionMatch long_ = tail.match(text);
    // The message shows the text from 200 characters before the match; the max keeps the start
    // from going negative when the match is near the beginning.
    EXPECT_FALSE(long_.hasMatch()) << text.mid(std::max(0, int(long_.capturedStart()) - 200), 260).toStdString();
    EXPECT_TRUE(text.contains("\"error_percent\": 2")) << "A相电压 as found: 2 % high, rounded";
}

TEST(StationCertificate, TimesCarryTheirOffsetFromUtc)
{
    const QDateTime east(QDate(2026, 12, 26), QTime(8, 58, 6, 469), Qt::OffsetFromUTC, 8 * 3600);
    // -(3 × 3600 + 1800) is -12600 s, that is -03:30: a zone west of UTC with a half hour, where
    // the sign must apply to hours and minutes together.
    const QDateTime west(QDate(2026, 12, 26), QTime(1, 2, 3, 4), Qt::OffsetFromUTC, -(3 * 3600 + 1800));
    EXPECT_EQ(IsoWithOffset(east), "2026-12-26T08:58:06.469+08:00");
    EXPECT_EQ(IsoWithOffset(west), "2026-12-26T01:02:03.004-03:30");
    // UTC is written as +00:00 rather than Z, and the milliseconds appear even when they are zero.
    EXPECT_EQ(IsoWithOffset(QDateTime(QDate(2026, 1, 2), QTime(3, 4), Qt::UTC)), "2026-01-02T03:04:00.000+00:00");
    const Record r = CalibratedRun();
    const QJsonObject j = RecordJson(r);
    EXPECT_TRUE(QRegularExpression("[+-]\\d\\d:\\d\\d$").match(j["started"].toString()).hasMatch());
    // The written time must parse back to the same instant, to the millisecond; QDateTime compares
    // instants, so the way the offset is held does not matter.
    EXPECT_EQ(QDateTime::fromString(j["finished"].toString(), Qt::ISODateWithMs), r.finished);
}

TEST(StationEquipment, PastItsDueDateItIsRefusedWithALine)
{
    // The day is passed in rather than taken from the system clock, so the test gives the same
    // answer whenever it is run.
    const QDate today(2026, 12, 26);
    EXPECT_EQ(ExpiredEquipmentText({Source(today)}, today), "") << "usable on its due day";
    EXPECT_EQ(ExpiredEquipmentText({Source(today.addDays(1))}, today), "");
    EXPECT_EQ(ExpiredEquipmentText({Source(today.addDays(-1))}, today),
              "标准设备 标准源 XS-3（编号 1207）已过校准有效期（2026-12-25），不能用于标定");
    // The entry due today gives no line, so the two lines come from the missing date and the one a
    // year past: an item without a due date is refused like an expired one.
    EXPECT_EQ(ExpiredEquipmentText({Source(today), Source(QDate()), Source(today.addYears(-1))}, today)
                  .split('\n')
                  .size(),
              2);
}

// Reads two correct rows, then a correct row followed by a copy with one cell spoiled, and checks
// that the message names the row and the mistake.
TEST(StationEquipment, RowsAsTypedAreReadOrTheirMistakeNamed)
{
    // Accuracies typed as the technician types them, with the system's decimal sign.
    const QStringList good{"标准源", "XS-3", "1207", "C-1", "2027-03-01", "标准源", QLocale().toString(0.02)};
    const EquipmentRows ok = ReadEquipmentRows(
        {good, {"电压表", "DM-6", "88412", "C-2", "2027-01-15", "电压表", QLocale().toString(0.005)}});
    ASSERT_TRUE(ok.problem.isEmpty()) << ok.problem.toStdString();
    ASSERT_EQ(ok.equipment.size(), 2);
    EXPECT_EQ(ok.equipment[0], (ReferenceEquipment{"标准源", "XS-3", "1207", "C-1", QDate(2027, 3, 1), EquipmentRole::Source, 0.02}));
    EXPECT_EQ(ok.equipment[1].role, EquipmentRole::Voltmeter);
    // The column to spoil, what is typed into it, and how the message must go on after the row
    // number. Columns are name, model, serial, certificate, due date, role, accuracy, counted from
    // 0.
    struct Case {
        int column;
        const char* typed;
        const char* problem;
    };
    for (const Case c : {Case{0, " ", "请填写名称"}, Case{2, "", "请填写编号"}, Case{3, "", "请填写证书编号"},
                         Case{4, "2027-13-01", "校准有效期须是日期"}, Case{4, "明年", "校准有效期须是日期"},
                         Case{6, "0", "准确度须在"}, Case{6, "11", "准确度须在"}, Case{6, "abc", "准确度须是数值"}}) {
        QStringList row = good;
        row[c.column] = QString::fromUtf8(c.typed);
        // The second row is a copy of the first, so apart from the case that empties the serial it
        // also repeats 1207. The expected texts show that a cell's own mistake is named before the
        // repeat.
        const EquipmentRows read = ReadEquipmentRows({good, row});
        EXPECT_TRUE(read.problem.startsWith(QStringLiteral("第 2 行：") + QString::fromUtf8(c.problem)))
            << c.typed << ": " << read.problem.toStdString();
        // One bad row leaves no equipment at all, not even the good row before it, so a caller
        // cannot go on with half a list.
        EXPECT_TRUE(read.equipment.isEmpty());
    }
    EXPECT_EQ(ReadEquipmentRows({good, good}).problem, "第 2 行：编号 1207 已有");
}

// The accuracy is typed as every number of the station: the desktop's decimal sign, no
// group separators (a German "0.02" would be 2).
TEST(StationEquipment, AccuracyTakesTheDesktopsDecimalSign)
{
    // Outside the comma-locale run the test just starts that run and returns; the checks below are
    // made where InLocaleRun() is true.
    if (!kv::test::InLocaleRun()) {
        kv::test::RunInCommaLocale();
        return;
    }
    const QStringList row{"标准源", "XS-3", "1207", "C-1", "2027-03-01", "标准源", "0,02"};
    const EquipmentRows read = ReadEquipmentRows({row});
    ASSERT_TRUE(read.problem.isEmpty()) << read.problem.toStdString();
    EXPECT_EQ(read.equipment.value(0).accuracyPercent, 0.02);
    QStringList point = row;
    point[6] = "0.02";
    EXPECT_EQ(ReadEquipmentRows({point}).problem, "第 1 行：准确度须是数值（小数点用“,”，不用千位分隔符）");
}

TEST(StationEquipment, AnIdentificationGivesMakerModelSerialAndFirmware)
{
    struct Case {
        const char* answer;
        std::optional<InstrumentId> id;
    };
    // The answer splits at commas. Maker, model and serial are trimmed and must all be there;
    // whatever follows the third comma is the firmware, further commas included ("1.0,beta"), and
    // may be missing altogether.
    const Case cases[] = {
        {"KEITHLEY INSTRUMENTS INC.,MODEL 2000,1234567,A19 /A02",
         InstrumentId{"KEITHLEY INSTRUMENTS INC.", "MODEL 2000", "1234567", "A19 /A02"}},
        {" Fluke , 8846A , 2837001 , 1.0,beta\r", InstrumentId{"Fluke", "8846A", "2837001", "1.0,beta"}},
        {"ACME,PS-3,77", InstrumentId{"ACME", "PS-3", "77", ""}},
        {"ACME,PS-3,0,1.2", std::nullopt}, // "0": the instrument has no serial to give
        {"ACME,,77,1.2", std::nullopt},
        {"ACME,PS-3, ,1.2", std::nullopt},
        {"PS-3 77", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<InstrumentId> id = ParseIdentity(QString::fromUtf8(c.answer));
        // Asserting that both are set or both empty comes first, because the comparisons below
        // dereference c.id whenever the parsed identity is set.
        ASSERT_EQ(id.has_value(), c.id.has_value()) << c.answer;
        if (id) {
            EXPECT_EQ(id->maker, c.id->maker) << c.answer;
            EXPECT_EQ(id->model, c.id->model) << c.answer;
            EXPECT_EQ(id->serial, c.id->serial) << c.answer;
            EXPECT_EQ(id->firmware, c.id->firmware) << c.answer;
        }
    }
}

// The bench's instruments, as they identified themselves, choose the run's reference
// equipment: a saved item by its model and serial with its certificate, due date and
// accuracy; a new one added for the technician to complete; an item chosen by hand that is
// not on the bench dropped and said so.
TEST(StationEquipment, TheBenchsInstrumentsChooseTheRunsEquipment)
{
    const ReferenceEquipment xs3 = Source();
    const ReferenceEquipment sim{"KV3370-SIM", "SOURCE", "1001", "C-7", QDate(2027, 6, 30), EquipmentRole::Source, 0.05};
    const ReferenceEquipment dm6{"电压表", "DM-6", "88412", "C-2", QDate(2027, 1, 15), EquipmentRole::Voltmeter, 0.005};
    // The same model as dm6 with another serial, so an item picked by model alone would be the
    // wrong one.
    const ReferenceEquipment dm6b{"电压表", "DM-6", "88413", "C-3", QDate(2027, 1, 15), EquipmentRole::Voltmeter, 0.005};
    const ReferenceEquipment meter{"标准表", "RM-1", "5", "C-4", QDate(2027, 1, 15), EquipmentRole::Meter, 0.02};
    // The role on the bench, the label used for the instrument in messages, and its raw answer.
    // Its model SOURCE and serial 1001 are what match the saved item sim.
    const IdentifiedInstrument source{EquipmentRole::Source, "标准源（127.0.0.1:5025）", "KV3370-SIM,SOURCE,1001,1.0"};
    const IdentifiedInstrument voltmeter{EquipmentRole::Voltmeter, "电压表（127.0.0.1:5026）", "ACME,DM-6,88412,2.1"};
    // An answer without commas gives no identity, so this instrument can neither pick a saved item
    // nor contradict the one chosen by hand.
    const IdentifiedInstrument nameless{EquipmentRole::Voltmeter, "电压表（/dev/ttyUSB1）", "DMM"};
    struct Case {
        const char* name;
        QList<ReferenceEquipment> list;
        QList<ReferenceEquipment> chosen;
        QList<IdentifiedInstrument> bench;
        QStringList chosenAfter; // serials
        QStringList says;        // lines of the problem, empty: the run may start
    };
    // Each row gives the saved list, the choice before, the bench's instruments, then the serials
    // chosen after and the lines said. When a choice was merely replaced, the last line asks to
    // confirm; when an item is incomplete or a serial clashes, it asks to edit the equipment.
    const Case cases[] = {
        {"SavedItemsTakenByModelAndSerial", {xs3, sim, dm6b, dm6}, {}, {source, voltmeter}, {"1001", "88412"}, {}},
        {"AlreadyChosenStaysQuiet", {sim, dm6}, {sim, dm6}, {source, voltmeter}, {"1001", "88412"}, {}},
        {"ChosenByHandButNotOnTheBench", {xs3, sim, dm6b, dm6}, {xs3, dm6b}, {source, voltmeter}, {"1001", "88412"},
         {"所选的标准设备 标准源 XS-3（编号 1207）不在测试台上，已改选测试台上的 标准源 KV3370-SIM SOURCE（编号 1001）",
          "所选的标准设备 电压表 DM-6（编号 88413）不在测试台上，已改选测试台上的 电压表 DM-6（编号 88412）",
          "请确认后再按“开始”"}},
        {"NewInstrumentsAddedToBeCompleted", {xs3}, {xs3}, {source, voltmeter}, {"1001", "88412"},
         {"所选的标准设备 标准源 XS-3（编号 1207）不在测试台上，已改选测试台上的 标准源 KV3370-SIM SOURCE（编号 1001）",
          "标准设备 标准源 KV3370-SIM SOURCE（编号 1001）尚未填全（请填写证书编号）",
          "标准设备 电压表 ACME DM-6（编号 88412）尚未填全（请填写证书编号）",
          "请按“编辑标准设备…”补全或改正后再按“开始”"}},
        // No serial to go by: the technician's choice for that role stands.
        {"NoSerialKeepsTheChoiceByHand", {sim, dm6b}, {dm6b}, {source, nameless}, {"1001", "88413"}, {}},
        {"OneOfTwoVoltmetersWithoutSerial", {dm6b, dm6}, {dm6b}, {voltmeter, nameless}, {"88413", "88412"}, {}},
        {"ARoleTheBenchLacksKeepsItsChoice", {sim, meter}, {meter}, {source}, {"1001", "5"}, {}},
        {"ASerialSavedForAnotherModel", {{"电压表", "DM-6", "1001", "C-2", QDate(2027, 1, 15), EquipmentRole::Voltmeter, 0.005}},
         {}, {source}, {}, {"标准源（127.0.0.1:5025）应答型号 SOURCE、编号 1001，而标准设备中编号 1001 是 电压表 DM-6（编号 1001）",
                             "请按“编辑标准设备…”补全或改正后再按“开始”"}},
    };
    for (const Case& c : cases) {
        const EquipmentFill fill = FillEquipment(c.list, c.chosen, c.bench);
        EXPECT_EQ(SerialsOf(fill.chosen), c.chosenAfter) << c.name;
        // Splitting an empty string gives a list with one empty string, not an empty list, so "no
        // problem" has to be turned into an empty list by hand.
        EXPECT_EQ(fill.problem.isEmpty() ? QStringList() : fill.problem.split('\n'), c.says) << c.name;
        for (const ReferenceEquipment& e : fill.chosen)
            EXPECT_TRUE(fill.list.contains(e)) << c.name << ": the list's own item";
    }

    // A saved item keeps its certificate, due date and accuracy; a new one has the answer's
    // maker, model and serial and its role on the bench, and nothing the technician must vouch for.
    const EquipmentFill saved = FillEquipment({sim, dm6}, {}, {source, voltmeter});
    // Both instruments match saved items, so nothing is added to the list and its entries stay as
    // they were.
    EXPECT_EQ(saved.list, (QList<ReferenceEquipment>{sim, dm6}));
    EXPECT_EQ(saved.chosen, (QList<ReferenceEquipment>{sim, dm6}));
    const EquipmentFill added = FillEquipment({xs3}, {}, {voltmeter});
    ASSERT_EQ(added.list.size(), 2);
    // The new item goes at the end of the list. Its empty certificate, null date and accuracy of 0
    // are values ReadEquipmentRows refuses, so it cannot be used until the technician fills them
    // in.
    EXPECT_EQ(added.list[1], (ReferenceEquipment{"ACME", "DM-6", "88412", "", QDate(), EquipmentRole::Voltmeter, 0}));
    // Saved under another role, it is what the bench uses it for.
    ReferenceEquipment asMeter = dm6;
    asMeter.role = EquipmentRole::Meter;
    // Expecting dm6 itself shows that the role alone is changed to the bench's; certificate, due
    // date and accuracy stay as saved.
    EXPECT_EQ(FillEquipment({asMeter}, {}, {voltmeter}).chosen, QList<ReferenceEquipment>{dm6});
}

// An item the instruments added opens where the technician must complete it; completed,
// it is kept.
TEST(StationEquipment, TheDialogOpensAtWhatANewItemLacks)
{
    // The same item FillEquipment adds for an unknown voltmeter, placed after a complete one so
    // that the dialog has to pass over the first row.
    const ReferenceEquipment added{"ACME", "DM-6", "88412", "", QDate(), EquipmentRole::Voltmeter, 0};
    EquipmentDialog dialog({Source(), added});
    auto* table = dialog.findChild<QTableWidget*>();
    ASSERT_TRUE(table);
    EXPECT_EQ(Named<QLabel>(dialog, "提示")->text(), "第 2 行：请填写证书编号");
    // Table rows count from 0 and messages from 1, so row 1 is the "第 2 行" of the message.
    EXPECT_EQ(table->currentRow(), 1);
    EXPECT_EQ(table->horizontalHeaderItem(table->currentColumn())->text(), "证书编号");
    table->item(1, 3)->setText("C-9");
    // accept() reads the rows again and stays open while something is missing. The mistakes come
    // up one at a time in column order: certificate, due date, accuracy.
    dialog.accept();
    EXPECT_EQ(Named<QLabel>(dialog, "提示")->text(), "第 2 行：校准有效期须是日期，如 2027-03-01");
    table->item(1, 4)->setText("2027-05-01");
    dialog.accept();
    EXPECT_EQ(Named<QLabel>(dialog, "提示")->text(), "第 2 行：准确度须在 0 到 10 % 之间（不含 0）");
    // Two refused attempts must not have left the dialog accepted; it is accepted once the last
    // cell is filled in.
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    table->item(1, 6)->setText(QLocale().toString(0.01));
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.equipment().value(1),
              (ReferenceEquipment{"ACME", "DM-6", "88412", "C-9", QDate(2027, 5, 1), EquipmentRole::Voltmeter, 0.01}));
}

TEST(StationDecisionRule, UncertaintyIsTheRootSumOfSquaresWithCoverageTwo)
{
    // 0.02 % stated accuracy (rectangular, half-width) and 0.01 % resolution (rectangular, width).
    EXPECT_NEAR(ExpandedUncertainty(0.02, 0.01), 2 * std::sqrt(0.02 * 0.02 / 3 + 0.01 * 0.01 / 12), 1e-12);
    // Worked out: 0.02²/3 + 0.01²/12 = 0.00014167, its root is 0.0119, and twice that is 0.0238.
    EXPECT_NEAR(ExpandedUncertainty(0.02, 0.01), 0.0238, 1e-4);
    // With an accuracy of 0 the resolution's share remains: 2 × 0.01/√12 = 0.01/√3, about 0.0058.
    EXPECT_NEAR(ExpandedUncertainty(0, 0.01), 0.01 / std::sqrt(3.0), 1e-12);

    const ReferenceEquipment meter{"标准表", "M", "9", "C", QDate(2027, 1, 1), EquipmentRole::Meter, 0.05};
    const ReferenceEquipment volts{"电压表", "V", "8", "C", QDate(2027, 1, 1), EquipmentRole::Voltmeter, 0.01};
    // The source (0.02) and the meter (0.05) compete for the reference accuracy; the voltmeter is
    // kept apart.
    const DecisionRule rule = DecisionRuleFor(Acceptance::GuardBand, {Source(), meter, volts});
    EXPECT_EQ(rule.referencePercent, 0.05) << "the worse of two references";
    EXPECT_EQ(rule.voltmeterPercent, 0.01);
    // Without equipment the accuracy is unset rather than 0, since 0 would claim a perfect
    // reference.
    EXPECT_FALSE(DecisionRuleFor(Acceptance::Simple, {}).referencePercent);
}

TEST(StationDecisionRule, AnErrorBetweenTheGuardBandAndTheLimitIsMarkedAndFailsOnlyUnderAGuardBand)
{
    const double u = ExpandedUncertainty(0.05, 0.01); // about 0.058 %
    struct Case {
        double error;
        Acceptance acceptance;
        bool pass, guardBand;
    };
    // With a limit of 0.2 and U of 0.058 the band starts at 0.142. 0.10 lies below it; -0.18 lies
    // in it by its size, whatever its sign; 0.20 is still within the limit and so in the band;
    // 0.21 is past the limit, fails under both rules and gets no mark.
    for (const Case c : {Case{0.10, Acceptance::Simple, true, false}, Case{0.10, Acceptance::GuardBand, true, false},
                         Case{-0.18, Acceptance::Simple, true, true}, Case{-0.18, Acceptance::GuardBand, false, true},
                         Case{0.20, Acceptance::GuardBand, false, true}, Case{0.21, Acceptance::Simple, false, false},
                         Case{-0.21, Acceptance::GuardBand, false, false}}) {
        const DecisionRule rule{c.acceptance, 0.05, std::nullopt};
        const Judgement j = Judge(c.error, 0.2, rule, rule.referencePercent, 0.01);
        EXPECT_EQ(j.pass, c.pass) << c.error << " " << AcceptanceKey(c.acceptance).toStdString();
        EXPECT_EQ(j.guardBand, c.guardBand) << c.error << " " << AcceptanceKey(c.acceptance).toStdString();
        // The uncertainty is reported for every case, in the band or not.
        EXPECT_NEAR(*j.uncertainty, u, 1e-12);
    }
    // Without a stated accuracy nothing is known to widen the error by.
    const Judgement bare = Judge(0.19, 0.2, {Acceptance::Simple, std::nullopt, std::nullopt}, std::nullopt, 0.01);
    EXPECT_TRUE(bare.pass);
    // The uncertainty is then unset, not 0, and 0.19 passes on the plain limit.
    EXPECT_FALSE(bare.uncertainty);
    EXPECT_EQ(JudgementText(true, true), "合格（限值内，超出保护带）");
    EXPECT_EQ(JudgementText(false, true), "✗ 不合格（限值内，超出保护带）");
}

// The plan chooses the rule; the run's verification judges every row with it and the
// record carries the rule, each row's limit and uncertainty and its mark.
TEST(StationDecisionRule, AGuardBandPlanFailsAUnitJustWithinTheLimitAndSaysWhy)
{
    QByteArray text = DefaultPlanJson();
    // Inserts the rule after the plan's name and renames the plan as well, so that it does not go
    // under the factory name.
    text.replace("\"plan\": \"KV3370-5 出厂标定\",", "\"plan\": \"保护带\", \"decision_rule\": \"guard_band\",");
    const PlanParse plan = ParsePlan(text);
    ASSERT_TRUE(plan.plan) << plan.error.toStdString();
    // Also catches a replacement that found nothing: the text would still parse, but with the
    // simple rule.
    EXPECT_EQ(plan.plan->acceptance, Acceptance::GuardBand);
    // Works on a copy, because replace changes its object in place and the text is needed again
    // for the runs below.
    EXPECT_TRUE(ParsePlan(QByteArray(text).replace("guard_band", "lenient")).error.contains("decision_rule"));
    // A guard band cannot be worked out without the references' accuracies, so the plan asks for a
    // source or meter first and, once it has one, for the voltmeter. The factory plan asks for
    // neither.
    EXPECT_TRUE(MissingReferenceText(*plan.plan, {}).contains("标准源或标准表"));
    EXPECT_TRUE(MissingReferenceText(*plan.plan, {Source()}).contains("电压表"));
    EXPECT_TRUE(MissingReferenceText(DefaultPlan(), {}).isEmpty());

    const ReferenceEquipment volts{"电压表", "V", "8", "C", QDate(2027, 1, 1), EquipmentRole::Voltmeter, 0.01};
    for (const Acceptance acceptance : {Acceptance::Simple, Acceptance::GuardBand}) {
        // Taking the rule out again leaves a plan that differs in nothing else, and a plan without
        // the key is judged by the simple rule.
        QByteArray run = text;
        if (acceptance == Acceptance::Simple)
            run.replace("\"decision_rule\": \"guard_band\",", "");
        FakeClock clock;
        FakeBench bench(clock);
        bench.errors.voltage = 0.0019; // 0.19 % high: within 0.2, not within 0.2 - U
        FakeOperator op(bench);
        StopToken stop;
        UnitInfo unit;
        unit.serial = "KV-G";
        unit.equipment = {Source(QDate(2027, 3, 1), 0.05), volts};
        RunContext ctx{bench, op, clock, stop, nullptr, "t"};
        const QJsonObject j = RecordJson(RunSequence(*ParsePlan(run).plan, unit, ctx));
        // The first quantity of the first as-found point, A相电压, carries the bench's voltage error
        // before anything is adjusted.
        const QJsonObject row = j["as_found"]["points"][0]["quantities"][0].toObject();
        EXPECT_EQ(row["quantity"].toString(), "A相电压");
        EXPECT_NEAR(row["error_percent"].toDouble(), 0.19, 1e-9);
        EXPECT_EQ(row["limit_percent"].toDouble(), 0.2);
        // U is 0.05802 and is recorded as 0.058, so the expected value has to be rounded the same
        // way before an exact comparison.
        EXPECT_EQ(row["uncertainty_percent"].toDouble(), RoundTo(ExpandedUncertainty(0.05, 0.01), 0.01));
        // The mark is set under both rules, as the error is 0.19 either way; the rule decides
        // whether the row passes.
        EXPECT_TRUE(row["guard_band"].toBool());
        EXPECT_EQ(row["pass"].toBool(), acceptance == Acceptance::Simple);
        EXPECT_EQ(j["decision_rule"]["acceptance"].toString(), AcceptanceKey(acceptance));
        EXPECT_EQ(j["decision_rule"]["reference_accuracy_percent"].toDouble(), 0.05);
        EXPECT_EQ(j["decision_rule"]["coverage_factor"].toDouble(), 2.0);
    }
}

} // namespace
} // namespace kv::station::test
