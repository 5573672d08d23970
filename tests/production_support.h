#pragma once

// A fresh production database for one test, on SQLite in a temporary folder or on the
// PostgreSQL server that the test run started (tests/pg_server.sh, a CTest fixture).

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include "production/store.h"
#include "production/target.h"

namespace kv::production::test {

// The folder of the server the fixture started, empty without one.
inline QString PostgresSocketDir(const QString& stateFile = QStringLiteral(KV3370_PG_STATE))
{
    QFile f(stateFile);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Runs tests/pg_server.sh with `command` on `stateFile`; true when it ended well.
inline bool PostgresServer(const QString& command, const QString& stateFile)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KV3370_PG_SERVER), {command, stateFile});
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Runs one statement on a database of the server as `user` (the maintenance database as
// the superuser by default).
inline bool PostgresExec(const QString& socketDir, const QString& sql, QString* error = nullptr,
                         const QString& database = "postgres", const QString& user = "kv3370")
{
    const QString name = QStringLiteral("kv3370-admin-") + QUuid::createUuid().toString(QUuid::Id128);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
        db.setConnectOptions(QStringLiteral("host=%1;user=%2;dbname=%3").arg(socketDir, user, database));
        ok = db.open();
        QSqlQuery q(db);
        ok = ok && q.exec(sql);
        if (!ok && error)
            *error = db.isOpen() ? q.lastError().text() : db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

inline bool PostgresAdmin(const QString& socketDir, const QString& sql, QString* error = nullptr)
{
    return PostgresExec(socketDir, sql, error);
}

enum class Driver { Sqlite, Postgres };

inline void PrintTo(Driver d, std::ostream* os)
{
    *os << (d == Driver::Sqlite ? "sqlite" : "postgres");
}

inline std::string DriverName(const ::testing::TestParamInfo<Driver>& info)
{
    return info.param == Driver::Sqlite ? "sqlite" : "postgres";
}

class TestDatabase {
public:
    explicit TestDatabase(Driver driver, const QString& socketDir = PostgresSocketDir()) : driver_(driver)
    {
        target_.path = dir_.filePath("production.sqlite");
        if (driver == Driver::Sqlite)
            return;
        socket_ = socketDir;
        static std::atomic<int> n{0};
        name_ = QStringLiteral("kvt_%1_%2").arg(QCoreApplication::applicationPid()).arg(n++);
        QString why;
        if (socket_.isEmpty() || !PostgresAdmin(socket_, "CREATE DATABASE " + name_, &why)) {
            error_ = "no PostgreSQL server to test against: " + why;
            return;
        }
        target_.kind = DatabaseTarget::Kind::Postgres;
        target_.options = QStringLiteral("host=%1;user=kv3370;dbname=%2;connect_timeout=3").arg(socket_, name_);
    }
    ~TestDatabase()
    {
        if (!name_.isEmpty() && error_.isEmpty())
            PostgresAdmin(socket_, QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_));
    }
    bool ready() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    const DatabaseTarget& target() const { return target_; }
    // The text --database takes for it.
    QString url() const
    {
        return driver_ == Driver::Sqlite ? "sqlite:" + target_.path
                                         : QStringLiteral("postgresql:///%1?host=%2&user=kv3370").arg(name_, socket_);
    }
    QString folder() const { return dir_.path(); }
    QString name() const { return name_; }
    QString socket() const { return socket_; }
    // The same database as another role.
    DatabaseTarget as(const QString& user) const
    {
        DatabaseTarget t = target_;
        t.options.replace("user=kv3370;", "user=" + user + ';');
        return t;
    }

private:
    Driver driver_;
    QTemporaryDir dir_;
    DatabaseTarget target_;
    QString socket_;
    QString name_;
    QString error_;
};

} // namespace kv::production::test
