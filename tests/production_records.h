#pragma once

// Station records for the production database's tests, made by the station's own sequence
// on the fake bench.

#include <QJsonObject>

#include "station/record.h"
#include "station/sequence.h"
#include "tests/station_fake.h"

namespace kv::production::test {

// A full run: calibrated and verified, as found failing, as left passing.
inline station::Record FullRun(const QString& serial = "KV-0001")
{
    using namespace kv::station;
    using namespace kv::station::test;
    FakeClock clock;
    FakeBench bench(clock);
    bench.errors = {0.02, -0.015, 0.7, 0.03};
    FakeOperator op(bench);
    StopToken stop;
    UnitInfo unit;
    unit.serial = serial;
    unit.operatorName = "王工";
    unit.equipment = "标准源 XS-3 No. 1207, 有效期 2027-03-01";
    unit.ambient = 23.5;
    RunContext ctx{bench, op, clock, stop, nullptr, "KV3370-5标定软件 V1.0 (test)"};
    return RunSequence(DefaultPlan(), unit, ctx);
}

// Stopped by the operator in the gain clearing: no ambient, verdict incomplete, nulls.
inline station::Record StoppedRun(const QString& serial = "KV-0002")
{
    using namespace kv::station;
    using namespace kv::station::test;
    FakeClock clock;
    FakeBench bench(clock);
    FakeOperator op(bench);
    StopToken stop;
    bench.beforeTransaction = [&](const QString& c, int n) {
        if (c == "clearGains" && n == 3)
            stop.request();
    };
    UnitInfo unit;
    unit.serial = serial;
    RunContext ctx{bench, op, clock, stop, nullptr, "t"};
    return RunSequence(DefaultPlan(), unit, ctx);
}

} // namespace kv::production::test
