#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include "instruments/json_reader.h"
#include "station/bench.h"

namespace kv::station {

// Reads a plan's JSON field by field; the first mistake is kept with the path of the value
// it is about ("steps/3/source"), so that the parser can name its line.
using Invalid = instruments::JsonMistake;

class PlanReader : public instruments::JsonReader {
public:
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
