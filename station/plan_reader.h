#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include "station/bench.h"

namespace kv::station {

// Reads a plan's JSON field by field; the first mistake is kept with the path of the value
// it is about ("steps/3/source"), so that the parser can name its line.
struct Invalid {
    QString path;
    QString text;
};

class PlanReader {
public:
    std::optional<Invalid> error;

    bool fail(const QString& path, const QString& text)
    {
        if (!error)
            error = Invalid{path, text};
        return false;
    }
    bool keys(const QJsonObject& o, const QString& path, const QSet<QString>& allowed)
    {
        for (auto it = o.begin(); it != o.end(); ++it)
            if (!allowed.contains(it.key()))
                return fail(join(path, it.key()), QStringLiteral("未知的字段 \"%1\"").arg(it.key()));
        return true;
    }
    static QString join(const QString& path, const QString& key)
    {
        return path.isEmpty() ? key : path + '/' + key;
    }
    bool number(const QJsonObject& o, const QString& path, const QString& key, double lo, double hi,
                double& out, bool required)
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
    bool integer(const QJsonObject& o, const QString& path, const QString& key, int lo, int hi, int& out)
    {
        double d = out;
        if (!number(o, path, key, lo, hi, d, false))
            return false;
        if (d != double(int(d)))
            return fail(join(path, key), QStringLiteral("\"%1\" 须是整数").arg(key));
        out = int(d);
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
    bool object(const QJsonValue& v, const QString& path, const QString& what, QJsonObject& out)
    {
        if (!v.isObject())
            return fail(path, QStringLiteral("%1须是对象 {...}").arg(what));
        out = v.toObject();
        return true;
    }
    bool source(const QJsonObject& o, const QString& path, SourceSetting& s)
    {
        return keys(o, path, {"voltage", "current", "power_factor"})
            && number(o, path, "voltage", 0, 1.2, s.voltage, true)
            && number(o, path, "current", 0, 1.2, s.current, true)
            && number(o, path, "power_factor", 0, 1, s.powerFactor, true);
    }
};

} // namespace kv::station
