#pragma once

#include <optional>

#include <QHash>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include "production/target.h"

namespace kv::production {

// One finished run as the bench hands it over: its JSON record, the files beside it, and
// what the record itself does not say.
struct RunSubmission {
    QString uid; // made on the bench from the record, so a run sent twice is stored once
    QJsonObject record;
    QString jsonFile;
    QString pdfFile;
    QString bench;
    QString planHash;
};

// The run's identifier: a name-based UUID over the record's compact JSON, the same on every
// machine for the same record (the station's run and its file imported later are one run).
QString RunUid(const QJsonObject& record);
// SHA-256 of a plan's text, hex.
QString PlanHash(const QByteArray& planText);

constexpr int kSchemaVersion = 4;

enum class StoreResult { Stored, AlreadyStored, Failed };

// The production database through Qt SQL, the same schema on SQLite and PostgreSQL. Each
// object has a connection of its own, used on the thread that made it.
class ProductionStore {
public:
    explicit ProductionStore(DatabaseTarget target);
    ~ProductionStore();
    ProductionStore(const ProductionStore&) = delete;
    ProductionStore& operator=(const ProductionStore&) = delete;

    // Connects and brings the schema up to `upTo` (the newest by default), each migration in
    // a transaction of its own. A schema newer than this program knows is refused.
    bool open(int upTo = kSchemaVersion);
    bool isOpen() const { return ready_; }
    QString error() const { return error_; }
    const DatabaseTarget& target() const { return target_; }
    QSqlDatabase database() const;
    bool postgres() const { return target_.kind == DatabaseTarget::Kind::Postgres; }
    int schemaVersion();

    // The whole run in one transaction, or nothing of it.
    StoreResult store(const RunSubmission& run);
    // The record as stored, rebuilt from the tables; empty when there is no such run.
    std::optional<QJsonObject> loadRecord(const QString& uid);

private:
    bool migrate(int upTo);
    // Each statement is prepared once on the connection and run again with new values.
    QSqlQuery* prepared(const QString& sql, QString& error);
    bool begin();
    bool fail(const QString& what);

    DatabaseTarget target_;
    QString connection_;
    QString error_;
    bool ready_ = false; // connected, and the schema is one this program knows
    QHash<QString, QSqlQuery> prepared_;
};

} // namespace kv::production
