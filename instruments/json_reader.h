#pragma once

#include <optional>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

namespace kv::instruments {

// The first mistake in a JSON file, with the path of the value it is about
// ("steps/3/source"), so that the parser can name its line.
struct JsonMistake {
    QString path;
    QString text;
};

// Reads a JSON file's fields one by one, keeping the first mistake.
class JsonReader {
public:
    std::optional<JsonMistake> error;

    bool fail(const QString& path, const QString& text)
    {
        if (!error)
            error = JsonMistake{path, text};
        return false;
    }
    static QString join(const QString& path, const QString& key)
    {
        return path.isEmpty() ? key : path + '/' + key;
    }
    bool keys(const QJsonObject& o, const QString& path, const QSet<QString>& allowed)
    {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!allowed.contains(it.key()))
                return fail(join(path, it.key()), QStringLiteral("未知的字段 \"%1\"").arg(it.key()));
        return true;
    }
    bool number(const QJsonObject& o, const QString& path, const QString& key, double lo, double hi,
                double& out, bool required = false)
    {
        if (!o.contains(key)) {
            if (required)
                return fail(path, QStringLiteral("缺少字段 \"%1\"").arg(key));
            return true;
        }
        const QJsonValue v = o.value(key);
        if (!v.isDouble())
            return fail(join(path, key), QStringLiteral("\"%1\" 须是数值").arg(key));
        const double d = v.toDouble();
        if (d < lo || d > hi)
            return fail(join(path, key),
                        QStringLiteral("\"%1\" 须在 %2 到 %3 之间").arg(key).arg(lo).arg(hi));
        out = d;
        return true;
    }
    bool text(const QJsonObject& o, const QString& path, const QString& key, QString& out)
    {
        if (!o.contains(key))
            return true;
        if (!o.value(key).isString())
            return fail(join(path, key), QStringLiteral("\"%1\" 须是文本").arg(key));
        out = o.value(key).toString();
        return true;
    }
};

// A JSON text parsed, or its syntax error as "第 N 行：JSON 格式错误（...）".
struct JsonText {
    QJsonDocument doc;
    int line = 0;
    QString error;
};
JsonText ParseJsonText(const QByteArray& json);
// A reader's mistake as "第 N 行：..." with the line of its value in json.
QString MistakeWithLine(const QByteArray& json, const JsonMistake& mistake, int& line);

} // namespace kv::instruments
