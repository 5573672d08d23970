// The station window "标定工作站" driven as the operator drives it, on a fake bench.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "formlib/accessible.h"
#include "formlib/palette.h"
#include "station/journal.h"
#include "station/settings.h"
#include "station/station_window.h"
#include "station/steps.h"
#include "station/voltmeter.h"
#include "tests/accessibility_tree.h"
#include "tests/comma_locale.h"
#include "tests/themes.h"
#include "tests/station_fake.h"
#include "tests/station_support.h"

namespace kv::station::test {
namespace {

// Plays the operator at a StationWindow connected to a fake bench and a fake clock, working the
// same fields and buttons, looked up by their Chinese captions. open() builds the window and hooks
// its prompts, so source and voltmeter requests are answered from the bench and 继续 is clicked.
// startUnit() types a serial number and clicks 开始. The run then goes on while WaitFor waits for
// lastRecord() or the end of running(). Tests compare what the window shows with bench.calls and
// with the JSON record written under a temporary folder. Station settings outlive a window, so
// tests that depend on the equipment set it first.
class StationWindowTest : public ::testing::Test {
protected:
    // Declared before the bench, which is constructed from it: members are initialised in the
    // order of their declaration.
    FakeClock clock;
    FakeBench bench{clock};
    QTemporaryDir dir;
    std::unique_ptr<StationWindow> window;
    // Counts each promptShown, including NotStable and the voltmeter prompts a test answers
    // itself.
    int prompts = 0;
    bool answerVoltmeter = true; // false: the test types into "输出电压" itself

    // Builds and shows a window on the given plan with the records going to the temporary folder.
    // Called a second time, it constructs the new window before the old one is destroyed, so a
    // test about what the next window remembers resets the first one beforehand.
    void open(const QByteArray& plan = DefaultPlanJson())
    {
        window = std::make_unique<StationWindow>(bench, ParsePlan(plan));
        window->setClock(&clock);
        window->setToolVersion("test");
        Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("records"));
        window->show();
        // The test stands at the source and the voltmeter.
        QObject::connect(window.get(), &StationWindow::promptShown, window.get(),
                         [this](PromptKind kind, const QString&, const SourceSetting& s, int channel) {
                             ++prompts;
                             // The fake source takes the very setting the window asked for, so the
                             // measurements that follow fit the request.
                             if (kind == PromptKind::Source)
                                 bench.setSource(s);
                             // Returns before 继续 is posted, so the prompt stays open until the
                             // test itself types a reading and confirms it.
                             if (kind == PromptKind::Voltmeter && !answerVoltmeter)
                                 return;
                             // Written with the default locale's decimal sign and three decimals,
                             // as an operator would type it; a fixed point would be refused where
                             // the comma is the decimal sign.
                             if (kind == PromptKind::Voltmeter)
                                 Named<QLineEdit>(*window, "输出电压")
                                     ->setText(QLocale().toString(bench.voltmeter(channel), 'f', 3));
                             // NotStable is left for the test to answer. For the others the click
                             // is posted, not made here, because this handler runs inside the
                             // window's own signal; it comes once control is back in the event
                             // loop. With the window as context, a click still pending when the
                             // window is destroyed is dropped.
                             if (kind != PromptKind::NotStable)
                                 QTimer::singleShot(0, window.get(), [this] { click("继续"); });
                         });
    }
    // The assertion makes a click on a disabled button a failure instead of a silent no-op. Being
    // fatal, it leaves only this method; the calling test goes on unless it checks for fatal
    // failures.
    void click(const QString& name)
    {
        QPushButton* b = Named<QPushButton>(*window, name);
        ASSERT_TRUE(b->isEnabled()) << name.toStdString();
        QTest::mouseClick(b, Qt::LeftButton);
    }
    // Clears the field first, since keyClicks appends to what is there. Returns right after the
    // click: the run may still be going, or may have been refused, and the caller has to wait or
    // check.
    void startUnit(const QString& serial)
    {
        QLineEdit* s = Named<QLineEdit>(*window, "序列号");
        s->clear();
        QTest::keyClicks(s, serial);
        click("开始");
    }
    // A short run whose record folder lies under a plain file, so the record cannot be written.
    void runIntoUnwritableFolder(const QString& serial)
    {
        // Opening for writing creates the file. A path below a plain file cannot be made into a
        // folder whatever rights the user has, so this also holds for an administrator, where a
        // read-only folder might not.
        QFile blocker(dir.filePath("file"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        open(kShortPlan);
        // Must come after open(), which has just set the field to the writable folder.
        Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("file/records"));
        startUnit(serial);
        ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    }
    // Reads back the one record in the temporary folder, and fails when there is none or more than
    // one, so calling it also checks that no extra record was written. It uses EXPECT because
    // fatal assertions need a void function; after a failure it goes on, with an empty object if
    // there was nothing to read.
    QJsonObject writtenRecord()
    {
        const QStringList json = QDir(dir.filePath("records")).entryList({"*.json"});
        EXPECT_EQ(json.size(), 1);
        QFile f(QDir(dir.filePath("records")).filePath(json.value(0)));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // Destroys the window while the bench and clock it was given, and the folder it writes to,
    // still exist.
    void TearDown() override { window.reset(); }
};

// The bench's reference equipment as the settings keep it, due in a year, none chosen.
QList<ReferenceEquipment> KeepEquipment(const QList<ReferenceEquipment>& items = {
                                            {"标准源", "XS-3", "1207", "C-1", QDate::currentDate().addYears(1),
                                             EquipmentRole::Source, 0.02}})
{
    // Loads, changes and saves, so the other settings keep their values. The choice is cleared
    // because a box ticked in an earlier test would otherwise come back ticked in this one.
    StationSettings s = LoadStationSettings();
    s.equipment = items;
    s.chosenEquipment.clear();
    SaveStationSettings(s);
    return items;
}

// Equipment past its due date cannot be used: the run does not start, and says why.
TEST_F(StationWindowTest, EquipmentPastItsDueDateIsRefusedBeforeAnythingIsSent)
{
    // Seen from the 26th set below, the source due on the 31st is still valid and the voltmeter
    // due on the 20th is not, so one list covers both cases.
    KeepEquipment({{"标准源", "XS-3", "1207", "C-1", QDate(2026, 12, 31), EquipmentRole::Source, 0.02},
                   {"电压表", "DM-6", "88412", "C-2", QDate(2026, 12, 20), EquipmentRole::Voltmeter, 0.01}});
    open(kShortPlan);
    // Pins the date the window compares with, so the result does not depend on the day the test
    // runs.
    window->setToday([] { return QDate(2026, 12, 26); });
    const QList<QCheckBox*> boxes = Named<QWidget>(*window, "标准设备")->findChildren<QCheckBox*>();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[1]->text().contains("DM-6") && boxes[1]->text().contains("2026-12-20"));
    for (QCheckBox* b : boxes)
        b->setChecked(true);
    // Both items are ticked, so one expired item is enough to refuse the start even beside a valid
    // one.
    startUnit("KV-OLD");
    const QString said = Named<QLabel>(*window, "标定计划")->text();
    EXPECT_TRUE(said.contains("标准设备 电压表 DM-6（编号 88412）已过校准有效期（2026-12-20），不能用于标定"))
        << said.toStdString();
    EXPECT_FALSE(said.contains("XS-3")) << "due on the 31st: still usable";
    EXPECT_FALSE(window->running());
    // The refusal comes before the link is used: not even a connect reached the bench, and no
    // record was made.
    EXPECT_TRUE(bench.calls.isEmpty());
    EXPECT_FALSE(window->lastRecord());

    // Without it the run goes, and its record holds the item used.
    boxes[1]->setChecked(false);
    startUnit("KV-NEW");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    EXPECT_EQ(window->lastRecord()->unit.equipment.size(), 1);
    // writtenRecord() expects a single file, so this also shows that the refused start for KV-OLD
    // left no record behind.
    EXPECT_EQ(writtenRecord()["reference_equipment"][0]["certificate"].toString(), "C-1");
    EXPECT_FALSE(window->lastRecord()->certificate.isEmpty());
    EXPECT_TRUE(window->recordStatus().contains(window->lastRecord()->certificate));
}

// Runs the default plan from start to record with a unit that is off as it arrives. The 0.7 among
// the errors lies beyond the class 0.2 chosen below, so the rows measured before the adjustment
// fail and those measured after it must pass.
TEST_F(StationWindowTest, WholeSequenceFailsAsFoundPassesAsLeftAndKeepsTheRecord)
{
    bench.errors = {0.02, -0.015, 0.7, 0.03};
    const QList<ReferenceEquipment> items = KeepEquipment();
    open();
    QComboBox* cls = Named<QComboBox>(*window, "准确度等级");
    cls->setCurrentIndex(cls->findText("0.2"));
    Named<QLineEdit>(*window, "操作员")->setText("王工");
    Named<QWidget>(*window, "标准设备")->findChildren<QCheckBox*>().value(0)->setChecked(true);
    startUnit("KV-W1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); })) << "sequence did not end";
    // The sum is 13. An unexpected NotStable prompt would be counted too, so equality also shows
    // that the readings settled each time.
    EXPECT_EQ(prompts, 2 + 3 + 1 + 1 + 2 + 4); // points, three sources, reset, phase, points, voltmeter
    QLabel* verdict = Named<QLabel>(*window, "结论");
    EXPECT_EQ(verdict->text(), "合格");
    EXPECT_GT(verdict->font().pointSizeF(), 2 * QApplication::font().pointSizeF());

    // As found the unit was off: its rows are marked; as left none is.
    QTableWidget* table = Named<QTableWidget>(*window, "验证结果");
    // Column 6 holds the result and column 0 the phase: 来样 marks a row measured as found, and a
    // failed row with another phase counts against the unit as left.
    int foundFailures = 0, leftFailures = 0;
    for (int row = 0; row < table->rowCount(); ++row)
        if (table->item(row, 6)->text().contains("不合格")) {
            EXPECT_EQ(table->item(row, 6)->background().color(), QColor(255, 200, 200));
            (table->item(row, 0)->text() == "来样" ? foundFailures : leftFailures)++;
        }
    EXPECT_GT(foundFailures, 0);
    EXPECT_EQ(leftFailures, 0);
    EXPECT_EQ(table->rowCount(), 4 * 25 + 2);

    const QJsonObject j = writtenRecord();
    EXPECT_EQ(j["serial"].toString(), "KV-W1");
    EXPECT_EQ(j["operator"].toString(), "王工");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    EXPECT_EQ(j["left_with"]["phase_compensation"]["43"].toInt(), 36);
    EXPECT_TRUE(window->recordStatus().startsWith("记录已保存")) << window->recordStatus().toStdString();
    EXPECT_TRUE(Named<QPushButton>(*window, "开始")->isEnabled());

    // Operator, class and equipment come back in the next window; the serial number does not.
    window.reset();
    // The first window is already gone here, so what the new one shows can only come from the
    // saved settings, not from widgets still alive.
    open();
    EXPECT_EQ(Named<QLineEdit>(*window, "操作员")->text(), "王工");
    EXPECT_EQ(Named<QComboBox>(*window, "准确度等级")->currentText(), "0.2");
    EXPECT_TRUE(Named<QWidget>(*window, "标准设备")->findChildren<QCheckBox*>().value(0)->isChecked());
    // The equipment goes from the settings into the run, out to the JSON file and back through
    // EquipmentFromJson, and must equal the list first saved, field for field.
    EXPECT_EQ(EquipmentFromJson(j["reference_equipment"].toArray()), items);
    EXPECT_EQ(Named<QLineEdit>(*window, "序列号")->text(), "");
}

// The last unit's voltmeter reading stays in sight once it is done, and is gone when the
// next unit starts: it is not that unit's.
TEST_F(StationWindowTest, TheNextUnitStartsWithoutTheLastUnitsVoltmeterReading)
{
    KeepEquipment();
    open();
    Named<QLineEdit>(*window, "操作员")->setText("王工");
    Named<QWidget>(*window, "标准设备")->findChildren<QCheckBox*>().value(0)->setChecked(true);
    startUnit("KV-V1");
    // Waits for running() to end as well as for the record, so that 开始 can be clicked for the next
    // unit.
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value() && !window->running(); }));
    QLineEdit* field = Named<QLineEdit>(*window, "输出电压");
    // Without a reading here, the empty field checked at the end would prove nothing.
    ASSERT_FALSE(field->text().isEmpty());
    startUnit("KV-V2");
    EXPECT_TRUE(window->running());
    // Checked straight after the start without waiting, because the prompt handler fills the field
    // again once the second run reaches its voltmeter step. The run is left unfinished, and
    // TearDown destroys the window with it.
    EXPECT_EQ(field->text(), "");
}

// Stops a run in the middle of a series of writes and checks three things: the window stayed
// responsive, the step ended early, and the record agrees with what was sent.
TEST_F(StationWindowTest, StopDuringAStepWhileTheWindowKeepsRepainting)
{
    // Atomic because the bench's hook writes it off the window's thread while the timer and the
    // wait below read it.
    std::atomic<int> sent{0};
    // Set before open(), so it is in place for the first transaction. The 20 ms pause stretches
    // the step enough to be interrupted: when the fourth write begins, three pauses, at least 60
    // ms, have passed.
    bench.beforeTransaction = [&](const QString& command, int n) {
        if (command == "clearGains") {
            sent = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    open();
    int ticks = 0;
    QTimer timer;
    // Ticks count only once the clearing has begun. At 5 ms a tick, 60 ms leave room for about 12,
    // so asking for more than 3 allows for a slow machine but still fails if the window's thread
    // was blocked by the writes.
    QObject::connect(&timer, &QTimer::timeout, [&] { ticks += sent > 0 ? 1 : 0; });
    timer.start(5);
    startUnit("KV-W2");
    ASSERT_TRUE(WaitFor([&] { return sent >= 4; }));
    click("停止");
    ASSERT_TRUE(WaitFor([&] { return !window->running(); }));
    EXPECT_GT(ticks, 3) << "the window's thread went on while the gains were cleared";
    // Only the first line is the verdict; the text after the line break may say more.
    EXPECT_EQ(Named<QLabel>(*window, "结论")->text().section('\n', 0, 0), "未完成");
    const QJsonObject j = writtenRecord();
    EXPECT_EQ(j["stopped_step"].toString(), "clear_gains");
    // The stopped step is the last one in the record. At least 4 writes were under way before the
    // click, and fewer than 15 shows that the stop took effect inside the step.
    const int written = j["steps"].toArray().last()["written"].toArray().size();
    EXPECT_GE(written, 4);
    EXPECT_LT(written, 15);
    EXPECT_EQ(written, sent.load()) << "every write sent is in the record";
}

TEST_F(StationWindowTest, NotStableAsksAndStopEndsTheRun)
{
    bench.noisePercent = 0.2; // beyond half the class
    open();
    startUnit("KV-W3");
    // The prompt handler leaves this kind unanswered, so the prompt stays up for the test to see.
    ASSERT_TRUE(WaitFor([&] { return window->prompt() == PromptKind::NotStable; }));
    EXPECT_TRUE(Named<QLabel>(*window, "提示")->text().contains("未稳定"));
    const QString live = Named<QLabel>(*window, "读数")->text();
    EXPECT_TRUE(live.startsWith("等待稳定（读数波动过大）")) << live.toStdString();
    EXPECT_TRUE(live.contains("（至少 3.0 秒）")) << live.toStdString();
    click("继续"); // wait on
    ASSERT_TRUE(WaitFor([&] { return window->prompt() == PromptKind::NotStable; }));
    click("停止");
    ASSERT_TRUE(WaitFor([&] { return !window->running(); }));
    EXPECT_EQ(writtenRecord()["stop_reason"].toString(), "读数未稳定，操作员停止");
    // Two rounds of waiting bring the fake clock to 120,000 or beyond; the test itself does not
    // sit through that time.
    EXPECT_GE(clock.now, 120'000);
}

TEST_F(StationWindowTest, UnwritableFolderKeepsTheRecordUntilAnotherFolderIsChosen)
{
    // A fatal assertion inside the helper returns only from the helper; this wrapper ends the test
    // as well, before it uses a window or record that may not exist.
    ASSERT_NO_FATAL_FAILURE(runIntoUnwritableFolder("KV-W4"));
    EXPECT_TRUE(window->recordPending());
    EXPECT_TRUE(window->recordStatus().contains(dir.filePath("file/records"))) << window->recordStatus().toStdString();
    EXPECT_FALSE(Named<QPushButton>(*window, "开始")->isEnabled()) << "the next unit waits for this record";
    EXPECT_FALSE(window->close()) << "closing would lose the record";
    // Kept to compare with the file written later: a new number at the second attempt would give
    // one calibration two certificates.
    const QString number = window->lastRecord()->certificate;
    EXPECT_FALSE(number.isEmpty()) << "numbered at its first write";

    QString asked;
    // Answers the choice of folder in code and keeps the path, so the folder field can be compared
    // with it below.
    window->setFolderChooser([&] { return asked = dir.filePath("records"); });
    // (Ending the program now would put it in the default folder; the operator chooses one.)
    click("另选文件夹");
    // No wait is needed: the record is written to the new folder before the click returns.
    EXPECT_FALSE(window->recordPending());
    EXPECT_EQ(writtenRecord()["serial"].toString(), "KV-W4");
    EXPECT_EQ(writtenRecord()["certificate"].toString(), number) << "written elsewhere, the same certificate";
    EXPECT_EQ(Named<QLineEdit>(*window, "记录文件夹")->text(), asked);
    EXPECT_TRUE(Named<QPushButton>(*window, "开始")->isEnabled());
    EXPECT_TRUE(window->close());
}

// The scan-to-start loop: a scanner types the serial number and Enter, wherever the focus is.
TEST_F(StationWindowTest, EachRunEndsReadyForTheNextScanFromAnyFocus)
{
    open(kShortPlan);
    window->activateWindow();
    startUnit("KV-S1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value() && !window->running(); }));
    QLineEdit* serial = Named<QLineEdit>(*window, "序列号");
    EXPECT_EQ(serial->text(), "") << "the next scan would be appended to the last serial";
    EXPECT_EQ(window->focusWidget(), serial);
    EXPECT_TRUE(serial->isVisible()) << "the unit page is shown";
    EXPECT_TRUE(Named<QLabel>(*window, "标定计划")->text().contains("上一单元 KV-S1：未验证"));

    // The focus left on the result page's table, or on a button: the scan still starts the unit.
    for (const char* next : {"KV-S2", "KV-S3"}) {
        // The cast gives the two branches a common type, since a table pointer and a button
        // pointer do not convert to each other.
        QWidget* elsewhere = std::string(next) == "KV-S2" ? static_cast<QWidget*>(Named<QTableWidget>(*window, "验证结果"))
                                                          : Named<QPushButton>(*window, "生产记录");
        elsewhere->setFocus();
        // The keys go to the table or the button, not to the serial field, so the run starts only
        // if the window passes them on.
        QTest::keyClicks(elsewhere, next);
        QTest::keyClick(elsewhere, Qt::Key_Return);
        // lastRecord() still holds the previous unit until this run ends, so the wait compares the
        // serial number instead of asking only whether there is a record.
        ASSERT_TRUE(WaitFor([&] { return window->lastRecord() && window->lastRecord()->unit.serial == next && !window->running(); }))
            << next;
    }
    // Sorted by name, the files stand in the order S1, S2, S3, which the index in the loop below
    // relies on.
    const QStringList json = QDir(dir.filePath("records")).entryList({"*.json"}, QDir::Files, QDir::Name);
    EXPECT_EQ(json.size(), 3);
    for (int i = 0; i < json.size(); ++i)
        EXPECT_TRUE(json[i].startsWith(QStringLiteral("KV-S%1_").arg(i + 1))) << json[i].toStdString();
}

TEST_F(StationWindowTest, ASerialNumberRunBeforeSaysSoOnceBeforeItsRun)
{
    open(kShortPlan);
    startUnit("KV-R1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value() && !window->running(); }));
    const QDateTime first = window->lastRecord()->finished;
    // The count after the first run; the repeated start must leave it unchanged.
    const int calls = bench.calls.size();
    startUnit("KV-R1");
    EXPECT_FALSE(window->running());
    EXPECT_EQ(bench.calls.size(), calls) << "nothing sent before the operator goes on";
    const QString said = Named<QLabel>(*window, "标定计划")->text();
    EXPECT_TRUE(said.contains(QStringLiteral("已于 %1 未验证，第 2 次标定").arg(first.toString("yyyy-MM-dd HH:mm"))))
        << said.toStdString();
    // Clicked directly because the refused start left the serial number in the field; this second
    // click is the operator's consent.
    click("开始"); // the operator goes on
    // The record of the first run is still there at first, so the wait asks for one started no
    // earlier than the first finished. The millisecond taken off admits a run that starts in the
    // same millisecond. Two files for the serial number confirm that the second run did not
    // overwrite the first.
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord()->started > first.addMSecs(-1) && !window->running()
                                     && QDir(dir.filePath("records")).entryList({"KV-R1_*.json"}).size() == 2; }));
    // Another serial number starts at once.
    startUnit("KV-R2");
    // A short run may already be over when startUnit() returns, so either state shows that it
    // started without a question.
    EXPECT_TRUE(window->running() || window->lastRecord()->unit.serial == "KV-R2");
    ASSERT_TRUE(WaitFor([&] { return !window->running(); }));
}

TEST_F(StationWindowTest, ASerialNumberOutsideThePlansPatternIsRefusedWithALine)
{
    std::string plan = kShortPlan;
    // Position 1 is just after the plan's opening brace. The backslash is escaped twice, for C++
    // and for JSON: four in the source are two in the plan and one in the pattern, which reads
    // KV-\d{4}.
    plan.insert(1, "\n  \"serial_pattern\": \"KV-\\\\d{4}\",");
    open(QByteArray::fromStdString(plan));
    // One is too short; the other two contain a match, KV-1234, with a character too many after or
    // before it. They are refused only if the pattern has to fit the whole serial number.
    for (const char* wrong : {"KV-12", "KV-12345", "xKV-1234"}) {
        startUnit(wrong);
        EXPECT_FALSE(window->running()) << wrong;
        EXPECT_TRUE(Named<QLabel>(*window, "标定计划")->text().contains(
            QStringLiteral("序列号“%1”不符合标定计划的格式 KV-\\d{4}").arg(wrong)))
            << Named<QLabel>(*window, "标定计划")->text().toStdString();
    }
    EXPECT_TRUE(bench.calls.isEmpty());
    startUnit("KV-1234");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value() && !window->running(); }));
    EXPECT_EQ(window->lastRecord()->unit.serial, "KV-1234");
}

// A folder that cannot keep the run's journal is the bench's error: nothing goes to the unit.
TEST_F(StationWindowTest, UnwritableFolderIsAnErrorBeforeAnythingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(runIntoUnwritableFolder("KV-W5"));
    EXPECT_EQ(window->lastRecord()->verdict, Verdict::Error);
    // The reason is compared only up to the colon, as the rest depends on the folder.
    EXPECT_TRUE(window->lastRecord()->stopReason.startsWith("记录文件夹无法写入：")) << window->lastRecord()->stopReason.toStdString();
    EXPECT_TRUE(Named<QLabel>(*window, "结论")->text().startsWith("出错\n（连接：记录文件夹无法写入："));
    EXPECT_TRUE(bench.calls.isEmpty()) << bench.calls.join(' ').toStdString();
    window->setFolderChooser([&] { return dir.filePath("records"); });
    click("另选文件夹");
    // Saving elsewhere keeps the record but does not change its verdict: the run still counts as
    // an error.
    EXPECT_EQ(writtenRecord()["verdict"].toString(), "error");
}

TEST_F(StationWindowTest, RecordNotYetWrittenGoesToTheDefaultFolderWhenTheProgramEnds)
{
    ASSERT_NO_FATAL_FAILURE(runIntoUnwritableFolder("KV-W7"));
    ASSERT_TRUE(window->recordPending());
    const QDir fallback(DefaultRecordsFolder());
    // The default folder lies outside the temporary one and may hold files from earlier runs, so
    // the test counts before and after instead of expecting exactly one.
    const QStringList before = fallback.entryList({"KV-W7_*.json"});
    window.reset();
    EXPECT_EQ(fallback.entryList({"KV-W7_*.json"}).size(), before.size() + 1);
}

// A run a kill ended: at the next start it is recorded, said under the plan's name and
// handed on as a finished record is (to the production database when there is one).
TEST_F(StationWindowTest, RunEndedByAKillIsRecordedAndHandedOnAtTheNextStart)
{
    {
        // The block leaves behind what a killed program would: a journal with a head, one step and
        // one write, and no finished record.
        Record head;
        head.unit.serial = "KV-K9";
        head.started = QDateTime::currentDateTime();
        QString error;
        // Opened in the folder from the saved settings, because that is where the next window
        // looks for unfinished runs.
        auto journal = RunJournal::Open(LoadStationSettings().recordsFolder, head, error);
        ASSERT_TRUE(journal) << error.toStdString();
        journal->step(FindStepType("clear_gains"));
        journal->written({"Gain", 20, 0});
    } // killed
    // Built directly, not through open(), which would point the folder field at the temporary
    // folder, away from this journal.
    StationWindow next(bench, ParsePlan(DefaultPlanJson()));
    QStringList handed;
    next.setRecordSink([&](const Record& r, const WriteOutcome& w) {
        handed << r.unit.serial + (w.ok ? " kept" : " not kept");
        return QStringLiteral("已存入生产数据库");
    });
    // The sink is set after construction and still receives the record, so recovery has to be
    // waited for in the event loop.
    ASSERT_TRUE(WaitFor([&] { return !handed.isEmpty(); }, 5000));
    EXPECT_EQ(handed, QStringList{"KV-K9 kept"});
    EXPECT_TRUE(Named<QLabel>(next, "标定计划")->text().contains("KV-K9")) << Named<QLabel>(next, "标定计划")->text().toStdString();
    EXPECT_EQ(QDir(LoadStationSettings().recordsFolder).entryList({"KV-K9_*.json"}).size(), 1);
}

TEST_F(StationWindowTest, BadPlanNamesItsLineAndTheStationDoesNotStart)
{
    // The empty verification object stands on the second line and the steps on the third, so the
    // message must point at the part that lacks its points, not at the end of the plan.
    open("{\n \"verification\": {},\n \"steps\": [ { \"step\": \"connect\" } ]\n}\n");
    EXPECT_FALSE(Named<QPushButton>(*window, "开始")->isEnabled());
    QLineEdit* serial = Named<QLineEdit>(*window, "序列号");
    // Typed directly because startUnit() would fail on the disabled button; Enter must not get
    // round that button either.
    QTest::keyClicks(serial, "KV-W5");
    QTest::keyClick(serial, Qt::Key_Return);
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(Named<QLabel>(*window, "标定计划")->text().contains("第 2 行")) << "the points are missing";
    EXPECT_TRUE(bench.calls.isEmpty());
}

TEST_F(StationWindowTest, ScannerEnterStartsAndAnEmptySerialDoesNot)
{
    open(kShortPlan);
    QLineEdit* serial = Named<QLineEdit>(*window, "序列号");
    QTest::keyClick(serial, Qt::Key_Return);
    EXPECT_FALSE(window->running());
    EXPECT_TRUE(Named<QLabel>(*window, "标定计划")->text().contains("请输入序列号"));
    QTest::keyClicks(serial, "KV-W6");
    QTest::keyClick(serial, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    EXPECT_EQ(window->lastRecord()->unit.serial, "KV-W6");
    // The short plan comes down to these two calls, so equality also shows that Enter started one
    // run, not two.
    EXPECT_EQ(bench.calls, (QStringList{"connect", "clearGains"}));
}

TEST_F(StationWindowTest, EveryControlTheOperatorUsesHasItsName)
{
    open();
    for (const char* name : {"序列号", "操作员", "准确度等级", "额定电压", "额定电流", "标准设备", "环境温度",
                             "记录文件夹", "开始", "继续", "停止", "输出电压", "结论", "提示", "步骤",
                             "验证结果", "另选文件夹"})
        EXPECT_TRUE(Named<QWidget>(*window, QString::fromUtf8(name))) << name;
    EXPECT_EQ(window->windowTitle(), "标定工作站");
    QComboBox* cls = Named<QComboBox>(*window, "准确度等级");
    QStringList items;
    for (int i = 0; i < cls->count(); ++i)
        items << cls->itemText(i);
    EXPECT_EQ(items, (QStringList{"0.1", "0.2", "0.5", "1"}));
}


// As a screen reader meets the station: each field is labelled by its caption and says its
// value; the changing labels say their caption as the name and their text as the description,
// announced when it changes; the buttons have keys.
TEST_F(StationWindowTest, ScreenReaderHearsCaptionValueAndEveryChange)
{
    open();
    for (const char* name : {"序列号", "操作员", "准确度等级", "额定电压", "额定电流", "标准设备", "环境温度",
                             "记录文件夹", "输出电压"}) {
        QAccessibleInterface* field = kv::test::AccessibleOf(Named<QWidget>(*window, QString::fromUtf8(name)));
        // The label carries the full-width colon, which is not part of the name the field is
        // looked up by.
        EXPECT_EQ(kv::test::LabelledBy(field), QStringList{QString::fromUtf8(name) + "："}) << name;
    }
    QComboBox* cls = Named<QComboBox>(*window, "准确度等级");
    EXPECT_EQ(kv::test::AccessibleOf(cls)->text(QAccessible::Value), cls->currentText());

    const QStringList changing = {"提示", "读数", "结论", "小结", "记录", "标定计划"};
    // Created before the run so that it catches the changes made during it.
    kv::test::AccessibleEvents events;
    startUnit("A-1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    for (const QString& caption : changing) {
        QLabel* label = Named<QLabel>(*window, caption);
        QAccessibleInterface* i = kv::test::AccessibleOf(label);
        EXPECT_EQ(i->text(QAccessible::Name), caption);
        // Compared with the plain text because a label may contain markup, which a screen reader
        // should not read out.
        EXPECT_EQ(i->text(QAccessible::Description), kv::PlainLabelText(label->text())) << caption.toStdString();
    }
    // The change events are checked only when something listens for them; the names and
    // descriptions above are checked in either case.
    if (kv::test::AssistiveTechnologyListens()) {
        for (const char* caption : {"提示", "读数", "结论", "记录"}) {
            QLabel* label = Named<QLabel>(*window, QString::fromUtf8(caption));
            EXPECT_GE(events.count(label, QAccessible::DescriptionChanged), 1) << caption;
        }
    }
    EXPECT_TRUE(kv::test::AccessibleOf(Named<QLabel>(*window, "结论"))->text(QAccessible::Description).contains("合格"));

    QStringList keys;
    for (const char* name : {"开始", "继续", "停止"}) {
        QAccessibleInterface* b = kv::test::AccessibleOf(Named<QPushButton>(*window, QString::fromUtf8(name)));
        ASSERT_TRUE(b->actionInterface()) << name;
        // value(0) gives an empty string for a button without a key, so a missing shortcut shows
        // up as a difference in the list below.
        keys << b->actionInterface()->keyBindingsForAction(QAccessibleActionInterface::pressAction()).value(0);
    }
    EXPECT_EQ(keys, (QStringList{"Alt+S", "Alt+C", "Alt+T"}));
}

// The station follows the platform theme: every text it shows stands at a contrast of 4.5 or
// more on its background, in a light and in a dark theme, failures in red included (disabled
// controls, greyed on purpose, aside).
void ExpectEveryTextReadable(StationWindow& window, const std::string& theme)
{
    // Colours set inside a label's markup do not appear in its palette, so they are picked out of
    // the text and checked separately.
    static const QRegularExpression fontColour(QStringLiteral("<font color=(#[0-9a-f]{6})>"));
    auto check = [&](const QColor& text, const QColor& background, const std::string& what) {
        EXPECT_GE(kv::ContrastRatio(text, background), 4.5)
            << theme << ": " << what << " " << text.name().toStdString() << " on " << background.name().toStdString();
    };
    for (QLabel* l : window.findChildren<QLabel*>()) {
        if (l->text().isEmpty() || !l->isEnabled())
            continue;
        // A style may adjust a widget's palette when it is polished, so this comes before the
        // colours are read.
        l->ensurePolished();
        const QColor background = l->palette().color(l->backgroundRole());
        check(l->palette().color(l->foregroundRole()), background, l->text().toStdString());
        for (const QRegularExpressionMatch& m : fontColour.globalMatch(l->text()))
            check(QColor(m.captured(1)), background, l->text().toStdString());
    }
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->isEnabled())
            check(b->palette().color(QPalette::ButtonText), b->palette().color(QPalette::Button), b->text().toStdString());
    for (QLineEdit* e : window.findChildren<QLineEdit*>())
        if (e->isEnabled())
            check(e->palette().color(QPalette::Text), e->palette().color(QPalette::Base), e->accessibleName().toStdString());
    QTableWidget* table = Named<QTableWidget>(window, "验证结果");
    int marked = 0;
    for (int r = 0; r < table->rowCount(); ++r)
        for (int c = 0; c < table->columnCount(); ++c) {
            const QTableWidgetItem* item = table->item(r, c);
            if (!item)
                continue;
            // An item without a brush of its own is drawn in the table's palette colours, so those
            // are the ones compared. A failed row has its own background, and its text must be
            // readable on that.
            const QColor fg = item->foreground().style() == Qt::NoBrush ? table->palette().color(QPalette::Text)
                                                                        : item->foreground().color();
            const QColor bg = item->background().style() == Qt::NoBrush ? table->palette().color(QPalette::Base)
                                                                        : item->background().color();
            marked += item->background().style() != Qt::NoBrush;
            check(fg, bg, item->text().toStdString());
        }
    // Without a marked cell the red rows would go unchecked and the test would pass for the wrong
    // reason.
    EXPECT_GT(marked, 0) << theme << ": no failed row to look at";
}

TEST_F(StationWindowTest, EveryTextReadableInTheLightDefault)
{
    // Set before open(), so the window is built and coloured under this palette.
    const kv::test::AppPalette theme(kv::FormPalette());
    bench.errors = {0.02, -0.015, 0.7, 0.03}; // fails as found: red rows
    open();
    startUnit("KV-C1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    ExpectEveryTextReadable(*window, "light");
}

TEST_F(StationWindowTest, EveryTextReadableInADarkTheme)
{
    const kv::test::AppPalette theme(kv::test::DarkPalette());
    bench.errors = {0.02, -0.015, 0.7, 0.03};
    open();
    startUnit("KV-C2");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    ExpectEveryTextReadable(*window, "dark");
}

// --- The voltmeter's reading as typed -------------------------------------------------

TEST(StationVoltmeter, ReadWithTheUsersDecimalSignAndOnlyWhatAVoltmeterCanShow)
{
    // The ordinary run only starts one child per locale and returns; the rows below are checked
    // inside the children, one with the point and one with the comma as decimal sign.
    if (!kv::test::InLocaleRun()) {
        kv::test::RunInLocale("zh_CN");
        kv::test::RunInLocale("de_DE");
        return;
    }
    // p is the locale's own decimal sign and o the other one, so a single table of rows serves
    // both locales.
    const QString p = QLocale::system().decimalPoint(), o = p == "," ? "." : ",";
    const QString notANumber = "输出电压须是数值（小数点用“" + p + "”，不用千位分隔符）";
    const QString notPositive = "输出电压须是正数";
    const QString tooLarge = "输出电压不会超过 10 V（5 V 输出），请重新测量";
    struct Row {
        QString typed;
        double volts; // 0: refused
        QString problem;
    };
    // The limits are tested from both sides: 10 is read and 10.001 refused. 4998, a reading typed
    // without its decimal sign, is refused as too large. 1,000 in the Chinese locale, or 1.000 in
    // the German one, is refused and not read as a thousand.
    const Row rows[] = {
        {"4" + p + "998", 4.998, {}},
        {" 5 ", 5, {}},
        {"10", 10, {}}, // twice the output still reads
        {p + "5", 0.5, {}},
        {"4" + o + "998", 0, notANumber}, // the other sign, neither a decimal sign nor a group separator
        {"1" + o + "000", 0, notANumber},
        {"4" + p + "9" + p + "9", 0, notANumber},
        {"inf", 0, notANumber},
        {"nan", 0, notANumber},
        {"", 0, notANumber},
        {"0", 0, notPositive},
        {"-4" + p + "9", 0, notPositive},
        {"10" + p + "001", 0, tooLarge},
        {"4998", 0, tooLarge},
        {"1e30", 0, tooLarge},
    };
    for (const Row& r : rows) {
        const VoltmeterEntry e = ReadVoltmeterText(r.typed);
        if (r.volts) {
            EXPECT_EQ(e.volts, r.volts) << r.typed.toStdString();
            EXPECT_TRUE(e.problem.isEmpty()) << r.typed.toStdString();
        } else {
            EXPECT_FALSE(e.volts) << r.typed.toStdString();
            EXPECT_EQ(e.problem, r.problem) << r.typed.toStdString();
        }
    }
}

TEST_F(StationWindowTest, RatedValuesAreReadWithTheUsersDecimalSignOnly)
{
    if (!kv::test::InLocaleRun()) {
        kv::test::RunInLocale("zh_CN");
        kv::test::RunInLocale("de_DE");
        return;
    }
    const QString p = QLocale::system().decimalPoint(), o = p == "," ? "." : ",";
    const QString notANumber = "额定电压和额定电流须是数值（小数点用“" + p + "”，不用千位分隔符）";
    open(kShortPlan);
    // The main window's values come over in the form the field reads back.
    window->setRatedValues(57.7, 1.5);
    EXPECT_EQ(Named<QLineEdit>(*window, "额定电压")->text(), "57" + p + "7");
    struct Row {
        QString current;
        QString problem;
    };
    const Row refused[] = {
        {"10" + o + "000", notANumber}, // a group separator: read leniently it was 10000
        {"1" + o + "5", notANumber},
        {"inf", notANumber},
        {"0", "额定电压和额定电流须是正数"},
    };
    for (const Row& r : refused) {
        Named<QLineEdit>(*window, "额定电流")->setText(r.current);
        startUnit("KV-R1");
        EXPECT_FALSE(window->running()) << r.current.toStdString();
        EXPECT_TRUE(Named<QLabel>(*window, "标定计划")->text().contains(r.problem))
            << r.current.toStdString() << ": " << Named<QLabel>(*window, "标定计划")->text().toStdString();
    }
    Named<QLineEdit>(*window, "额定电流")->setText("1" + p + "5");
    // The refused starts above used this serial number too, but they were not runs, so this start
    // goes through without the notice about an earlier calibration.
    startUnit("KV-R1");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }));
    EXPECT_EQ(writtenRecord()["rated_voltage"].toDouble(), 57.7);
    EXPECT_EQ(writtenRecord()["rated_current"].toDouble(), 1.5);
}

TEST_F(StationWindowTest, RefusedVoltmeterReadingSaysWhyAndWritesNothing)
{
    if (!kv::test::InLocaleRun()) {
        kv::test::RunInLocale("zh_CN");
        kv::test::RunInLocale("de_DE");
        return;
    }
    const QString p = QLocale().decimalPoint(), o = p == "," ? "." : ",";
    // The prompt handler reads this at each prompt, so the test can take over the first reading
    // and hand the later ones back.
    answerVoltmeter = false;
    open();
    startUnit("KV-V1");
    // The longer limit is for the steps of the default plan that come before the first voltmeter
    // prompt.
    ASSERT_TRUE(WaitFor([&] { return window->prompt() == PromptKind::Voltmeter; }, 60000));
    QLineEdit* field = Named<QLineEdit>(*window, "输出电压");
    QLabel* prompt = Named<QLabel>(*window, "提示");
    for (const QString& typed : QStringList{"4" + o + "998", "inf", "0", "4998"}) {
        field->setText(typed);
        QTest::keyClick(field, Qt::Key_Return);
        // Lets anything Enter has queued run first; otherwise a write still on its way would
        // escape the checks below.
        QApplication::processEvents();
        EXPECT_EQ(window->prompt(), PromptKind::Voltmeter) << typed.toStdString();
        EXPECT_TRUE(prompt->text().contains(ReadVoltmeterText(typed).problem)) << prompt->text().toStdString();
        EXPECT_FALSE(bench.calls.contains("correctAnalogCode")) << typed.toStdString();
    }
    // Taken as typed: 3000 x 5 / 4.998 + 0.5 gives 3001.
    answerVoltmeter = true;
    // This prompt is already open, so the test answers it by hand; the prompts that follow are
    // answered by the handler again.
    field->setText("4" + p + "998");
    click("继续");
    ASSERT_TRUE(WaitFor([&] { return window->lastRecord().has_value(); }, 60000));
    const Record& r = *window->lastRecord();
    ASSERT_FALSE(r.analog.isEmpty());
    EXPECT_EQ(r.analog[0].firstVoltage, 4.998);
    // 3000 x 5 / 4.998 is about 3001.2; with 0.5 added it is 3001.7, and dropping the fraction
    // leaves 3001.
    EXPECT_EQ(r.analog[0].correctedCode, 3001);
}

} // namespace
} // namespace kv::station::test
