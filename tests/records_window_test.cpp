// The window "生产记录" over a SQLite database: search and its pages as the list scrolls, a
// run opened with its report, a unit's history, yields, the CSV export, bad input refused.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include "production/records_window.h"
#include "tests/production_records.h"
#include "tests/production_support.h"

namespace kv::production::test {
namespace {

// Looks up by accessible name and by type: "单元履历" names both a QPushButton and a QTableWidget
// here, and T decides which one is found. With no match it records a test failure and returns
// null, so a caller that goes straight on to use the result relies on the name being there.
template <typename T>
T* Named(QWidget& w, const QString& name)
{
    for (T* c : w.findChildren<T*>())
        if (c->accessibleName() == name)
            return c;
    ADD_FAILURE() << "no control named " << name.toStdString();
    return nullptr;
}

// The runs every window test searches. gtest builds a new fixture object for each test, so SetUp
// stores the whole set again before each body.
class RecordsWindowTest : public ::testing::Test {
protected:
    TestDatabase db{Driver::Sqlite};
    void SetUp() override
    {
        ProductionStore store(db.target());
        ASSERT_TRUE(store.open());
        QJsonObject base = station::RecordJson(FullRun());
        // Serials wrap at 200, so W-000 to W-029 have two runs each and the others one. Days
        // change every 100 runs: 100 on 2026-08-01, 100 on 08-02, 30 on 08-03. For i = 205 that
        // makes W-005, finished 2026-08-03T10:00:00.205, passed (205 % 7 is 2), on bench-a because
        // i is odd.
        for (int i = 0; i < 230; ++i) {
            QJsonObject r = base;
            r["serial"] = QStringLiteral("W-%1").arg(i % 200, 3, 10, QChar('0'));
            // The milliseconds give runs of the same day different finish times, which otherwise
            // would all be 10:00:00.
            r["finished"] = QStringLiteral("2026-08-%1T10:00:00.%2").arg(1 + i / 100, 2, 10, QChar('0')).arg(i % 1000, 3, 10, QChar('0'));
            r["started"] = r["finished"];
            r["verdict"] = i % 7 == 0 ? "fail" : "pass";
            // The uid is computed from the record after its fields are changed, and each of the
            // 230 must come back as newly stored, or the counts below would not hold.
            ASSERT_EQ(store.store({RunUid(r), r, "", db.folder() + "/r.pdf", i % 2 ? "bench-a" : "bench-b", ""}),
                      StoreResult::Stored);
        }
    }
};

TEST_F(RecordsWindowTest, TheListPagesAsItScrollsAndTheSearchNarrowsIt)
{
    RecordsWindow w(db.target());
    w.resize(900, 600);
    w.show();
    QTableView* runs = Named<QTableView>(w, "记录");
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->model()->rowCount(), RunsModel::kPage);
    EXPECT_EQ(w.status(), QStringLiteral("最新的 100 条记录，向下滚动显示更多"));
    // Newest first.
    EXPECT_EQ(runs->model()->index(0, 0).data().toString(), "2026-08-03 10:00:00");
    // Each move to the bottom loads one more page: 100, 200, then the 30 that remain. The maximum
    // is read again in each pass because added rows lengthen the scroll range.
    for (int expected : {200, 230}) {
        runs->verticalScrollBar()->setValue(runs->verticalScrollBar()->maximum());
        QApplication::processEvents();
        EXPECT_EQ(runs->model()->rowCount(), expected);
    }

    // Lower case on purpose: the serials are stored as "W-...", so the match has to ignore case.
    Named<QLineEdit>(w, "序列号")->setText("w-00");
    QTest::keyClick(Named<QLineEdit>(w, "序列号"), Qt::Key_Return);
    EXPECT_EQ(runs->model()->rowCount(), 10 + 10); // W-000..W-009 twice over (i and i + 200 for i < 30)
    Named<QLineEdit>(w, "工位")->setText("bench-a");
    w.search();
    // Odd i is bench-a, which leaves five of 0 to 9 and five of 200 to 209.
    EXPECT_EQ(runs->model()->rowCount(), 10);
    EXPECT_EQ(w.status(), QStringLiteral("10 条记录"));

    // Month 13 does not parse as a date, so the search is refused with a message instead of
    // running without the bound.
    Named<QLineEdit>(w, "起始日期")->setText("2026-13-01");
    w.search();
    EXPECT_EQ(w.status(), QStringLiteral("日期“2026-13-01”无效，应为 yyyy-MM-dd"));
    EXPECT_EQ(runs->model()->rowCount(), 10) << "the list stays as it was";
}

TEST_F(RecordsWindowTest, ARunOpensWithItsRecordAndReportAndItsUnitsHistory)
{
    RecordsWindow w(db.target());
    QString opened;
    // Catches the path that would be opened, so that no PDF viewer starts.
    w.setPdfOpener([&](const QString& f) { opened = f; });
    w.show();
    Named<QLineEdit>(w, "序列号")->setText("W-005");
    w.search();
    // Row 0 is the newer of the two W-005 runs, i = 205, since the list is newest first.
    w.openRun(0);
    // The dialog is looked up as a child of the window after openRun has returned, so opening a
    // run must not block until the dialog is closed.
    QDialog* dialog = w.findChild<QDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->findChild<QTextBrowser*>()->toPlainText().contains("W-005"));
    EXPECT_TRUE(dialog->findChild<QTextBrowser*>()->toPlainText().contains(QStringLiteral("标定后误差")));
    // A missing button does not fail in this loop; it shows in the next check, where the path
    // would still be empty.
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("打开PDF"))
            b->click();
    EXPECT_EQ(opened, db.folder() + "/r.pdf");

    Named<QPushButton>(w, "单元履历")->click();
    QTableWidget* history = Named<QTableWidget>(w, "单元履历");
    // W-005 ran as i = 5 and i = 205. Column 7 marks the repeat, so only the second row carries
    // it; neither index is a multiple of 7, so both runs passed.
    ASSERT_EQ(history->rowCount(), 2);
    EXPECT_EQ(history->item(0, 7)->text(), QString());
    EXPECT_EQ(history->item(1, 7)->text(), QStringLiteral("复测"));
    EXPECT_EQ(history->item(0, 1)->text(), QStringLiteral("合格"));
}

// The column under `title` in a table view's or table widget's header.
int ColumnTitled(const QAbstractItemModel& m, const QString& title)
{
    for (int c = 0; c < m.columnCount(); ++c)
        if (m.headerData(c, Qt::Horizontal).toString() == title)
            return c;
    ADD_FAILURE() << "no column " << title.toStdString();
    return -1;
}

TEST_F(RecordsWindowTest, ARunOfSeveralUnitsShowsItsPositionAndOneAloneNone)
{
    {
        // Scoped so that this store is destroyed before the window opens the same database.
        ProductionStore store(db.target());
        ASSERT_TRUE(store.open());
        // A third run of W-005 beside the fixture's two, and the only one with a position.
        station::Record r = FullRun("W-005");
        r.unit.position = 4;
        const QJsonObject json = station::RecordJson(r);
        ASSERT_EQ(store.store({RunUid(json), json, "", "", "bench-a", ""}), StoreResult::Stored);
    }
    RecordsWindow w(db.target());
    w.show();
    Named<QLineEdit>(w, "序列号")->setText("W-005");
    w.search();
    QTableView* runs = Named<QTableView>(w, "记录");
    ASSERT_EQ(runs->model()->rowCount(), 3);
    const int position = ColumnTitled(*runs->model(), QStringLiteral("表位"));
    int positioned = -1;
    QStringList shown;
    for (int row = 0; row < 3; ++row) {
        shown << runs->model()->index(row, position).data().toString();
        if (shown.last() == "4")
            positioned = row;
    }
    // Sorted so that the check does not depend on which row holds the positioned run; empty
    // strings come first.
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"", "", "4"}));
    // Stops here if no row showed "4", since openRun would otherwise be given row -1.
    ASSERT_GE(positioned, 0);

    // Opened, the run names its position; one alone does not.
    for (int row : {positioned, (positioned + 1) % 3}) {
        // The second pass takes the next row round, so positioned = 2 goes on to row 0.
        w.openRun(row);
        // The dialog closed in the first pass may still be a child of the window, so the newest
        // child is the one to read.
        QDialog* dialog = w.findChildren<QDialog*>().last();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->findChild<QTextBrowser*>()->toPlainText().contains(QStringLiteral("表位\n4\n")), row == positioned)
            << dialog->findChild<QTextBrowser*>()->toPlainText().toStdString();
        dialog->close();
    }

    w.showHistory("W-005");
    QTableWidget* history = Named<QTableWidget>(w, "单元履历");
    ASSERT_EQ(history->rowCount(), 3);
    const int historyPosition = ColumnTitled(*history->model(), QStringLiteral("表位"));
    shown.clear();
    for (int row = 0; row < 3; ++row)
        shown << history->item(row, historyPosition)->text();
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"", "", "4"}));
}

TEST_F(RecordsWindowTest, YieldsAndTheExportFollowTheSearch)
{
    RecordsWindow w(db.target());
    w.show();
    // Equal dates must cover that whole day: the runs i = 100 to 199 finished after 10:00, and an
    // end taken as midnight would drop them.
    Named<QLineEdit>(w, "起始日期")->setText("2026-08-02");
    Named<QLineEdit>(w, "结束日期")->setText("2026-08-02");
    w.search();
    EXPECT_EQ(w.status(), QStringLiteral("100 条记录"));
    // Item 1 groups by bench, as the first cell below shows. The day's 100 runs split evenly into
    // 50 odd and 50 even indexes.
    Named<QComboBox>(w, "分组")->setCurrentIndex(1);
    w.showYields();
    QTableWidget* yields = Named<QTableWidget>(w, "合格率");
    ASSERT_EQ(yields->rowCount(), 2);
    EXPECT_EQ(yields->item(0, 0)->text(), "bench-a");
    EXPECT_EQ(yields->item(0, 1)->text(), "50");

    const QString csv = db.folder() + "/export.csv";
    // Answers in place of the file dialog, which would wait for a user.
    w.setFileChooser([&] { return csv; });
    Named<QPushButton>(w, "导出CSV…")->click();
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    // One header line and the 100 runs found, not the 230 stored.
    EXPECT_EQ(lines.size(), 1 + 100);
    EXPECT_EQ(w.status(), QStringLiteral("已导出到 %1").arg(csv));
}

// A window without a usable database is still constructed and gives the reason in its status. With
// no target at all, the message passed in is shown unchanged.
TEST(RecordsWindowWithoutDatabase, SaysWhy)
{
    QTemporaryDir dir;
    DatabaseTarget away;
    away.path = dir.path(); // a folder, no database file
    RecordsWindow w(away);
    EXPECT_TRUE(w.status().contains(QStringLiteral("无法打开"))) << w.status().toStdString();
    RecordsWindow unset(std::nullopt, "生产数据库设置有误：x");
    EXPECT_EQ(unset.status(), QStringLiteral("生产数据库设置有误：x"));
}

} // namespace
} // namespace kv::production::test
