#pragma once

// Station records for the production database's tests, made by the station's own sequence
// on the fake bench.

#include <functional>

#include <QJsonArray>
#include <QJsonObject>

#include "station/record.h"
#include "station/sequence.h"
#include "tests/station_fake.h"

namespace kv::production::test {

// A full run: calibrated and verified, as found failing, as left passing.
inline station::Record FullRun(const QString& serial = "KV-0001")
{
    return station::test::CalibratedRun(serial);
}

// Stopped by the operator in the gain clearing: no ambient, verdict incomplete, nulls.
inline station::Record StoppedRun(const QString& serial = "KV-0002")
{
    return station::test::StoppedRun(serial);
}

// The record changed so that its first point fails as left at the judged rows `pick` chooses.
inline void FailAsLeft(QJsonObject& record, const std::function<bool(const QJsonObject& row)>& pick)
{
    QJsonObject left = record["as_left"].toObject();
    QJsonArray points = left["points"].toArray();
    QJsonObject point = points[0].toObject();
    QJsonArray rows = point["quantities"].toArray();
    for (int i = 0; i < rows.size(); ++i) {
        QJsonObject row = rows[i].toObject();
        if (row["judged"].toBool() && pick(row))
            row["pass"] = false;
        rows[i] = row;
    }
    point["quantities"] = rows;
    points[0] = point;
    left["points"] = points;
    record["as_left"] = left;
}

} // namespace kv::production::test
