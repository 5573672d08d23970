/*
 * Keeps calibration runs in an SQL database, SQLite or PostgreSQL, and turns them back into JSON
 * records. open() connects and brings the schema up to the wanted version; store() then takes a
 * record apart into tables within one transaction, and loadRecord() puts the pieces together
 * again. Both open the database themselves if it is not open yet. Each store has a Qt connection
 * of its own, found by name, and the prepared statements belong to that connection, so they are
 * dropped before it is reopened or removed. A run is known by its uid, which makes a second
 * hand-over of the same run detectable.
 */
#include "production/store.h"

#include <atomic>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace kv::production {

namespace {

// The migrations in order; each entry brings the schema from its index to the next version.
// %ID% and %REAL% are spelled for each driver, everything else is the same SQL on both.
const QList<QStringList>& Migrations()
{
    // Change the schema by appending an entry, not by editing one: migrate() runs only the entries
    // from the recorded version on, so a database at version 2 runs entries 2 and 3, ends at 4,
    // and would miss a change to entry 0 or 1. Columns added later allow NULL, because rows stored
    // before them have no value, and loadRecord() has to cope with that.
    static const QList<QStringList> m{
        {
            "CREATE TABLE units (id %ID%, serial TEXT NOT NULL UNIQUE)",
            "CREATE TABLE runs (id %ID%, uid TEXT NOT NULL UNIQUE,"
            " unit_id INTEGER NOT NULL REFERENCES units(id), bench TEXT NOT NULL,"
            " operator_name TEXT NOT NULL, accuracy_class %REAL%, rated_voltage %REAL%,"
            " rated_current %REAL%, equipment TEXT NOT NULL, ambient %REAL%, plan_name TEXT NOT NULL,"
            " plan_hash TEXT NOT NULL, tool_version TEXT NOT NULL, line_setting TEXT NOT NULL,"
            " station INTEGER NOT NULL, started TEXT NOT NULL, finished TEXT NOT NULL,"
            " verdict TEXT NOT NULL, as_found_pass INTEGER, as_left_pass INTEGER, stopped_step TEXT,"
            " stop_reason TEXT NOT NULL, record_schema INTEGER NOT NULL, json_file TEXT NOT NULL,"
            " pdf_file TEXT NOT NULL)",
            "CREATE TABLE steps (run_id INTEGER NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL,"
            " step TEXT NOT NULL, title TEXT NOT NULL, status TEXT NOT NULL, failure TEXT NOT NULL,"
            " lines TEXT NOT NULL, PRIMARY KEY (run_id, seq))",
            "CREATE TABLE written_registers (run_id INTEGER NOT NULL REFERENCES runs(id),"
            " seq INTEGER NOT NULL, step_seq INTEGER NOT NULL, name TEXT NOT NULL, reg INTEGER NOT NULL,"
            " value INTEGER NOT NULL, PRIMARY KEY (run_id, seq))",
            "CREATE TABLE as_found_config (run_id INTEGER NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL,"
            " name TEXT NOT NULL, value INTEGER NOT NULL, PRIMARY KEY (run_id, seq))",
            "CREATE TABLE verification_points (run_id INTEGER NOT NULL REFERENCES runs(id),"
            " phase TEXT NOT NULL, seq INTEGER NOT NULL, name TEXT NOT NULL, source_voltage %REAL%,"
            " source_current %REAL%, power_factor %REAL%, pass INTEGER NOT NULL, failures INTEGER NOT NULL,"
            " PRIMARY KEY (run_id, phase, seq))",
            "CREATE TABLE verification_rows (run_id INTEGER NOT NULL REFERENCES runs(id),"
            " phase TEXT NOT NULL, point_seq INTEGER NOT NULL, seq INTEGER NOT NULL, quantity TEXT NOT NULL,"
            " unit TEXT NOT NULL, measured %REAL%, expected %REAL%, rated %REAL%, error_percent %REAL%,"
            " judged INTEGER NOT NULL, pass INTEGER NOT NULL, PRIMARY KEY (run_id, phase, point_seq, seq))",
            "CREATE TABLE analog_outputs (run_id INTEGER NOT NULL REFERENCES runs(id), channel INTEGER NOT NULL,"
            " code INTEGER NOT NULL, first_voltage %REAL%, corrected_code INTEGER NOT NULL,"
            " verified_voltage %REAL%, error_percent %REAL%, pass INTEGER NOT NULL,"
            " PRIMARY KEY (run_id, channel))",
            "CREATE TABLE left_with (run_id INTEGER NOT NULL REFERENCES runs(id), kind TEXT NOT NULL,"
            " item TEXT NOT NULL, value INTEGER NOT NULL, PRIMARY KEY (run_id, kind, item))",
        },
        {
            // Each step's own times, and what a unit's history, a period's yield and the
            // records window's pages look up.
            "ALTER TABLE steps ADD COLUMN started TEXT",
            "ALTER TABLE steps ADD COLUMN finished TEXT",
            "CREATE INDEX runs_unit ON runs (unit_id, started)",
            "CREATE INDEX runs_finished ON runs (finished, id)",
            "CREATE INDEX runs_bench ON runs (bench, finished)",
            "CREATE INDEX runs_operator ON runs (operator_name, finished)",
            // The rows that failed as left are few; a period's commonest failure reads only them.
            "CREATE INDEX verification_failures ON verification_rows (run_id, quantity)"
            " WHERE phase = 'as_left' AND judged = 1 AND pass = 0",
        },
        {
            // A certificate: its number, the plan as run, the reference equipment, the
            // decision rule and each judged quantity's limit and uncertainty.
            "ALTER TABLE runs ADD COLUMN certificate TEXT",
            "ALTER TABLE runs ADD COLUMN record_bench TEXT",
            "ALTER TABLE runs ADD COLUMN ambient_humidity %REAL%",
            "ALTER TABLE runs ADD COLUMN plan_factory INTEGER",
            "ALTER TABLE runs ADD COLUMN plan_text TEXT",
            "ALTER TABLE runs ADD COLUMN decision_rule TEXT",
            "CREATE INDEX runs_certificate ON runs (certificate)",
            "CREATE TABLE reference_equipment (run_id INTEGER NOT NULL REFERENCES runs(id), seq INTEGER NOT NULL,"
            " role TEXT NOT NULL, name TEXT NOT NULL, model TEXT NOT NULL, serial TEXT NOT NULL,"
            " certificate TEXT NOT NULL, due TEXT NOT NULL, accuracy_percent %REAL%, PRIMARY KEY (run_id, seq))",
            "ALTER TABLE verification_rows ADD COLUMN limit_percent %REAL%",
            "ALTER TABLE verification_rows ADD COLUMN uncertainty_percent %REAL%",
            "ALTER TABLE verification_rows ADD COLUMN guard_band INTEGER",
            "ALTER TABLE analog_outputs ADD COLUMN uncertainty_percent %REAL%",
            "ALTER TABLE analog_outputs ADD COLUMN guard_band INTEGER",
        },
        {
            // The unit's position on a bench that runs several in one pass; NULL for one alone.
            "ALTER TABLE runs ADD COLUMN position INTEGER",
        },
    };
    return m;
}

// Missing and null both become NULL, which keeps "not known" apart from 0 or an empty text when
// the record is read back.
QVariant Nullable(const QJsonValue& v)
{
    if (v.isNull() || v.isUndefined())
        return QVariant();
    return v.toVariant();
}

// Qt binds a null string as NULL; an empty text is a text.
QString Text(const QString& s)
{
    // The text columns this feeds are mostly NOT NULL, so a null string would make the insert fail
    // and lose the whole run.
    return s.isNull() ? QStringLiteral("") : s;
}

// toString() converts nothing: a missing key, a null or a number such as 12 all end up as an empty
// text.
QString Text(const QJsonValue& v)
{
    return Text(v.toString());
}

// Only a real JSON boolean becomes 1 or 0; a missing, null or otherwise typed value becomes NULL.
// A phase that gave no result is thus not stored as a failed one.
QVariant NullableBool(const QJsonValue& v)
{
    return v.isBool() ? QVariant(v.toBool() ? 1 : 0) : QVariant();
}

// A record names its position only in a pass of several units, from 1.
QVariant Position(const QJsonValue& v)
{
    return v.toInt() > 0 ? QVariant(v.toInt()) : QVariant();
}

// NULL comes back as an explicit JSON null, not a missing key, and other values keep the type the
// driver gave them.
QJsonValue Json(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue::fromVariant(v);
}

// The reverse of NullableBool: 1 gives true, 0 false and NULL null.
QJsonValue JsonBool(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toInt() != 0);
}

// Without the check a NULL would read as 0, which looks like a measured zero.
QJsonValue Number(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toDouble());
}

} // namespace

// A version 5 UUID is a hash of the namespace and the data, so the same record gives the same uid
// each time, and one changed field gives another. QJsonObject keeps its keys sorted, so the order
// in which they were inserted does not matter. Changing the namespace or the JSON format would
// give stored runs new uids, and handing them over again would store them twice.
QString RunUid(const QJsonObject& record)
{
    static const QUuid ns(QStringLiteral("{6f1c2a57-3370-4c55-9b1e-8d2f0a6e3370}"));
    return QUuid::createUuidV5(ns, QJsonDocument(record).toJson(QJsonDocument::Compact))
        .toString(QUuid::WithoutBraces);
}

// Hashes the exact bytes, so a changed line ending already gives another hash. The result is 64
// lower-case hex digits.
QString PlanHash(const QByteArray& planText)
{
    return QString::fromLatin1(QCryptographicHash::hash(planText, QCryptographicHash::Sha256).toHex());
}

// Opens nothing; it only picks the connection name. The atomic counter gives each store in the
// process its own name, even when stores are made in several threads: the first gets the suffix 0,
// the next 1. Qt ties a connection to the thread that adds it, so a store belongs to the thread
// that calls open().
ProductionStore::ProductionStore(DatabaseTarget target) : target_(std::move(target))
{
    static std::atomic<int> next{0};
    connection_ = QStringLiteral("kv3370-production-%1").arg(next++);
}

// The order matters: Qt wants no query or database handle left when a connection is removed. The
// cached statements go first, and the inner braces end the life of db before removeDatabase()
// runs.
ProductionStore::~ProductionStore()
{
    prepared_.clear();
    {
        // The false keeps the lookup from opening the database as a side effect.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(connection_))
        QSqlDatabase::removeDatabase(connection_);
}

// The handle is looked up at each call. One kept as a member would still refer to the connection
// when the destructor removes it.
QSqlDatabase ProductionStore::database() const
{
    return QSqlDatabase::database(connection_, false);
}

// Returns false so that a caller can report and leave in one statement.
bool ProductionStore::fail(const QString& what)
{
    error_ = what;
    return false;
}

// Can be called again after a failure: it forgets the old state and statements, and sets the
// connection up only if its name is not registered yet. ready_ turns true only when the migration
// has succeeded too, so a connected database with an unsuitable schema does not count as ready.
// upTo is the version at which the migration stops.
bool ProductionStore::open(int upTo)
{
    error_.clear();
    ready_ = false;
    prepared_.clear();
    if (!QSqlDatabase::contains(connection_)) {
        QSqlDatabase db = QSqlDatabase::addDatabase(postgres() ? "QPSQL" : "QSQLITE", connection_);
        if (!db.isValid())
            return fail(QStringLiteral("生产数据库的驱动 %1 未安装").arg(postgres() ? "QPSQL" : "QSQLITE"));
        if (postgres()) {
            db.setConnectOptions(target_.options);
        } else {
            // SQLite creates a missing file but not its directory.
            QDir().mkpath(QFileInfo(target_.path).absolutePath());
            db.setDatabaseName(target_.path);
            // Two stations on one PC wait for each other instead of failing.
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
        }
    }
    QSqlDatabase db = database();
    if (!db.isOpen() && !db.open())
        return fail(QStringLiteral("生产数据库 %1 无法打开：%2").arg(target_.describe(), db.lastError().text()));
    // Foreign keys are off by default in SQLite and are switched on for each connection, so this
    // runs at every open. It has to come before migrate(), because neither the journal mode nor
    // the foreign key setting can be changed inside a transaction. The write-ahead log lets
    // readers go on while a run is being stored; with NORMAL a power cut may lose the last commits
    // but does not damage the database.
    if (!postgres()) {
        QSqlQuery q(db);
        if (!q.exec("PRAGMA journal_mode=WAL") || !q.exec("PRAGMA foreign_keys=ON")
            || !q.exec("PRAGMA synchronous=NORMAL"))
            return fail(QStringLiteral("生产数据库 %1：%2").arg(target_.describe(), q.lastError().text()));
    }
    ready_ = migrate(upTo);
    return ready_;
}

// Keeps one prepared statement for each SQL text, so a run with hundreds of rows is not parsed
// hundreds of times. The pointer leads into prepared_, so use it before asking for another
// statement or clearing the cache. On failure the error text is set, null is returned and nothing
// is cached, so the next call tries again.
QSqlQuery* ProductionStore::prepared(const QString& sql, QString& error)
{
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
        QSqlQuery q(database());
        if (!q.prepare(sql)) {
            error = q.lastError().text();
            return nullptr;
        }
        it = prepared_.insert(sql, q);
    }
    return &*it;
}

// The transaction is started with SQL text and not through Qt's transaction(), so callers end it
// with a COMMIT or ROLLBACK of their own on every path.
bool ProductionStore::begin()
{
    QSqlQuery q(database());
    // SQLite takes the write lock at once, so two writers queue on the busy time-out
    // instead of one failing when it upgrades a read lock.
    if (!q.exec(postgres() ? "BEGIN" : "BEGIN IMMEDIATE"))
        return fail(QStringLiteral("生产数据库：%1").arg(q.lastError().text()));
    return true;
}

// The table gains one row per migration and the highest counts. MAX over an empty table gives a
// row holding NULL, which reads as 0, so a new database starts with entry 0.
int ProductionStore::schemaVersion()
{
    QSqlQuery q(database());
    if (!q.exec("SELECT MAX(version) FROM schema_version") || !q.next())
        return 0;
    return q.value(0).toInt();
}

// Each pass of the loop performs one migration in a transaction of its own, and both databases can
// roll back schema changes. A failure therefore leaves the database at the last version completed,
// and the next open continues from there. With upTo at 4 a new database takes five passes: four
// migrations and one that finds nothing left to do.
bool ProductionStore::migrate(int upTo)
{
    QSqlDatabase db = database();
    QSqlQuery q(db);
    auto rollback = [&](const QString& why) {
        QSqlQuery(db).exec("ROLLBACK");
        return fail(QStringLiteral("生产数据库 %1 的结构无法更新：%2").arg(target_.describe(), why));
    };
    for (int v = 0;; ++v) {
        // On SQLite this already holds the write lock. PostgreSQL needs the advisory lock below,
        // which is released when the transaction ends, so each pass takes it again.
        if (!begin())
            return false;
        // One bench migrates at a time; the others find it done.
        if (postgres() && !q.exec("SELECT pg_advisory_xact_lock(3370533705)"))
            return rollback(q.lastError().text());
        // Looked up first: a bench's role may read the schema but not create in it.
        if (!q.exec(postgres() ? "SELECT to_regclass('schema_version') IS NOT NULL"
                               : "SELECT COUNT(*) FROM sqlite_master WHERE name = 'schema_version'")
            || !q.next())
            return rollback(q.lastError().text());
        // A newly created table belongs to the same transaction as the first migration, so neither
        // remains without the other if that fails.
        if (!q.value(0).toBool()
            && !q.exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied TEXT NOT NULL)"))
            return rollback(q.lastError().text());
        // Read again in each pass, and only under the lock, because another bench may have
        // migrated since the last one.
        const int current = schemaVersion();
        // A newer program may have given the schema rules this one does not know, so it refuses to
        // go on rather than write into it.
        if (current > kSchemaVersion) {
            QSqlQuery(db).exec("ROLLBACK");
            return fail(QStringLiteral("生产数据库 %1 的结构版本 %2 比本程序所知的 %3 新：请使用更新的程序")
                            .arg(target_.describe())
                            .arg(current)
                            .arg(kSchemaVersion));
        }
        // The commit is needed even with nothing to change: it ends the transaction and releases
        // the lock.
        if (current >= upTo) {
            QSqlQuery(db).exec("COMMIT");
            return true;
        }
        // The version doubles as the index: at version 2, entry 2 leads to version 3, so the list
        // must hold at least upTo entries. Each text is copied because the replacements would
        // otherwise alter the shared list.
        for (QString sql : Migrations()[current]) {
            sql.replace("%ID%", postgres() ? "INTEGER GENERATED ALWAYS AS IDENTITY PRIMARY KEY" : "INTEGER PRIMARY KEY");
            sql.replace("%REAL%", postgres() ? "DOUBLE PRECISION" : "REAL");
            if (!q.exec(sql))
                return rollback(q.lastError().text());
        }
        // Recorded in the same transaction as the changes, so the version number and the tables
        // cannot disagree.
        q.prepare("INSERT INTO schema_version (version, applied) VALUES (?, ?)");
        q.addBindValue(current + 1);
        q.addBindValue(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        if (!q.exec() || !q.exec("COMMIT"))
            return rollback(q.lastError().text());
    }
}

// Writes one run into all its tables or into none. AlreadyStored means that the uid was there
// before; after Failed, error_ holds the reason and the caller can hand the same run over again.
StoreResult ProductionStore::store(const RunSubmission& run)
{
    error_.clear();
    if (!isOpen() && !open())
        return StoreResult::Failed;
    QSqlDatabase db = database();
    if (!begin())
        return StoreResult::Failed;
    bool ok = true;
    QString why;
    // The statement that ran last, from which the ids and the affected row count are read. It is
    // valid only until the next exec.
    QSqlQuery* last = nullptr;
    // The first failure sticks: later calls return at once and why keeps the original message. The
    // long series of inserts below can thus go unchecked, as long as ok is tested before a result
    // is read and before the commit.
    auto exec = [&](const QString& sql, const QVariantList& values) {
        if (!ok)
            return false;
        last = prepared(sql, why);
        if (!last)
            return ok = false;
        // A cached statement keeps the values of its last use, so each call must supply one for
        // every placeholder, in order.
        for (int i = 0; i < values.size(); ++i)
            last->bindValue(i, values[i]);
        ok = last->exec();
        if (!ok)
            why = last->lastError().text();
        return ok;
    };
    auto failed = [&] {
        error_ = QStringLiteral("生产数据库 %1：%2").arg(target_.describe(), why);
        QSqlQuery(db).exec("ROLLBACK");
        return StoreResult::Failed;
    };
    const QJsonObject& r = run.record;
    // Inserting if absent and then selecting gives the id for a new and a known unit alike. A
    // skipped insert would report no new id, so the insert alone is not enough.
    exec("INSERT INTO units (serial) VALUES (?) ON CONFLICT (serial) DO NOTHING", {Text(r["serial"])});
    exec("SELECT id FROM units WHERE serial = ?", {Text(r["serial"])});
    if (!ok || !last->next())
        return failed();
    const qint64 unit = last->value(0).toLongLong();
    // The statement stays in the cache, so its result is released here and not held open until its
    // next use.
    last->finish();
    const QJsonObject asFound = r["as_found"].toObject();
    const QJsonObject asLeft = r["as_left"].toObject();
    // The bench that hands the run over names it; a record that names its own keeps that too.
    const QString bench = run.bench.isEmpty() ? r["bench"].toString() : run.bench;
    // The other way round from the bench: the record's own hash wins, and the one handed over only
    // fills a gap.
    const QString planHash = r["plan_hash"].toString().isEmpty() ? run.planHash : r["plan_hash"].toString();
    // From schema 2 on, the certificate columns get a text even if it is empty. Earlier records
    // get NULL there, which tells "did not exist yet" from "was left blank".
    const bool certificate = r["schema"].toInt() >= 2;
    // Columns, placeholders and values are matched by position alone, so a new column has to be
    // added at the same place in all three. The bench column takes the name chosen above, while
    // record_bench keeps what the record itself says, and that is the one loadRecord() returns.
    exec("INSERT INTO runs (uid, unit_id, bench, operator_name, accuracy_class, rated_voltage, rated_current,"
         " equipment, ambient, plan_name, plan_hash, tool_version, line_setting, station, started, finished,"
         " verdict, as_found_pass, as_left_pass, stopped_step, stop_reason, record_schema, json_file, pdf_file,"
         " certificate, ambient_humidity, plan_factory, plan_text, decision_rule, record_bench, position)"
         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
         " ON CONFLICT (uid) DO NOTHING",
         {run.uid, unit, Text(bench), Text(r["operator"]), r["accuracy_class"].toDouble(),
          r["rated_voltage"].toDouble(), r["rated_current"].toDouble(), Text(r["equipment"]),
          Nullable(r["ambient_temperature"]), Text(r["plan"]), Text(planHash), Text(r["tool_version"]),
          Text(r["line_setting"]), r["station"].toInt(), Text(r["started"]), Text(r["finished"]),
          Text(r["verdict"]), NullableBool(asFound["pass"]), NullableBool(asLeft["pass"]),
          Nullable(r["stopped_step"]), Text(r["stop_reason"]), r["schema"].toInt(), Text(run.jsonFile),
          Text(run.pdfFile), certificate ? QVariant(Text(r["certificate"])) : QVariant(),
          Nullable(r["ambient_humidity"]), NullableBool(r["plan_factory"]),
          certificate ? QVariant(Text(r["plan_text"])) : QVariant(),
          certificate ? QVariant(QString::fromUtf8(QJsonDocument(r["decision_rule"].toObject()).toJson(QJsonDocument::Compact)))
                      : QVariant(),
          certificate ? QVariant(Text(r["bench"])) : QVariant(), Position(r["position"])});
    if (!ok)
        return failed();
    // No affected row means that the uid was already present. The run is left as first stored,
    // file names included, and its steps and points are not written again.
    if (last->numRowsAffected() == 0) {
        QSqlQuery(db).exec("ROLLBACK");
        return StoreResult::AlreadyStored;
    }
    // Selected by uid and not taken from the driver's last insert id, which works the same on both
    // databases.
    exec("SELECT id FROM runs WHERE uid = ?", {run.uid});
    if (!ok || !last->next())
        return failed();
    const qint64 id = last->value(0).toLongLong();
    last->finish();

    const QJsonArray steps = r["steps"].toArray();
    // Counts across all steps, because the key of written_registers is run and seq without the
    // step. If the first step wrote 2 registers and the second 3, they get 0, 1 and 2, 3, 4, with
    // step_seq 0 and 1.
    int written = 0;
    for (int i = 0; i < steps.size(); ++i) {
        const QJsonObject s = steps[i].toObject();
        // The step's lines stay together as a JSON array in one text column, since nothing here
        // queries them singly. A step without times stores NULL.
        exec("INSERT INTO steps (run_id, seq, step, title, status, failure, lines, started, finished)"
             " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, i, Text(s["step"]), Text(s["title"]), Text(s["status"]), Text(s["failure"]),
              QString::fromUtf8(QJsonDocument(s["lines"].toArray()).toJson(QJsonDocument::Compact)),
              Nullable(s["started"]), Nullable(s["finished"])});
        for (const QJsonValue& w : s["written"].toArray())
            exec("INSERT INTO written_registers (run_id, seq, step_seq, name, reg, value) VALUES (?, ?, ?, ?, ?, ?)",
                 {id, written++, i, Text(w["name"]), w["register"].toInt(), w["value"].toInt()});
    }
    // A record without this list gives an empty array and so no rows; no check of the schema is
    // needed.
    const QJsonArray equipment = r["reference_equipment"].toArray();
    for (int i = 0; i < equipment.size(); ++i) {
        const QJsonObject e = equipment[i].toObject();
        exec("INSERT INTO reference_equipment (run_id, seq, role, name, model, serial, certificate, due,"
             " accuracy_percent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, i, Text(e["role"]), Text(e["name"]), Text(e["model"]), Text(e["serial"]), Text(e["certificate"]),
              Text(e["due"]), e["accuracy_percent"].toDouble()});
    }
    // The position in the array becomes seq, so that loadRecord() can restore the order.
    const QJsonArray config = asFound["configuration"].toArray();
    for (int i = 0; i < config.size(); ++i)
        exec("INSERT INTO as_found_config (run_id, seq, name, value) VALUES (?, ?, ?, ?)",
             {id, i, Text(config[i]["name"]), config[i]["value"].toInt()});
    // Both phases share the same two tables and are told apart by the phase text, which is part of
    // their keys.
    for (const auto& [phase, points] : {std::pair{QStringLiteral("as_found"), asFound["points"].toArray()},
                                        std::pair{QStringLiteral("as_left"), asLeft["points"].toArray()}}) {
        for (int p = 0; p < points.size(); ++p) {
            const QJsonObject point = points[p].toObject();
            const QJsonObject source = point["source"].toObject();
            // p is the only link between a point and its rows: they are stored with the same phase
            // and p, and loadRecord() joins them again by these.
            exec("INSERT INTO verification_points (run_id, phase, seq, name, source_voltage, source_current,"
                 " power_factor, pass, failures) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {id, phase, p, Text(point["name"]), source["voltage"].toDouble(), source["current"].toDouble(),
                  source["power_factor"].toDouble(), point["pass"].toBool() ? 1 : 0, point["failures"].toInt()});
            const QJsonArray rows = point["quantities"].toArray();
            for (int i = 0; i < rows.size(); ++i) {
                const QJsonObject row = rows[i].toObject();
                // Expected value, error, limit and uncertainty may be missing and then stay NULL,
                // while measured and rated become 0 if absent.
                exec("INSERT INTO verification_rows (run_id, phase, point_seq, seq, quantity, unit, measured,"
                     " expected, rated, error_percent, judged, pass, limit_percent, uncertainty_percent, guard_band)"
                     " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {id, phase, p, i, Text(row["quantity"]), Text(row["unit"]), row["measured"].toDouble(),
                      Nullable(row["expected"]), row["rated"].toDouble(), Nullable(row["error_percent"]),
                      row["judged"].toBool() ? 1 : 0, row["pass"].toBool() ? 1 : 0, Nullable(row["limit_percent"]),
                      Nullable(row["uncertainty_percent"]), NullableBool(row["guard_band"])});
            }
        }
    }
    // The channel is part of the primary key, so naming the same channel twice makes the insert
    // fail, and with it the whole run.
    for (const QJsonValue& a : r["analog_outputs"].toArray())
        exec("INSERT INTO analog_outputs (run_id, channel, code, first_voltage, corrected_code, verified_voltage,"
             " error_percent, pass, uncertainty_percent, guard_band) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {id, a["channel"].toInt(), a["code"].toInt(), a["first_voltage"].toDouble(), a["corrected_code"].toInt(),
              Nullable(a["verified_voltage"]), a["error_percent"].toDouble(), a["pass"].toBool() ? 1 : 0,
              Nullable(a["uncertainty_percent"]), NullableBool(a["guard_band"])});
    const QJsonObject left = r["left_with"].toObject();
    // Flattens two levels into one row per value: {"gains": {"a": 5}} becomes the row gains, a, 5.
    // A group without items leaves no row. toInt() takes whole numbers only and turns anything
    // else into 0.
    for (auto kind = left.begin(); kind != left.end(); ++kind) {
        const QJsonObject items = kind.value().toObject();
        for (auto it = items.begin(); it != items.end(); ++it)
            exec("INSERT INTO left_with (run_id, kind, item, value) VALUES (?, ?, ?, ?)",
                 {id, Text(kind.key()), Text(it.key()), it.value().toInt()});
    }
    // Reached after the last insert whether or not all went well. The commit itself can still
    // fail, and then the run counts as not stored.
    QSqlQuery commit(db);
    if (ok && !commit.exec("COMMIT")) {
        ok = false;
        why = commit.lastError().text();
    }
    if (!ok)
        return failed();
    return StoreResult::Stored;
}

// Finds the run by uid, then reads each child table by the numeric id and nests the rows under the
// keys that store() took them from. Gives nothing when the database cannot be opened or the uid is
// unknown.
std::optional<QJsonObject> ProductionStore::loadRecord(const QString& uid)
{
    if (!isOpen() && !open())
        return std::nullopt;
    QSqlQuery q(database());
    // The values below are fetched by their position in this list, from 0 for the id to 27 for the
    // position, so new columns belong at the end.
    q.prepare("SELECT r.id, u.serial, r.operator_name, r.accuracy_class, r.rated_voltage, r.rated_current,"
              " r.equipment, r.ambient, r.plan_name, r.tool_version, r.started, r.finished, r.line_setting,"
              " r.station, r.verdict, r.as_found_pass, r.as_left_pass, r.stopped_step, r.stop_reason,"
              " r.record_schema, r.certificate, r.record_bench, r.ambient_humidity, r.plan_hash, r.plan_factory,"
              " r.plan_text, r.decision_rule, r.position FROM runs r JOIN units u ON u.id = r.unit_id WHERE r.uid = ?");
    q.addBindValue(uid);
    if (!q.exec() || !q.next())
        return std::nullopt;
    const qint64 id = q.value(0).toLongLong();
    QJsonObject r{{"serial", q.value(1).toString()},
                  {"operator", q.value(2).toString()},
                  {"accuracy_class", q.value(3).toDouble()},
                  {"rated_voltage", q.value(4).toDouble()},
                  {"rated_current", q.value(5).toDouble()},
                  {"equipment", q.value(6).toString()},
                  {"ambient_temperature", Number(q.value(7))},
                  {"plan", q.value(8).toString()},
                  {"tool_version", q.value(9).toString()},
                  {"started", q.value(10).toString()},
                  {"finished", q.value(11).toString()},
                  {"line_setting", q.value(12).toString()},
                  {"station", q.value(13).toInt()},
                  {"verdict", q.value(14).toString()},
                  {"stopped_step", Json(q.value(17))},
                  {"stop_reason", q.value(18).toString()},
                  {"schema", q.value(19).toInt()}};
    // The key is left out, not set to null, for a unit that ran alone.
    if (!q.value(27).isNull())
        r.insert("position", q.value(27).toInt());
    // Taken now, though used only near the end: q is prepared anew for the child tables, and this
    // row is gone after that.
    const QJsonValue asFoundPass = JsonBool(q.value(15));
    const QJsonValue asLeftPass = JsonBool(q.value(16));
    // What a certificate's record (schema 2 on) holds beyond the first records.
    const bool certificate = q.value(19).toInt() >= 2;
    if (certificate) {
        r.insert("certificate", q.value(20).toString());
        r.insert("bench", q.value(21).toString());
        r.insert("ambient_humidity", Number(q.value(22)));
        r.insert("plan_hash", q.value(23).toString());
        r.insert("plan_factory", JsonBool(q.value(24)));
        r.insert("plan_text", q.value(25).toString());
        r.insert("decision_rule", QJsonDocument::fromJson(q.value(26).toString().toUtf8()).object());
    }

    // All the child queries share q, so one result must be read to its end before the next select.
    auto select = [&](const QString& sql) {
        q.prepare(sql);
        q.addBindValue(id);
        q.exec();
    };
    // The registers are collected before the steps are built, because q cannot serve two results
    // at once. Each one lands in two places: under its step, and in a flat list that also names
    // the step.
    QList<QJsonArray> stepWritten;
    QJsonArray written;
    QStringList stepKeys;
    select("SELECT step FROM steps WHERE run_id = ? ORDER BY seq");
    while (q.next())
        stepKeys << q.value(0).toString();
    // store() numbers the steps from 0 without gaps, so a step's seq is also its index in both
    // lists.
    stepWritten.resize(stepKeys.size());
    select("SELECT step_seq, name, reg, value FROM written_registers WHERE run_id = ? ORDER BY seq");
    while (q.next()) {
        const int step = q.value(0).toInt();
        const QJsonObject w{{"name", q.value(1).toString()}, {"register", q.value(2).toInt()},
                            {"value", q.value(3).toInt()}};
        // A register whose step does not exist is missing under the steps but stays in the flat
        // list, with an empty step name.
        if (step >= 0 && step < stepWritten.size())
            stepWritten[step].append(w);
        QJsonObject withStep = w;
        withStep.insert("step", stepKeys.value(step));
        written.append(withStep);
    }
    QJsonArray steps;
    select("SELECT seq, step, title, status, failure, lines, started, finished FROM steps WHERE run_id = ? ORDER BY seq");
    while (q.next()) {
        QJsonObject s{{"step", q.value(1).toString()},
                      {"title", q.value(2).toString()},
                      {"status", q.value(3).toString()},
                      {"failure", q.value(4).toString()},
                      {"lines", QJsonDocument::fromJson(q.value(5).toString().toUtf8()).array()},
                      {"written", stepWritten.value(q.value(0).toInt())}};
        // Steps without recorded times have NULL here; the key is then left out, so readers do not
        // meet an empty time.
        if (!q.value(6).isNull())
            s.insert("started", q.value(6).toString());
        if (!q.value(7).isNull())
            s.insert("finished", q.value(7).toString());
        steps.append(s);
    }
    r.insert("steps", steps);
    r.insert("written", written);

    if (certificate) {
        QJsonArray equipment;
        select("SELECT role, name, model, serial, certificate, due, accuracy_percent FROM reference_equipment"
               " WHERE run_id = ? ORDER BY seq");
        while (q.next())
            equipment.append(QJsonObject{{"role", q.value(0).toString()},
                                         {"name", q.value(1).toString()},
                                         {"model", q.value(2).toString()},
                                         {"serial", q.value(3).toString()},
                                         {"certificate", q.value(4).toString()},
                                         {"due", q.value(5).toString()},
                                         {"accuracy_percent", q.value(6).toDouble()}});
        r.insert("reference_equipment", equipment);
    }

    QJsonArray config;
    select("SELECT name, value FROM as_found_config WHERE run_id = ? ORDER BY seq");
    while (q.next())
        config.append(QJsonObject{{"name", q.value(0).toString()}, {"value", q.value(1).toInt()}});

    // Filled before the points are read, for the same reason as the registers: the rows of point 3
    // as left wait under "as_left" at index 3.
    QMap<QString, QList<QJsonArray>> rows; // phase -> point -> rows
    select("SELECT phase, point_seq, quantity, unit, measured, expected, rated, error_percent, judged, pass,"
           " limit_percent, uncertainty_percent, guard_band FROM verification_rows WHERE run_id = ?"
           " ORDER BY phase, point_seq, seq");
    while (q.next()) {
        QList<QJsonArray>& points = rows[q.value(0).toString()];
        const int p = q.value(1).toInt();
        // The point number is used as the index, so the list grows to fit it. With rows for points
        // 0 and 2 only, it has three entries and the middle one is an empty array.
        if (points.size() <= p)
            points.resize(p + 1);
        QJsonObject row{{"quantity", q.value(2).toString()},
                        {"unit", q.value(3).toString()},
                        {"measured", q.value(4).toDouble()},
                        {"expected", Number(q.value(5))},
                        {"rated", q.value(6).toDouble()},
                        {"error_percent", Number(q.value(7))},
                        {"judged", q.value(8).toInt() != 0},
                        {"pass", q.value(9).toInt() != 0}};
        // Earlier records did not have these keys, so they are left out there. In a certificate a
        // missing limit or uncertainty comes back as null, a missing guard band as false.
        if (certificate) {
            row.insert("limit_percent", Number(q.value(10)));
            row.insert("uncertainty_percent", Number(q.value(11)));
            row.insert("guard_band", q.value(12).toInt() != 0);
        }
        points[p].append(row);
    }
    QMap<QString, QJsonArray> points;
    select("SELECT phase, seq, name, source_voltage, source_current, power_factor, pass, failures"
           " FROM verification_points WHERE run_id = ? ORDER BY phase, seq");
    // Sorted by phase and seq, so appending restores the original order. A point without rows gets
    // an empty quantities array through value(), which adds nothing to the map.
    while (q.next()) {
        const QString phase = q.value(0).toString();
        points[phase].append(QJsonObject{
            {"name", q.value(2).toString()},
            {"source", QJsonObject{{"voltage", q.value(3).toDouble()},
                                   {"current", q.value(4).toDouble()},
                                   {"power_factor", q.value(5).toDouble()}}},
            {"pass", q.value(6).toInt() != 0},
            {"failures", q.value(7).toInt()},
            {"quantities", rows.value(phase).value(q.value(1).toInt())}});
    }
    // A phase that was not run still appears, with an empty list of points and a null pass. Only
    // the phase as found has a configuration.
    r.insert("as_found", QJsonObject{{"configuration", config}, {"points", points.value("as_found")}, {"pass", asFoundPass}});
    r.insert("as_left", QJsonObject{{"points", points.value("as_left")}, {"pass", asLeftPass}});

    QJsonArray analog;
    select("SELECT channel, code, first_voltage, corrected_code, verified_voltage, error_percent, pass,"
           " uncertainty_percent, guard_band FROM analog_outputs WHERE run_id = ? ORDER BY channel");
    while (q.next()) {
        // The verified voltage may be NULL and stays null, so that it does not read as 0 V.
        QJsonObject a{{"channel", q.value(0).toInt()},
                      {"code", q.value(1).toInt()},
                      {"first_voltage", q.value(2).toDouble()},
                      {"corrected_code", q.value(3).toInt()},
                      {"verified_voltage", Number(q.value(4))},
                      {"error_percent", q.value(5).toDouble()},
                      {"pass", q.value(6).toInt() != 0}};
        if (certificate) {
            a.insert("uncertainty_percent", Number(q.value(7)));
            a.insert("guard_band", q.value(8).toInt() != 0);
        }
        analog.append(a);
    }
    r.insert("analog_outputs", analog);

    // The three groups are put in beforehand, because an empty group left no rows to bring it
    // back.
    QJsonObject left{{"gains", QJsonObject()}, {"phase_compensation", QJsonObject()}, {"analog_codes", QJsonObject()}};
    select("SELECT kind, item, value FROM left_with WHERE run_id = ?");
    while (q.next()) {
        // toObject() returns a copy, so the group has to be inserted again after the change, or
        // the new item would be lost.
        QJsonObject items = left[q.value(0).toString()].toObject();
        items.insert(q.value(1).toString(), q.value(2).toInt());
        left.insert(q.value(0).toString(), items);
    }
    r.insert("left_with", left);
    return r;
}

} // namespace kv::production
