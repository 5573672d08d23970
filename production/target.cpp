/*
 * Turns the text that names a database into a checked target: a SQLite file path, or a
 * semicolon-separated list of libpq options. An explicit choice comes before the stored setting,
 * and with neither the target is a default file in the user's data directory. Each part of a
 * PostgreSQL address goes through one key and value check before it joins the list, and the first
 * refusal ends the parse with the reason in the error string.
 */
#include "production/target.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

namespace kv::production {

namespace {

// The libpq keywords a bench may choose; the secret ones (password) are not among them.
const QStringList& AllowedKeys()
{
    static const QStringList keys{"host", "hostaddr", "port", "dbname", "user", "service", "sslmode",
                                  "sslrootcert", "sslcert", "sslkey", "sslcrl", "connect_timeout",
                                  "application_name", "target_session_attrs", "gssencmode",
                                  "keepalives", "keepalives_idle"};
    return keys;
}

// Qt joins the options into libpq's conninfo unquoted: a blank, a quote or a separator
// in a value would add a keyword of its own.
bool SafeValue(const QString& v)
{
    static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9._/:@%+-]+$"));
    return ok.match(v).hasMatch();
}

// Appends key=value to the list, or leaves the list alone and sets the error. An empty value is
// refused too, since the pattern wants at least one character.
bool AddOption(QStringList& out, const QString& key, const QString& value, QString& error)
{
    // Tested ahead of the general list, which lacks both keys, so the user learns where a password
    // belongs instead of reading "unknown option".
    if (key == QLatin1String("password") || key == QLatin1String("passfile")) {
        error = QStringLiteral("the database password does not go on the command line or in the settings: "
                               "put it in ~/.pgpass (mode 0600) or a libpq service file");
        return false;
    }
    if (!AllowedKeys().contains(key)) {
        error = QStringLiteral("unknown database option '%1'").arg(key);
        return false;
    }
    if (!SafeValue(value)) {
        error = QStringLiteral("database option %1 has a value with characters it may not hold").arg(key);
        return false;
    }
    out << key + '=' + value;
    return true;
}

} // namespace

QString DatabaseTarget::describe() const
{
    return kind == Kind::Sqlite ? path : QString(options).replace(';', ' ');
}

QString DefaultDatabasePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kv3370/production.sqlite"));
}

QString DefaultOutboxPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("kv3370/outbox.sqlite"));
}

// On failure the result is empty and the error holds the reason; on success the error is not
// touched.
std::optional<DatabaseTarget> ParseDatabaseTarget(const QString& text, QString& error)
{
    DatabaseTarget t;
    if (text.startsWith(QLatin1String("sqlite:"))) {
        t.path = text.mid(7);
        if (t.path.isEmpty()) {
            error = QStringLiteral("sqlite: wants a file name");
            return std::nullopt;
        }
        return t;
    }
    t.kind = DatabaseTarget::Kind::Postgres;
    QStringList options;
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid()) {
            error = QStringLiteral("'%1' is not a database address").arg(text);
            return std::nullopt;
        }
        // Called only for its error message: the password key is refused whatever the value, so
        // the real password is not passed along.
        if (!url.password().isEmpty())
            return AddOption(options, "password", {}, error), std::nullopt;
        if (!url.host().isEmpty() && !AddOption(options, "host", url.host(), error))
            return std::nullopt;
        if (url.port() != -1 && !AddOption(options, "port", QString::number(url.port()), error))
            return std::nullopt;
        // The path keeps its leading slash, so "/runs" gives "runs"; an empty path or a lone "/"
        // adds no dbname.
        const QString db = url.path().mid(1);
        if (!db.isEmpty() && !AddOption(options, "dbname", db, error))
            return std::nullopt;
        if (!url.userName().isEmpty() && !AddOption(options, "user", url.userName(), error))
            return std::nullopt;
        // Values are decoded before the check, so an escaped separator such as %3B is seen as ';'
        // and refused.
        for (const auto& [k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
            if (!AddOption(options, k, v, error))
                return std::nullopt;
    } else {
        static const QRegularExpression service(QStringLiteral("^(service=)?([A-Za-z0-9_.-]+)$"));
        const QRegularExpressionMatch m = service.match(text);
        if (!m.hasMatch()) {
            error = QStringLiteral("'%1' is neither a postgresql:// address, a libpq service name nor "
                                   "sqlite:FILE").arg(text);
            return std::nullopt;
        }
        // "service=line1" and plain "line1" both end up as service=line1.
        options << QStringLiteral("service=") + m.captured(2);
    }
    // A server that cannot be reached must not hold up the bench for long.
    if (!text.contains(QLatin1String("connect_timeout")))
        options << QStringLiteral("connect_timeout=3");
    t.options = options.join(';');
    return t;
}

std::optional<DatabaseTarget> ChosenTarget(const QString& chosen, QString& error)
{
    QString text = chosen;
    if (text.isEmpty())
        text = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("database/url").toString();
    // Having no setting is not an error; a setting that does not parse is, and it does not fall
    // back to the default file.
    if (text.isEmpty()) {
        DatabaseTarget t;
        t.path = DefaultDatabasePath();
        return t;
    }
    return ParseDatabaseTarget(text, error);
}

QString BenchName()
{
    const QString set = QSettings(QStringLiteral("kv3370"), QStringLiteral("station")).value("database/bench").toString();
    // An empty setting counts as unset, and the machine's host name stands in.
    return set.isEmpty() ? QSysInfo::machineHostName() : set;
}

} // namespace kv::production
