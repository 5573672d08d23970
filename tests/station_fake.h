#pragma once

// A bench with a transducer of known errors behind the station's interfaces: each command
// counts its transactions, can fail at one, and honours the stop between them.

#include <cmath>
#include <functional>
#include <ostream>
#include <random>

#include <QList>
#include <QString>

#include "station/bench.h"
#include "station/plan.h"
#include "station/record.h"
#include "station/sequence.h"
#include "station/stability.h"

// Readable failure messages for Qt strings (found by argument lookup, so beside QString).
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace kv::station::test {

class FakeClock : public Clock {
public:
    qint64 now = 0;
    qint64 nowMs() override { return now; }
};

struct UnitErrors {
    double voltage = 0.0;  // fraction, e.g. 0.02 reads 2 % high
    double current = 0.0;
    double phaseDeg = 0.0; // added to the source's angle
    double analog = 0.0;   // output gain error
};

class FakeBench : public Bench {
public:
    FakeClock& clock;
    double ratedVoltage = 220, ratedCurrent = 10;
    UnitErrors errors;          // as found
    SourceSetting source;       // what the source delivers, set by the operator
    int readoutMs = 600;        // each readout moves the clock on
    double settleFactor = 0;    // a source change starts this far off (fraction), halving each readout
    double noisePercent = 0;    // uniform noise, in % of rated, on voltages and currents
    QString failCommand;        // the command whose transaction failTransaction fails
    int failTransaction = 0;    // from 1
    QString failReason;         // what the failing transaction's reply was, if the station refused it
    Fault failFault = Fault::Error; // whose the failing transaction's fault is
    std::function<void(const QString& command, int transaction)> beforeTransaction;

    QStringList calls;          // commands in the order run
    int readouts = 0;
    bool vipcRanSettled = true; // every VIPC ran on settled readings
    bool calibrated = false;    // VIPC taken out the sensitivity errors
    bool compensated = false;   // the phase compensation taken out the phase error
    int analogCode[3] = {0, 0, 0};

    explicit FakeBench(FakeClock& c) : clock(c) {}

    void setSource(const SourceSetting& s)
    {
        if (!(s == source))
            offset_ = settleFactor;
        source = s;
    }
    // The voltmeter on analog output `channel`, in V.
    double voltmeter(int channel) const
    {
        return analogCode[channel] * 5.0 / 3000.0 / (1.0 + errors.analog);
    }

    ConnectResult connect(bool, const StopToken& stop) override
    {
        ConnectResult r;
        Tx tx(*this, "connect", stop);
        if (!tx.next())
            return fail(r, tx, QStringLiteral("寻找通讯失败"));
        r.ok = true;
        r.lineSetting = QStringLiteral("9600bps 无校验 1位");
        r.station = 1;
        return r;
    }
    ConfigResult readConfiguration(const StopToken& stop) override
    {
        ConfigResult r;
        Tx tx(*this, "readConfiguration", stop);
        const char* names[] = {"Comm_Cfg", "Addr", "Out0_Cfg_I", "Out0_Cfg_Para", "Out1_Cfg_I", "Out1_Cfg_Para",
                               "Wire_Cfg"};
        const int values[] = {0x0503, 1, 0, 0, 0, 0, 3};
        for (int i = 0; i < 7; ++i) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("读通讯配置失败！"));
            r.values << std::pair{QString::fromLatin1(names[i]), values[i]};
        }
        r.ok = true;
        return r;
    }
    ReadingResult readMeasurement(double un, double in, const StopToken& stop) override
    {
        ReadingResult r;
        Tx tx(*this, "readMeasurement", stop);
        clock.now += readoutMs;
        ++readouts;
        if (!tx.next())
            return fail(r, tx, QStringLiteral("数据无返回"));
        r.ok = true;
        const double off = 1.0 + offset_;
        offset_ /= 2;
        const double eu = calibrated ? 0 : errors.voltage, ei = calibrated ? 0 : errors.current;
        const double phase = std::acos(source.powerFactor) + (compensated ? 0 : errors.phaseDeg) * M_PI / 180;
        for (int p = 0; p < 3; ++p) {
            const double u = source.voltage * un * (1 + eu) * off + noise() * un / 100;
            const double i = source.current * in * (1 + ei) * off + noise() * in / 100;
            r.reading.voltage[p] = u;
            r.reading.current[p] = i;
            r.reading.active[p] = u * i * std::cos(phase);
            r.reading.reactive[p] = u * i * std::sin(phase);
            r.reading.apparent[p] = u * i;
            r.reading.powerFactor[p] = std::cos(phase);
            r.reading.lineVoltage[p] = u * std::sqrt(3.0);
        }
        for (int p = 0; p < 3; ++p) {
            r.reading.totalActive += r.reading.active[p];
            r.reading.totalReactive += r.reading.reactive[p];
            r.reading.totalApparent += r.reading.apparent[p];
        }
        r.reading.totalPowerFactor = std::cos(phase);
        return r;
    }
    StepResult clearGains(const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "clearGains", stop);
        for (int n = 1; n <= 15; ++n) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("写第%1个标定数据清零失败").arg(n));
            r.written << Written{QStringLiteral("Gain"), 19 + n, 0};
        }
        r.lines << QStringLiteral("标定初始化完成");
        r.ok = true;
        return r;
    }
    StepResult calibrateVipc(const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "calibrateVipc", stop);
        vipcRanSettled = vipcRanSettled && offset_ < 1e-4;
        for (int n = 1; n <= 8; ++n)
            if (!tx.next())
                return fail(r, tx, QStringLiteral("第%1次读原始数据失败").arg(n));
        const int regs[] = {20, 21, 22, 23, 24, 25, 26, 27, 28, 32, 33, 34};
        for (int k = 1; k <= 12; ++k) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("写第%1个标定数据失败").arg(k));
            r.written << Written{QStringLiteral("Gain"), regs[k - 1], 32000 + k};
        }
        calibrated = true;
        r.lines << QStringLiteral("VIPC标定完成，请将功率因数设置为1.0进行无功标定");
        r.ok = true;
        return r;
    }
    StepResult calibrateReactive(const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "calibrateReactive", stop);
        for (int n = 1; n <= 8; ++n)
            if (!tx.next())
                return fail(r, tx, QStringLiteral("第%1次读原始数据失败").arg(n));
        for (int k = 1; k <= 3; ++k) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("写第%1个标定数据失败").arg(k));
            r.written << Written{QStringLiteral("Gain"), 28 + k, 33000 + k};
        }
        r.ok = true;
        return r;
    }
    StepResult clearCompensation(const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "clearCompensation", stop);
        for (int n = 1; n <= 3; ++n) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("第%1个补偿数据清零失败！").arg(n));
            r.written << Written{QStringLiteral("Phase_Comp"), 40 + n, 0};
        }
        r.ok = true;
        return r;
    }
    StepResult compensatePhase(double referencePower, double, double, const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "compensatePhase", stop);
        lastReferencePower = referencePower;
        if (!tx.next())
            return fail(r, tx, QStringLiteral("读功率数据失败"));
        const int count = int(std::lround(errors.phaseDeg * 51.2)) & 0xFF;
        for (int n = 1; n <= 3; ++n) {
            if (!tx.next())
                return fail(r, tx, QStringLiteral("写入第%1个补偿数据失败！").arg(n));
            r.written << Written{QStringLiteral("Phase_Comp"), 40 + n, count};
        }
        compensated = true;
        r.ok = true;
        return r;
    }
    StepResult setAnalogCode(int channel, int code, const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "setAnalogCode", stop);
        if (!tx.next())
            return fail(r, tx, QStringLiteral("命令发送失败"));
        analogCode[channel] = code;
        r.written << Written{channel == 1 ? QStringLiteral("Out0_Code") : QStringLiteral("Out1_Code"),
                             channel == 1 ? 35 : 38, code};
        r.ok = true;
        return r;
    }
    StepResult correctAnalogCode(int channel, int code, double measured, const StopToken& stop) override
    {
        StepResult r;
        Tx tx(*this, "correctAnalogCode", stop);
        const int corrected = int(code * 5.0 / measured + 0.5) & 0xFFFF;
        if (!tx.next())
            return fail(r, tx, QStringLiteral("命令发送失败"));
        analogCode[channel] = corrected;
        r.written << Written{channel == 1 ? QStringLiteral("Out0_Code") : QStringLiteral("Out1_Code"),
                             channel == 1 ? 35 : 38, corrected};
        r.lines << QStringLiteral("校准完成");
        r.ok = true;
        return r;
    }

    double lastReferencePower = 0;

private:
    // One command's transactions: the stop is looked at before each but the first.
    struct Tx {
        FakeBench& b;
        QString command;
        const StopToken& stop;
        int n = 0;
        bool stopped = false;
        Tx(FakeBench& bench, const char* name, const StopToken& s) : b(bench), command(name), stop(s)
        {
            b.calls << command;
        }
        bool next()
        {
            if (n > 0 && stop.requested()) {
                stopped = true;
                return false;
            }
            ++n;
            if (b.beforeTransaction)
                b.beforeTransaction(command, n);
            return !(command == b.failCommand && n == b.failTransaction);
        }
    };
    template <typename R>
    R fail(R& r, const Tx& tx, const QString& text)
    {
        r.ok = false;
        r.stopped = tx.stopped;
        if (!tx.stopped) {
            r.failure = text;
            r.reason = failReason;
            r.fault = failFault;
        }
        return r;
    }
    double noise()
    {
        return noisePercent == 0 ? 0 : std::uniform_real_distribution<double>(-noisePercent, noisePercent)(rng_);
    }
    double offset_ = 0;
    std::mt19937 rng_{7};
};

// The test at the source and the voltmeter.
class FakeOperator : public Operator {
public:
    FakeBench& bench;
    QStringList prompts;
    int resets = 0;
    int notStableAsked = 0;
    int waitOnTimes = 0;        // answers "wait on" this often, then stops
    int stopAtPrompt = -1;      // stops at this prompt (from 0)
    int failAtPrompt = -1;      // its instrument fails at this prompt, saying failReason
    QString failReason = QStringLiteral("标准源（127.0.0.1:5025）在 2000 ms 内未应答 \"SYST:ERR?\"");
    QStringList callsAtFailure; // the bench's commands run when the instrument failed
    explicit FakeOperator(FakeBench& b) : bench(b) {}

    Answer setSource(const SourceSetting& s, const QString& prompt) override
    {
        if (const std::optional<Answer> a = answer(prompt))
            return *a;
        bench.setSource(s);
        return Answer::Continue;
    }
    Answer resetUnit(const QString& prompt) override
    {
        if (const std::optional<Answer> a = answer(prompt))
            return *a;
        ++resets;
        return Answer::Continue;
    }
    std::optional<double> readVoltmeter(int channel, const QString& prompt) override
    {
        if (answer(prompt))
            return std::nullopt;
        return bench.voltmeter(channel);
    }
    QString failure() const override { return failed_ ? failReason : QString(); }
    Answer notStable(const QString& message) override
    {
        prompts << message;
        return ++notStableAsked <= waitOnTimes ? Answer::Continue : Answer::Stop;
    }

private:
    // The prompt counted; a stop or a failure when it is the one chosen.
    std::optional<Answer> answer(const QString& prompt)
    {
        prompts << prompt;
        failed_ = prompts.size() - 1 == failAtPrompt;
        if (failed_) {
            callsAtFailure = bench.calls;
            return Answer::Failed;
        }
        if (prompts.size() - 1 == stopAtPrompt)
            return Answer::Stop;
        return std::nullopt;
    }
    bool failed_ = false;
};

// The factory sequence run through on a unit with known errors: as found failing, as left
// passing, everything written and verified.
inline Record CalibratedRun(const QString& serial = "KV-0001")
{
    FakeClock clock;
    FakeBench bench(clock);
    bench.errors = {0.02, -0.015, 0.7, 0.03};
    FakeOperator op(bench);
    StopToken stop;
    UnitInfo unit;
    unit.serial = serial;
    unit.operatorName = "王工";
    unit.equipment = {{"标准源", "XS-3", "1207", "C-2026-0311", QDate(2027, 3, 1), EquipmentRole::Source, 0.02},
                      {"数字电压表", "DM-6", "88412", "C-2026-0907", QDate(2027, 1, 15), EquipmentRole::Voltmeter, 0.01}};
    unit.bench = "L2";
    unit.ambient = 23.5;
    RunContext ctx{bench, op, clock, stop, nullptr, "KV3370-5标定软件 V1.0 (test)"};
    return RunSequence(DefaultPlan(), unit, ctx);
}

// The factory sequence stopped by the operator at the third write of the gain clearing.
inline Record StoppedRun(const QString& serial = "S1")
{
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

} // namespace kv::station::test
