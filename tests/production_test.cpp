// The production database on SQLite and on a real PostgreSQL server: schema and migrations,
// runs stored whole and read back as recorded, hostile text, the outbox, the import.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "production/import.h"
#include "production/outbox.h"
#include "production/queries.h"
#include "production/store.h"
#include "production/target.h"
#include "tests/production_records.h"
#include "tests/production_support.h"

namespace kv::production::test {
namespace {

// Exercises the production store on a fresh database per test, mostly once for each driver.
// Records come from the fake station, become a RunSubmission here, go in through store, import or
// the outbox, and are compared with what loadRecord, the queries or plain SQL give back. Count and
// Column look at the tables directly, so a test does not depend on the store's own reading. Tests
// of old or newer schemas prepare the database with one store and then open a second one on it.
// The last tests cover PostgreSQL roles, database addresses and run identifiers.
RunSubmission Submission(const QJsonObject& record, const QString& bench = "bench-1")
{
    return {RunUid(record), record, "/records/a.json", "/records/a.pdf", bench, PlanHash("plan")};
}

// Gives -1 when the query fails, so that a missing table is not mistaken for an empty one. The
// name goes into the SQL as it is, so pass fixed table names.
qint64 Count(ProductionStore& s, const QString& table)
{
    QSqlQuery q(s.database());
    return q.exec("SELECT COUNT(*) FROM " + table) && q.next() ? q.value(0).toLongLong() : -1;
}

// Returns the first column as text. NULL would come out as an empty string, which is why the
// callers that expect one turn it into 'null' in the SQL.
QStringList Column(ProductionStore& s, const QString& sql)
{
    QStringList out;
    QSqlQuery q(s.database());
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    while (q.next())
        out << q.value(0).toString();
    return out;
}

// Opens no store itself, since the tests differ in the schema version they open and in what must
// happen before.
class Store : public ::testing::TestWithParam<Driver> {
protected:
    TestDatabase db{GetParam()};
    void SetUp() override { ASSERT_TRUE(db.ready()) << db.error().toStdString(); }
};

TEST_P(Store, EveryMigrationFromTheFirstKeepsWhatIsStored)
{
    {
        // Stops at version 1. The block ends this store and its query before the next store
        // migrates the same database.
        ProductionStore first(db.target());
        ASSERT_TRUE(first.open(1)) << first.error().toStdString();
        EXPECT_EQ(first.schemaVersion(), 1);
        QSqlQuery q(first.database());
        ASSERT_TRUE(q.exec("INSERT INTO units (serial) VALUES ('OLD-1')"));
    }
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open()) << store.error().toStdString();
    EXPECT_EQ(store.schemaVersion(), kSchemaVersion);
    // Each migration leaves its own row, so a database started at version 1 still lists every step
    // up to 4.
    EXPECT_EQ(Column(store, "SELECT version FROM schema_version ORDER BY version"), (QStringList{"1", "2", "3", "4"}));
    EXPECT_EQ(Column(store, "SELECT serial FROM units"), QStringList{"OLD-1"});
    // Each driver keeps its index names in a catalogue of its own. PostgreSQL's also lists system
    // indexes, so the test looks for names and does not compare whole lists.
    const QString indexes = store.postgres() ? "SELECT indexname FROM pg_indexes"
                                             : "SELECT name FROM sqlite_master WHERE type = 'index'";
    const QStringList names = Column(store, indexes);
    for (const char* index : {"runs_unit", "runs_finished", "runs_bench", "runs_operator", "verification_failures"})
        EXPECT_TRUE(names.contains(index)) << index;
    // Opening again changes nothing.
    ProductionStore again(db.target());
    // A fifth row would mean that a migration had been applied again.
    ASSERT_TRUE(again.open());
    EXPECT_EQ(Count(again, "schema_version"), 4);
}

// A database of the schema before positions, with a run in it as that schema stored it.
TEST_P(Store, ADatabaseOfTheSchemaBeforePositionsKeepsItsRunsAsUnitsAlone)
{
    {
        // Version 3 is the last one whose runs table has no position column.
        ProductionStore old(db.target());
        ASSERT_TRUE(old.open(3)) << old.error().toStdString();
        QSqlQuery q(old.database());
        ASSERT_TRUE(q.exec("INSERT INTO units (serial) VALUES ('OLD-7')"));
        // Written in plain SQL, because the row must look as the old schema had it. Selecting from
        // units fetches the unit's id, and as there is one unit, one run is added.
        ASSERT_TRUE(q.exec("INSERT INTO runs (uid, unit_id, bench, operator_name, equipment, plan_name, plan_hash,"
                           " tool_version, line_setting, station, started, finished, verdict, stop_reason,"
                           " record_schema, json_file, pdf_file, certificate)"
                           " SELECT 'old-run', id, 'bench-3', 'Li', '', 'default', 'h', '1.0', '9600 8N1', 1,"
                           " '2026-05-01T08:00:00', '2026-05-01T08:30:00', 'pass', '', 2, '/r/old.json',"
                           " '/r/old.pdf', 'L1-000007' FROM units"))
            << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec("INSERT INTO steps (run_id, seq, step, title, status, failure, lines)"
                           " SELECT id, 0, 'connect', 'c', 'ok', '', '[]' FROM runs"));
    }
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open()) << store.error().toStdString();
    EXPECT_EQ(store.schemaVersion(), 4);
    // Without COALESCE the NULL position would make the whole joined text NULL.
    EXPECT_EQ(Column(store, "SELECT uid || ' ' || certificate || ' ' || COALESCE(CAST(position AS TEXT), 'null')"
                            " FROM runs"),
              QStringList{"old-run L1-000007 null"});
    EXPECT_EQ(Count(store, "steps"), 1);
    const QList<RunRow> rows = FindRuns(store, {}, std::nullopt, 10);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].serial, "OLD-7");
    // The listing shows a NULL position as 0, while the record read back has no such key at all.
    EXPECT_EQ(rows[0].position, 0);
    const std::optional<QJsonObject> back = store.loadRecord("old-run");
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->contains("position"));
    // The migrated database takes a positioned run beside it.
    station::Record r = FullRun("NEW-2");
    r.unit.position = 2;
    ASSERT_EQ(store.store(Submission(station::RecordJson(r))), StoreResult::Stored) << store.error().toStdString();
    // The new run gets its position and the old one stays NULL: the migration fills in no value
    // for it.
    EXPECT_EQ(Column(store, "SELECT COALESCE(CAST(position AS TEXT), 'null') FROM runs ORDER BY id"),
              (QStringList{"null", "2"}));
}

TEST_P(Store, RunsReadBackEqualToTheirRecord)
{
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open()) << store.error().toStdString();
    int n = 0;
    // The two extremes of a record: one with everything in it, and one with nulls and missing
    // parts, which must come back as such.
    for (station::Record r : {FullRun(), StoppedRun()}) {
        // Counts from 1 and pads to six digits: L2-000001, then L2-000002.
        r.certificate = QStringLiteral("L2-%1").arg(++n, 6, 10, QLatin1Char('0'));
        const QJsonObject json = station::RecordJson(r);
        const RunSubmission run = Submission(json);
        ASSERT_EQ(store.store(run), StoreResult::Stored) << store.error().toStdString();
        const std::optional<QJsonObject> back = store.loadRecord(run.uid);
        ASSERT_TRUE(back);
        // Compares the whole object, so a field that the tables do not hold, or that comes back as
        // another type, fails here.
        EXPECT_EQ(*back, json) << QJsonDocument(*back).toJson().toStdString();
    }
    QSqlQuery q(store.database());
    ASSERT_TRUE(q.exec("SELECT bench, plan_hash, json_file, pdf_file FROM runs ORDER BY id") && q.next());
    EXPECT_EQ(q.value(0).toString(), "bench-1");
    // Submission passes the hash of the text "plan", but the row holds the hash of the plan inside
    // the record: the record's own takes precedence.
    EXPECT_EQ(q.value(1).toString(), PlanHash(station::DefaultPlanJson())) << "the record's own hash";
    EXPECT_EQ(q.value(2).toString(), "/records/a.json");
    EXPECT_EQ(q.value(3).toString(), "/records/a.pdf");
    // A certificate's own fields are columns and rows of their own, to be searched.
    EXPECT_EQ(Column(store, "SELECT certificate FROM runs ORDER BY id"),
              (QStringList{"L2-000001", "L2-000002"}));
    EXPECT_EQ(Column(store, "SELECT serial || ' ' || certificate || ' ' || due FROM reference_equipment ORDER BY seq"),
              (QStringList{"1207 C-2026-0311 2027-03-01", "88412 C-2026-0907 2027-01-15"}));
}

// A unit of a pass of several names its position in its row; one run alone has none.
TEST_P(Store, EachRunNamesItsPositionWrittenOrImported)
{
    // Takes the record by value, so the caller's stays as it was.
    auto positioned = [](station::Record r, int position) {
        r.unit.position = position;
        return r;
    };
    QTemporaryDir records;
    ASSERT_TRUE(station::WriteRecord(positioned(FullRun("IMP-2"), 2), records.path()).ok);
    ASSERT_TRUE(station::WriteRecord(StoppedRun("IMP-ALONE"), records.path()).ok);

    ProductionStore store(db.target());
    ASSERT_TRUE(store.open()) << store.error().toStdString();
    QList<QJsonObject> written;
    // One run with a position and one without for each way in, so that storing and importing can
    // be compared.
    for (const station::Record& r : {positioned(FullRun("WR-3"), 3), FullRun("WR-ALONE")}) {
        written << station::RecordJson(r);
        ASSERT_EQ(store.store(Submission(written.last())), StoreResult::Stored) << store.error().toStdString();
    }
    const ImportOutcome imported = ImportRecords(store, records.path(), "office");
    // Counts the two files only; the runs stored above are not part of the import's outcome.
    ASSERT_EQ(imported.added, 2) << imported.errors.join('\n').toStdString();

    // Sorted by serial number, because the order in which the import takes the files does not
    // matter here.
    EXPECT_EQ(Column(store, "SELECT u.serial || ' ' || COALESCE(CAST(r.position AS TEXT), 'null') FROM runs r"
                            " JOIN units u ON u.id = r.unit_id ORDER BY u.serial"),
              (QStringList{"IMP-2 2", "IMP-ALONE null", "WR-3 3", "WR-ALONE null"}));
    QMap<QString, int> listed;
    for (const RunRow& row : FindRuns(store, {}, std::nullopt, 10))
        listed.insert(row.serial, row.position);
    EXPECT_EQ(listed, (QMap<QString, int>{{"IMP-2", 2}, {"IMP-ALONE", 0}, {"WR-3", 3}, {"WR-ALONE", 0}}));
    // value(0) gives an empty row when there is no history, so the test fails on the comparison
    // and not on a bad index.
    EXPECT_EQ(UnitHistory(store, "WR-3").value(0).position, 3);
    // Read back as recorded: the position where the record had one, none where it had none.
    for (const QJsonObject& json : written)
        EXPECT_EQ(store.loadRecord(RunUid(json)), json) << QJsonDocument(json).toJson().toStdString();
}

TEST_P(Store, ARunIsStoredOnceAndWholeOrNotAtAll)
{
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open());
    const QJsonObject json = station::RecordJson(FullRun());
    ASSERT_EQ(store.store(Submission(json)), StoreResult::Stored);
    // The same record has the same uid, by which the store knows the run again.
    EXPECT_EQ(store.store(Submission(json)), StoreResult::AlreadyStored);
    EXPECT_EQ(Count(store, "runs"), 1);
    // Remembered so that the check after the broken run can tell rows left behind from those of
    // the first run.
    const qint64 rows = Count(store, "verification_rows");
    EXPECT_GT(rows, 0);

    // A run that breaks in its last table leaves nothing behind, not even its unit.
    QJsonObject broken = station::RecordJson(FullRun("KV-BROKEN"));
    QJsonArray analog = broken["analog_outputs"].toArray();
    // The record stays well formed, so the repeated channel is refused only once the unit and the
    // earlier tables have been written. That is what puts the rollback to the test.
    analog.append(analog.first()); // the same channel twice
    broken["analog_outputs"] = analog;
    EXPECT_EQ(store.store(Submission(broken)), StoreResult::Failed);
    EXPECT_FALSE(store.error().isEmpty());
    EXPECT_EQ(Count(store, "runs"), 1);
    EXPECT_EQ(Count(store, "verification_rows"), rows);
    // The unit is written in the same transaction as its run, so KV-BROKEN must be gone too.
    EXPECT_EQ(Column(store, "SELECT serial FROM units"), QStringList{"KV-0001"});
}

TEST_P(Store, HostileTextIsStoredAsTyped)
{
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open());
    // Would end the string and drop the table if it were pasted into a statement.
    const QString serial = "'; DROP TABLE runs; --";
    station::Record r = FullRun(serial);
    // Both kinds of quotation mark, a backslash and the LIKE wildcards: each has a meaning of its
    // own somewhere in SQL.
    r.unit.operatorName = "O'Brien \"x\" \\ %_";
    const QJsonObject json = station::RecordJson(r);
    ASSERT_EQ(store.store(Submission(json)), StoreResult::Stored) << store.error().toStdString();
    EXPECT_EQ(Count(store, "runs"), 1);
    EXPECT_EQ(Column(store, "SELECT serial FROM units"), QStringList{serial});
    // An empty optional equals no record, so this also fails when nothing is found.
    EXPECT_EQ(store.loadRecord(RunUid(json)), json);
}

TEST_P(Store, ANewerSchemaIsRefusedWithALine)
{
    {
        ProductionStore store(db.target());
        ASSERT_TRUE(store.open());
        QSqlQuery q(store.database());
        // Stands for a database that a later program has migrated; the tables themselves are still
        // those of version 4.
        ASSERT_TRUE(q.exec("INSERT INTO schema_version (version, applied) VALUES (9, 'later')"));
    }
    ProductionStore store(db.target());
    EXPECT_FALSE(store.open());
    EXPECT_TRUE(store.error().contains(QStringLiteral("结构版本 9 比本程序所知的 4 新"))) << store.error().toStdString();
    // A store whose opening was refused must not write either, even though the tables would take
    // the run.
    EXPECT_EQ(store.store(Submission(station::RecordJson(StoppedRun()))), StoreResult::Failed);
}

TEST_P(Store, ImportTakesEachRecordOnce)
{
    QTemporaryDir records;
    ASSERT_TRUE(station::WriteRecord(FullRun("A-1"), records.path()).ok);
    // Written to a subfolder, which the import has to search as well.
    ASSERT_TRUE(station::WriteRecord(StoppedRun("A-2"), records.filePath("older")).ok);
    QFile junk(records.filePath("notes.json"));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // Valid JSON that is no station record: it must be reported by name without stopping the
    // others.
    junk.write("{\"hello\": 1}");
    junk.close();

    ProductionStore store(db.target());
    ASSERT_TRUE(store.open());
    const ImportOutcome first = ImportRecords(store, records.path(), "office");
    EXPECT_EQ(first.added, 2) << first.errors.join('\n').toStdString();
    EXPECT_EQ(first.present, 0);
    ASSERT_EQ(first.errors.size(), 1);
    EXPECT_TRUE(first.errors[0].contains("notes.json"));
    // Importing the same folder again finds both runs by their identifiers and adds nothing.
    const ImportOutcome second = ImportRecords(store, records.path(), "office");
    EXPECT_EQ(second.added, 0);
    EXPECT_EQ(second.present, 2);
    EXPECT_EQ(Count(store, "runs"), 2);
    // The row names the record's files.
    const QStringList pdfs = Column(store, "SELECT pdf_file FROM runs ORDER BY id");
    for (const QString& pdf : pdfs)
        EXPECT_TRUE(pdf.endsWith(".pdf") && QFile::exists(pdf)) << pdf.toStdString();
}

TEST_P(Store, TheOutboxKeepsRunsUntilTheDatabaseTakesThemInOrderOnce)
{
    QTemporaryDir bench;
    // A database that cannot be opened: its file's place is taken by a folder.
    DatabaseTarget away;
    // The kind keeps its default, SQLite, so the path is what gets opened.
    away.path = bench.filePath("away");
    ASSERT_TRUE(QDir().mkpath(away.path));
    const QString outboxPath = bench.filePath("outbox.sqlite");
    QList<QJsonObject> runs;
    for (int i = 0; i < 3; ++i)
        runs << station::RecordJson(FullRun(QStringLiteral("Q-%1").arg(i)));
    {
        // Ends with this block, as a program would, so only the outbox file carries the runs on.
        RunDelivery delivery(away, outboxPath);
        for (int i = 0; i < 3; ++i) {
            // A run that cannot be stored is no error for the caller: it waits, and the count
            // grows 1, 2, 3.
            const RunDelivery::Status s = delivery.deliver(Submission(runs[i]));
            EXPECT_EQ(s.waiting, i + 1);
            EXPECT_TRUE(s.text.contains(QStringLiteral("%1 条记录在本机等待上传").arg(i + 1))) << s.text.toStdString();
        }
    }
    // The program ends and starts again; the database is back.
    RunDelivery delivery(db.target(), outboxPath);
    // Read from the file before anything is sent, which shows that the runs outlived the first
    // delivery.
    EXPECT_EQ(delivery.waiting(), 3);
    const RunDelivery::Status s = delivery.retry();
    EXPECT_EQ(s.waiting, 0);
    EXPECT_EQ(s.text, QStringLiteral("已存入生产数据库"));
    // A second retry finds the outbox empty and sends nothing.
    EXPECT_EQ(delivery.retry().waiting, 0);
    ProductionStore store(db.target());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(Column(store, "SELECT u.serial FROM runs r JOIN units u ON u.id = r.unit_id ORDER BY r.id"),
              (QStringList{"Q-0", "Q-1", "Q-2"}));
    // A run handed over again is not stored twice.
    EXPECT_EQ(delivery.deliver(Submission(runs[1])).waiting, 0);
    EXPECT_EQ(Count(store, "runs"), 3);
}

INSTANTIATE_TEST_SUITE_P(Drivers, Store, ::testing::Values(Driver::Sqlite, Driver::Postgres), DriverName);

// The factory's roles as the README sets them up: the owner creates and migrates the schema,
// a bench only adds runs, the office only reads.
TEST(PostgresRoles, TheBenchOnlyAddsRunsAndTheOfficeOnlyReads)
{
    TestDatabase db(Driver::Postgres);
    ASSERT_TRUE(db.ready()) << db.error().toStdString();
    // Roles belong to the whole server and not to one database, so their names are built from the
    // database's unique name.
    const QString n = db.name();
    const QString owner = n + "_owner", bench = n + "_bench", office = n + "_office";
    QString why;
    for (const QString& sql : {"CREATE ROLE " + owner + " LOGIN", "CREATE ROLE " + bench + " LOGIN",
                               "CREATE ROLE " + office + " LOGIN", "ALTER DATABASE " + n + " OWNER TO " + owner})
        ASSERT_TRUE(PostgresAdmin(db.socket(), sql, &why)) << why.toStdString();
    // Removes the roles even after a failed assertion. The database goes first, since PostgreSQL
    // does not drop a role that still owns something or holds privileges. The destructor of `db`
    // then finds nothing left to drop, which IF EXISTS allows.
    struct Drop {
        QString socket, db;
        QStringList roles;
        ~Drop()
        {
            PostgresAdmin(socket, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db));
            for (const QString& r : roles)
                PostgresAdmin(socket, "DROP ROLE IF EXISTS " + r);
        }
    } drop{db.socket(), n, {owner, bench, office}};
    // Default privileges apply to tables made later by the role that sets them. So these run as
    // the owner, in this database, and before the owner's store creates the tables.
    for (const QString& sql :
         {QStringLiteral("REVOKE ALL ON SCHEMA public FROM PUBLIC"), "GRANT USAGE ON SCHEMA public TO " + bench + ", " + office,
          "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT, INSERT ON TABLES TO " + bench,
          "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO " + office})
        ASSERT_TRUE(PostgresExec(db.socket(), sql, &why, n, owner)) << sql.toStdString() << why.toStdString();
    {
        // Creates the tables as the owner; the bench and the office then find the schema complete.
        ProductionStore schema(db.as(owner));
        ASSERT_TRUE(schema.open()) << schema.error().toStdString();
    }
    const QJsonObject json = station::RecordJson(FullRun());
    ProductionStore atBench(db.as(bench));
    // Opening must work without the right to create tables, as the schema is already at its
    // current version.
    ASSERT_TRUE(atBench.open()) << atBench.error().toStdString();
    EXPECT_EQ(atBench.store(Submission(json)), StoreResult::Stored) << atBench.error().toStdString();
    EXPECT_EQ(atBench.store(Submission(json)), StoreResult::AlreadyStored);
    QSqlQuery q(atBench.database());
    // The bench was granted SELECT and INSERT, so it can neither remove runs nor add tables.
    EXPECT_FALSE(q.exec("DELETE FROM runs"));
    EXPECT_FALSE(q.exec("CREATE TABLE mine (x INTEGER)"));

    ProductionStore atOffice(db.as(office));
    ASSERT_TRUE(atOffice.open()) << atOffice.error().toStdString();
    EXPECT_EQ(atOffice.loadRecord(RunUid(json)), json);
    // Another run than the stored one, so the refusal comes from the missing right to insert and
    // not from a duplicate.
    EXPECT_EQ(atOffice.store(Submission(station::RecordJson(StoppedRun()))), StoreResult::Failed);
}

TEST(DatabaseTarget, AddressesServicesAndFilesAreReadAndSecretsRefused)
{
    // A refused address must give a message containing `why`, so that it is refused for the
    // expected reason.
    struct Case {
        const char* text;
        const char* options; // nullptr: refused
        const char* why = "";
    };
    // The options follow a fixed order: host, port, database, user, then the parameters of the
    // query. connect_timeout=3 is added unless the address sets its own, as the one with 10 does.
    // In the case with %20 the decoded value holds a space, which would let it carry a second
    // setting.
    const Case cases[] = {
        {"postgresql://db.factory/kv3370?sslmode=verify-full",
         "host=db.factory;dbname=kv3370;sslmode=verify-full;connect_timeout=3"},
        {"postgres://bench@db:5433/prod", "host=db;port=5433;dbname=prod;user=bench;connect_timeout=3"},
        {"postgresql:///prod?host=/run/postgresql&connect_timeout=10",
         "dbname=prod;host=/run/postgresql;connect_timeout=10"},
        {"factory", "service=factory;connect_timeout=3"},
        {"service=line-2", "service=line-2;connect_timeout=3"},
        {"postgresql://bench:secret@db/prod", nullptr, "password"},
        {"postgresql://db/prod?password=secret", nullptr, "password"},
        {"postgresql://db/prod?sslmode=disable%20host=evil", nullptr, "characters"},
        {"postgresql://db/prod?options=-c", nullptr, "unknown"},
        {"two words", nullptr, "neither"},
    };
    for (const Case& c : cases) {
        QString error;
        const std::optional<DatabaseTarget> t = ParseDatabaseTarget(c.text, error);
        if (c.options) {
            // Ends the test here, as the next lines read through the optional.
            ASSERT_TRUE(t) << c.text << ": " << error.toStdString();
            EXPECT_EQ(t->kind, DatabaseTarget::Kind::Postgres);
            EXPECT_EQ(t->options, c.options) << c.text;
        } else {
            EXPECT_FALSE(t) << c.text;
            EXPECT_TRUE(error.contains(c.why)) << c.text << ": " << error.toStdString();
        }
    }
    QString error;
    const std::optional<DatabaseTarget> file = ParseDatabaseTarget("sqlite:/tmp/x.sqlite", error);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, DatabaseTarget::Kind::Sqlite);
    EXPECT_EQ(file->path, "/tmp/x.sqlite");
}

TEST(RunUid, TheSameRecordHasTheSameIdentifierAndAnotherAnother)
{
    const QJsonObject a = station::RecordJson(FullRun());
    // Written to its file and read back, as the import meets it.
    const QJsonObject fromFile = QJsonDocument::fromJson(QJsonDocument(a).toJson()).object();
    // The identifier must not depend on how the JSON was laid out, or importing a record's file
    // would store its run a second time.
    EXPECT_EQ(RunUid(fromFile), RunUid(a));
    QJsonObject b = a;
    // The finishing time alone is enough to make it another run, as when a unit is tested again.
    b["finished"] = "2027-01-01T00:00:00.001";
    EXPECT_NE(RunUid(b), RunUid(a));
}

} // namespace
} // namespace kv::production::test
