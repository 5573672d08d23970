/*
 * Keeps finished runs in a local SQLite table until the production database has them, and drives
 * their delivery. A run is first written to the outbox, then the outbox is drained from its lowest
 * sequence number, and a row is deleted only after the store reports something other than failure.
 * A crash between those two steps therefore means a second sending, not a lost run. The outbox
 * opens itself on first use, and the store connection is kept between deliveries until one fails.
 */
#include "production/outbox.h"

#include <atomic>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kv::production {

namespace {

// Decode reads these same keys. Rows may wait in the file across a program update, so a renamed
// key would come back empty for runs already queued.
QByteArray Encode(const RunSubmission& run)
{
    return QJsonDocument(QJsonObject{{"uid", run.uid},
                                     {"record", run.record},
                                     {"json_file", run.jsonFile},
                                     {"pdf_file", run.pdfFile},
                                     {"bench", run.bench},
                                     {"plan_hash", run.planHash}})
        .toJson(QJsonDocument::Compact);
}

// A missing key gives an empty field, not an error. The values are positional and must follow the
// field order of RunSubmission.
RunSubmission Decode(const QByteArray& text)
{
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    return {o["uid"].toString(),       o["record"].toObject(), o["json_file"].toString(),
            o["pdf_file"].toString(),  o["bench"].toString(),  o["plan_hash"].toString()};
}

} // namespace

Outbox::Outbox(QString path) : path_(std::move(path))
{
    // Qt registers connections by name for the whole process, so the counter gives each Outbox a
    // name of its own.
    static std::atomic<int> next{0};
    connection_ = QStringLiteral("kv3370-outbox-%1").arg(next++);
}

Outbox::~Outbox()
{
    {
        // The inner block ends this handle's life before removeDatabase, which complains of a
        // connection still in use while a handle to it exists.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(connection_))
        QSqlDatabase::removeDatabase(connection_);
}

bool Outbox::open()
{
    if (!QSqlDatabase::contains(connection_)) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection_);
        QDir().mkpath(QFileInfo(path_).absolutePath());
        db.setDatabaseName(path_);
        // In milliseconds: a statement that finds the file locked by another station waits up to
        // 15 seconds before it fails. The option must be set before the connection is opened to
        // take effect.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (db.isOpen())
        return true;
    QSqlQuery q(db);
    if (!db.open() || !q.exec("PRAGMA journal_mode=WAL")
        || !q.exec("CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " uid TEXT NOT NULL UNIQUE, submission BLOB NOT NULL)")) {
        error_ = QStringLiteral("本机待上传记录 %1 无法打开：%2")
                     .arg(path_, db.isOpen() ? q.lastError().text() : db.lastError().text());
        db.close();
        return false;
    }
    return true;
}

bool Outbox::put(const RunSubmission& run)
{
    if (!open())
        return false;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // The same run handed over again waits once.
    q.prepare("INSERT INTO outbox (uid, submission) VALUES (?, ?) ON CONFLICT (uid) DO NOTHING");
    q.addBindValue(run.uid);
    q.addBindValue(Encode(run));
    if (!q.exec()) {
        error_ = QStringLiteral("本机待上传记录 %1：%2").arg(path_, q.lastError().text());
        return false;
    }
    return true;
}

int Outbox::count()
{
    if (!open())
        return 0;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    return q.exec("SELECT COUNT(*) FROM outbox") && q.next() ? q.value(0).toInt() : 0;
}

bool Outbox::drain(ProductionStore& store)
{
    if (!open())
        return false;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    for (;;) {
        if (!q.exec("SELECT seq, submission FROM outbox ORDER BY seq LIMIT 1")) {
            error_ = q.lastError().text();
            return false;
        }
        if (!q.next())
            return true;
        const qint64 seq = q.value(0).toLongLong();
        const RunSubmission run = Decode(q.value(1).toByteArray());
        // Ends the SELECT before the store is called, so that no read on the local file stays open
        // while the production database is at work.
        q.finish();
        // Stored by an earlier attempt whose removal here did not happen: the database
        // knows the run by its identifier and takes it only once.
        if (store.store(run) == StoreResult::Failed) {
            error_ = store.error();
            // The failed run stays at the head of the queue and later ones wait behind it, which
            // keeps the sending order.
            return false;
        }
        q.prepare("DELETE FROM outbox WHERE seq = ?");
        q.addBindValue(seq);
        if (!q.exec()) {
            error_ = q.lastError().text();
            return false;
        }
    }
}

RunDelivery::RunDelivery(std::optional<DatabaseTarget> target, QString outboxPath, QString why)
    : target_(std::move(target)), targetError_(std::move(why)), outbox_(std::move(outboxPath))
{
}

RunDelivery::~RunDelivery() = default;

RunDelivery::Status RunDelivery::status(bool sent, const QString& why)
{
    Status s;
    s.waiting = outbox_.count();
    if (sent && s.waiting == 0)
        s.text = QStringLiteral("已存入生产数据库");
    else
        s.text = QStringLiteral("生产数据库暂不可用，%1 条记录在本机等待上传（%2）").arg(s.waiting).arg(why);
    return s;
}

RunDelivery::Status RunDelivery::deliver(const RunSubmission& run)
{
    // The run is on disk before any sending is tried, so a production database that is down costs
    // nothing but time.
    if (!outbox_.put(run)) {
        // Without the outbox the run goes straight to the database, or stays in its files.
        QString why = targetError_;
        if (target_) {
            ProductionStore direct(*target_);
            if (direct.store(run) != StoreResult::Failed)
                return status(true, {});
            why = direct.error();
        }
        Status s;
        s.text = QStringLiteral("记录未存入生产数据库：%1；%2").arg(outbox_.error(), why);
        return s;
    }
    return retry();
}

RunDelivery::Status RunDelivery::retry()
{
    if (!target_)
        return status(false, targetError_);
    // Made when first needed and reused while draining succeeds.
    if (!store_)
        store_ = std::make_unique<ProductionStore>(*target_);
    if (outbox_.drain(*store_))
        return status(true, {});
    // Copied before status() runs, because its count() may try to open the outbox again and
    // overwrite the error.
    const QString why = outbox_.error();
    // A connection that failed is made anew next time: the server may be back by then.
    store_.reset();
    return status(false, why);
}

} // namespace kv::production
