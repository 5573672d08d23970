#pragma once

#include <optional>

#include <QString>

namespace kv::production {

// Where the production database is. Never holds a password: libpq takes it from its
// password file, its service file or the environment it reads.
struct DatabaseTarget {
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString path;    // SQLite: the file
    QString options; // PostgreSQL: libpq keywords, "key=value;key=value", each value checked
    QString describe() const; // for the operator: the file, or the options
};

// $XDG_DATA_HOME/kv3370/production.sqlite (or the platform's data folder)
QString DefaultDatabasePath();
// The outbox beside it: runs kept on this PC until the database takes them.
QString DefaultOutboxPath();

// `postgresql://[user@][host][:port]/dbname[?key=value&...]` (also postgres://), a libpq
// service name (`service=NAME` or a bare NAME), or `sqlite:PATH`. A password, an unknown
// keyword or a value that could smuggle in another keyword is refused with the reason.
std::optional<DatabaseTarget> ParseDatabaseTarget(const QString& text, QString& error);

// What the operator chose: `chosen` (--database) if given, else the station's setting
// database/url, else the default SQLite file.
std::optional<DatabaseTarget> ChosenTarget(const QString& chosen, QString& error);

// The name each run carries: the setting database/bench, else the host name.
QString BenchName();

} // namespace kv::production
