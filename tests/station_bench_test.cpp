// The station's bench on the tool's operations, over the in-process transducer: what each
// command read and wrote, its own failure text, and the stop between two transactions.

#include <gtest/gtest.h>

#include <optional>

#include "device/register_map.h"
#include "sim/model_port.h"
#include "station/command_bench.h"
#include "tests/station_support.h"

namespace kv::station::test {
namespace {

// Writes the request `rewrite` gives instead of the one the link sent, when it gives one.
class Rewriter final : public PassingDevice {
public:
    Rewriter(std::unique_ptr<SerialDevice> inner, std::function<std::optional<Frame>(const uint8_t*)>& rewrite)
        : PassingDevice(std::move(inner)), rewrite_(rewrite)
    {
    }
    bool startWrite(const uint8_t* data, size_t size) override
    {
        const std::optional<Frame> other = rewrite_ && size == 8 ? rewrite_(data) : std::nullopt;
        return other ? inner_->startWrite(other->data(), other->size()) : inner_->startWrite(data, size);
    }

private:
    std::function<std::optional<Frame>(const uint8_t*)>& rewrite_;
};

class StationBench : public ::testing::Test {
protected:
    std::shared_ptr<sim::InProcessLine> line = std::make_shared<sim::InProcessLine>();
    sim::FakeClock clock;
    SerialLink link;
    StopToken stop;
    // Sees every request before the line does.
    std::function<void(const uint8_t* frame)> tap;
    // Puts another request on the line in place of the one sent (the reply then answers that).
    std::function<std::optional<Frame>(const uint8_t* frame)> rewrite;
    std::unique_ptr<CommandBench> bench;

    void SetUp() override
    {
        line->clock = &clock;
        // The rated point at power factor 1.0, where the gains are calibrated.
        line->model.setMeasurements({1.0, 1.0, 1.0});
        link.SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
        link.SetTickCounter([this] { return clock.now++; });
        link.SetSleeper([this](uint32_t ms) { clock.now += ms; });
        bench = std::make_unique<CommandBench>(link, 1, [this] {
            return std::make_unique<TapDevice>(std::make_unique<Rewriter>(std::make_unique<sim::ModelPort>(line),
                                                                          rewrite),
                                               tap);
        });
    }
    sim::TransducerModel& model() { return line->model; }
    void connect()
    {
        const ConnectResult c = bench->connect(true, stop);
        ASSERT_TRUE(c.ok) << c.failure.toStdString();
    }
    // The fault from the n-th request on, counted from the next one.
    void failFrom(int n) { model().setFault(sim::Fault::Silent, model().requestsSeen() + n - 1); }
};

TEST_F(StationBench, SearchTakesTheTransducersSettingAndStation)
{
    model().params_[Param::Comm_Cfg] = 0x0600; // 19200 bit/s, no parity, 2 stop bits
    model().params_[Param::Addr] = 7;
    const ConnectResult c = bench->connect(true, stop);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.lineSetting, "19200bps 无校验 2位");
    EXPECT_EQ(c.station, 7);
    EXPECT_EQ(bench->stationAddress(), 7);
    bench->finish();
    EXPECT_FALSE(link.IsOpen()) << "the run's port is let go";

    model().setFault(sim::Fault::Silent);
    const ConnectResult none = bench->connect(true, stop);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.failure, "寻找通讯失败");
}

// A position set to a station address takes only that unit: another one answering on its line
// ends the connection, so nothing is written into it.
TEST_F(StationBench, AnExpectedStationTakesOnlyThatUnit)
{
    model().params_[Param::Addr] = 5;
    bench->setExpectedStation(3);
    const ConnectResult other = bench->connect(true, stop);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.failure, "单元的站地址为 5，不是设置的 3");
    EXPECT_EQ(other.fault, Fault::Error);
    bench->setExpectedStation(5);
    const ConnectResult same = bench->connect(true, stop);
    EXPECT_TRUE(same.ok) << same.failure.toStdString();
    EXPECT_EQ(same.station, 5);
}

TEST_F(StationBench, OpenPortTakesTheConsolesSettingOrSaysThereIsNone)
{
    const ConnectResult none = bench->connect(false, stop);
    EXPECT_EQ(none.failure, "端口未初始化");
    model().params_[Param::Addr] = 3;
    bench->setOpenPort([] { return CommandBench::OpenPort{{6, 1, 1}, 3}; });
    const ConnectResult c = bench->connect(false, stop);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.lineSetting, "9600bps 无校验 1位");
    const ReadingResult r = bench->readMeasurement(220, 10, stop);
    EXPECT_TRUE(r.ok) << "the unit answers at station 3";
}

TEST_F(StationBench, ReadingIsScaledAsTheReadoutScalesIt)
{
    connect();
    auto& w = model().measurements_;
    model().setFault(sim::Fault::None);
    const ReadingResult r = bench->readMeasurement(220, 10, stop);
    ASSERT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.reading.voltage[1], w[9] * 220.0 * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.current[2], w[16] * 10.0 * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.active[0], int16_t(w[17]) * 220.0 * 10.0 * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.totalActive, int16_t(w[4]) * 3 * 220.0 * 10.0 * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.totalPowerFactor, int16_t(w[6]) * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.apparent[2], w[28] * 220.0 * 10.0 * 0.0001);
    // Registers 11 to 13 hold CA, AB, BC; the reading keeps AB, BC, CA.
    EXPECT_DOUBLE_EQ(r.reading.lineVoltage[0], w[12] * 220.0 * 0.0001);
    EXPECT_DOUBLE_EQ(r.reading.lineVoltage[2], w[11] * 220.0 * 0.0001);

    RegisterBlock words{};
    words[17] = uint16_t(-1234);
    words[8] = 10000;
    const Reading scaled = ScaleMeasurements(words, 220, 10);
    EXPECT_NEAR(scaled.active[0], -271.48, 1e-9);
    EXPECT_NEAR(scaled.voltage[0], 220.0, 1e-9);

    failFrom(1);
    const ReadingResult lost = bench->readMeasurement(220, 10, stop);
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.failure, "数据无返回");
}

TEST_F(StationBench, CommandsReportWhatTheyWroteAndTheirOwnFailureText)
{
    struct Row {
        const char* name;
        std::function<StepResult(CommandBench&, const StopToken&)> run;
        int failAt;          // request of the command that gets no answer, 0: none
        QString failure;
        int written;
    };
    const Row rows[] = {
        {"clear gains", [](CommandBench& b, const StopToken& s) { return b.clearGains(s); }, 0, "", 15},
        {"clear gains at 8", [](CommandBench& b, const StopToken& s) { return b.clearGains(s); }, 8,
         "写第8个标定数据清零失败", 7},
        {"VIPC", [](CommandBench& b, const StopToken& s) { return b.calibrateVipc(s); }, 0, "", 12},
        {"VIPC read 5", [](CommandBench& b, const StopToken& s) { return b.calibrateVipc(s); }, 5,
         "第5次读原始数据失败", 0},
        {"VIPC write 10", [](CommandBench& b, const StopToken& s) { return b.calibrateVipc(s); }, 8 + 10,
         "写第10个标定数据失败", 9},
        {"Q", [](CommandBench& b, const StopToken& s) { return b.calibrateReactive(s); }, 0, "", 3},
        {"clear compensation at 2", [](CommandBench& b, const StopToken& s) { return b.clearCompensation(s); }, 2,
         "第2个补偿数据清零失败！", 1},
        {"phase read", [](CommandBench& b, const StopToken& s) { return b.compensatePhase(1100, 220, 10, s); }, 1,
         "读功率数据失败", 0},
        {"phase 3", [](CommandBench& b, const StopToken& s) { return b.compensatePhase(1100, 220, 10, s); }, 4,
         "写入第3个补偿数据失败！", 2},
        {"analog code", [](CommandBench& b, const StopToken& s) { return b.setAnalogCode(2, 3000, s); }, 1,
         "命令发送失败", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        model().setFault(sim::Fault::None);
        connect();
        // The phase compensation is computed at power factor 0.5.
        model().setMeasurements({1.0, 1.0, QString(r.name).startsWith("phase") ? 0.5 : 1.0});
        if (r.failAt)
            failFrom(r.failAt);
        const StepResult s = r.run(*bench, stop);
        EXPECT_EQ(s.ok, r.failAt == 0);
        EXPECT_FALSE(s.stopped);
        EXPECT_EQ(s.failure, r.failure);
        ASSERT_EQ(s.written.size(), r.written);
        for (const Written& w : s.written)
            EXPECT_EQ(model().params_[w.reg], w.value) << w.reg;
        bench->finish();
    }
}

TEST_F(StationBench, GainsAndCountsWrittenAreTheCommandsOwn)
{
    connect();
    const StepResult vipc = bench->calibrateVipc(stop);
    ASSERT_TRUE(vipc.ok);
    EXPECT_EQ(vipc.lines.last(), "VIPC标定完成，请将功率因数设置为1.0进行无功标定");
    QList<int> regs;
    for (const Written& w : vipc.written) {
        regs << w.reg;
        EXPECT_EQ(w.name, "Gain");
        EXPECT_EQ(w.value, 32768) << "raw 20000 everywhere";
    }
    EXPECT_EQ(regs, (QList<int>{20, 21, 22, 23, 24, 25, 26, 27, 28, 32, 33, 34}));
    model().setMeasurements({1.0, 1.0, 0.5});
    const StepResult phase = bench->compensatePhase(1100, 220, 10, stop);
    ASSERT_TRUE(phase.ok) << phase.failure.toStdString();
    ASSERT_EQ(phase.written.size(), 3);
    EXPECT_EQ(phase.written[0].reg, 41);
    EXPECT_EQ(phase.written[2].reg, 43);
    const StepResult set = bench->setAnalogCode(1, 3000, stop);
    const StepResult fixed = bench->correctAnalogCode(1, 3000, 4.0, stop);
    ASSERT_TRUE(set.ok && fixed.ok);
    EXPECT_EQ(fixed.written.value(0).value, 3750);
    EXPECT_EQ(model().params_[Param::Out0_Code], 3750);
    const StepResult zero = bench->correctAnalogCode(2, 3000, 0.0, stop);
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.failure, "Floating point division by zero");
}

TEST_F(StationBench, StopIsHeardBetweenTransactionsNeverInside)
{
    connect();
    int gains = 0;
    tap = [&](const uint8_t* f) {
        if (f[1] == 0x31 && ++gains == 5)
            stop.request();
    };
    const StepResult r = bench->clearGains(stop);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.stopped);
    EXPECT_TRUE(r.failure.isEmpty());
    EXPECT_EQ(r.written.size(), 5) << "the fifth write, under way at the stop, went out whole";
    EXPECT_EQ(gains, 5) << "no sixth request was written";
    EXPECT_EQ(model().params_[24], 0);
    EXPECT_NE(model().params_[25], 0);

    // A stop during the search ends it without trying the other settings.
    bench->finish();
    model().params_[Param::Comm_Cfg] = 0x0903; // found only at attempt 10
    int sent = 0;
    tap = [&](const uint8_t*) { ++sent; };
    const size_t opened = line->openedNames.size();
    stop.request();
    const ConnectResult c = bench->connect(true, stop);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.stopped);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(line->openedNames.size(), opened) << "no port opened after the stop";
}

// The described link takes these replies and the calibration window keeps that; the station
// fails the command at them, on either link, with its own text and why in the record.
TEST_F(StationBench, RepliesFromAnotherStationFunctionOrRequestFailTheCommand)
{
    struct Row {
        const char* name;
        std::function<void()> arrange;
        bool readout; // else the gain clearing
        const char* failure;
        const char* reason;
    };
    const Row rows[] = {
        {"another station", [this] { model().setFault(sim::Fault::OtherStation, model().requestsSeen()); },
         true, "数据无返回", "其他站的应答"},
        // The first gain's write goes out as a write of energy register 0, whose echo carries the value 0.
        {"another function",
         [this] {
             rewrite = [](const uint8_t* f) -> std::optional<Frame> {
                 return f[1] == FnWriteParameter ? std::optional(BuildFrame(f[0], FnWriteRegister, 0, 0)) : std::nullopt;
             };
         },
         false, "写第1个标定数据清零失败", "其他功能码的应答"},
        // It reaches the next gain's register instead: the reply names that one.
        {"another request",
         [this] {
             rewrite = [](const uint8_t* f) -> std::optional<Frame> {
                 return f[1] == FnWriteParameter ? std::optional(BuildFrame(f[0], f[1], uint16_t(f[3] + 1), 0))
                                                 : std::nullopt;
             };
         },
         false, "写第1个标定数据清零失败", "应答与请求不符"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        connect();
        row.arrange();
        if (row.readout) {
            const ReadingResult r = bench->readMeasurement(220, 10, stop);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.failure, row.failure);
            EXPECT_EQ(r.reason, row.reason);
        } else {
            const StepResult r = bench->clearGains(stop);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.failure, row.failure);
            EXPECT_EQ(r.reason, row.reason);
            EXPECT_LE(r.written.size(), 1) << "nothing after the refused reply";
        }
        model().setFault(sim::Fault::None);
        rewrite = nullptr;
        bench->finish();
    }
}

} // namespace
} // namespace kv::station::test
