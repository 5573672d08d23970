// The station hands each finished run to the production database: stored by default in the
// SQLite file of the data folder, equal to its JSON record, or said to wait in the outbox.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "app/production_start.h"
#include "production/store.h"
#include "production/target.h"
#include "station/station_window.h"
#include "tests/station_fake.h"
#include "tests/station_support.h"
#include "tests/record_files.h"

namespace kv::station::test {
namespace {

class StationDatabase : public ::testing::Test {
protected:
    FakeClock clock;
    FakeBench bench{clock};
    QTemporaryDir dir;
    std::unique_ptr<StationWindow> window;

    void run(const QString& database, const QString& serial, int retryMs = 60000)
    {
        if (!window) {
            window = std::make_unique<StationWindow>(bench, ParsePlan(kShortPlan));
            window->setClock(&clock);
            window->setToolVersion("test");
            ConnectStationToDatabase(*window, database, kShortPlan, retryMs);
            Named<QLineEdit>(*window, "记录文件夹")->setText(dir.filePath("records"));
            window->show();
        }
        const int before = QDir(dir.filePath("records")).entryList({"*.json"}).size();
        QLineEdit* s = Named<QLineEdit>(*window, "序列号");
        s->setText(serial);
        QTest::mouseClick(Named<QPushButton>(*window, "开始"), Qt::LeftButton);
        ASSERT_TRUE(WaitFor([&] {
            return !window->running() && QDir(dir.filePath("records")).entryList({"*.json"}).size() > before;
        }));
    }
    QJsonObject file(const QString& serial)
    {
        return kv::test::RecordJsonOf(dir.filePath("records"), serial);
    }
};

TEST_F(StationDatabase, AFinishedRunIsInTheDefaultDatabaseAsItsRecordSays)
{
    run({}, "DB-1");
    EXPECT_EQ(window->databaseStatus(), QStringLiteral("已存入生产数据库"));
    // Shown on the result page (the station itself is back on the unit page for the next scan).
    QLabel* status = Named<QLabel>(*window, "生产数据库");
    EXPECT_FALSE(status->isHidden());
    EXPECT_TRUE(status->isVisibleTo(status->parentWidget()));
    production::DatabaseTarget target;
    target.path = production::DefaultDatabasePath();
    ASSERT_TRUE(target.path.startsWith(qEnvironmentVariable("XDG_DATA_HOME"))) << target.path.toStdString();
    production::ProductionStore store(target);
    ASSERT_TRUE(store.open()) << store.error().toStdString();
    const QJsonObject record = file("DB-1");
    EXPECT_EQ(store.loadRecord(production::RunUid(record)), record);

    // "生产记录" opens the records window on the same database.
    QTest::mouseClick(Named<QPushButton>(*window, "生产记录"), Qt::LeftButton);
    QWidget* records = nullptr;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isWindow() && w->windowTitle() == QStringLiteral("生产记录"))
            records = w;
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->isVisible());
    EXPECT_TRUE(Named<QLabel>(*records, "状态")->text().contains(QStringLiteral("1 条记录")));
}

TEST_F(StationDatabase, WhileTheDatabaseIsAwayTheStationSaysHowManyRunsWait)
{
    const QString away = dir.filePath("away");
    ASSERT_TRUE(QDir().mkpath(away)); // a folder where the database file should be
    run("sqlite:" + away, "W-1", 100);
    run("sqlite:" + away, "W-2");
    EXPECT_TRUE(window->databaseStatus().contains(QStringLiteral("2 条记录在本机等待上传")))
        << window->databaseStatus().toStdString();
    // The records are written as ever.
    EXPECT_EQ(file("W-2")["serial"].toString(), "W-2");

    // The database comes back: the station sends the waiting runs by itself, in order.
    ASSERT_TRUE(QDir(away).removeRecursively());
    ASSERT_TRUE(WaitFor([&] { return window->databaseStatus() == QStringLiteral("已存入生产数据库"); }))
        << window->databaseStatus().toStdString();
    production::DatabaseTarget target;
    target.path = away;
    production::ProductionStore store(target);
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.loadRecord(production::RunUid(file("W-1"))), file("W-1"));
    EXPECT_EQ(store.loadRecord(production::RunUid(file("W-2"))), file("W-2"));
    QSqlQuery q(store.database());
    ASSERT_TRUE(q.exec("SELECT u.serial FROM runs r JOIN units u ON u.id = r.unit_id ORDER BY r.id"));
    QStringList order;
    while (q.next())
        order << q.value(0).toString();
    EXPECT_EQ(order, (QStringList{"W-1", "W-2"}));
}

} // namespace
} // namespace kv::station::test
