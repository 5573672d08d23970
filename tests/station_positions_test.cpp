// Several positions in one pass: one operator for the source, each position's sequence on its
// own worker and bench, a record for each.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "station/positions.h"
#include "tests/station_fake.h"

namespace kv::station::test {
namespace {

// The one source and the voltmeter of a bench of several fake units: a setting reaches them all.
class BenchOperator : public Operator {
public:
    std::vector<FakeBench*> benches;
    QStringList prompts;
    int stopAtPrompt = -1; // answers `stopWith` to this prompt (from 0)
    Answer stopWith = Answer::Stop;
    std::atomic<int> asking{0};
    // Every call on the thread that runs the pass, as instruments made there need.
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> calledElsewhere{false};
    std::atomic<int> mostAtOnce{0};

    Answer setSource(const SourceSetting& s, const QString& prompt) override
    {
        const Busy busy(*this);
        prompts << prompt;
        if (prompts.size() - 1 == stopAtPrompt)
            return stopWith;
        for (FakeBench* b : benches)
            b->setSource(s);
        return Answer::Continue;
    }
    Answer resetUnit(const QString& prompt) override
    {
        const Busy busy(*this);
        prompts << prompt;
        return Answer::Continue;
    }
    // Typed per position: the prompt names it ("表位3：...").
    std::optional<double> readVoltmeter(int channel, const QString& prompt) override
    {
        const Busy busy(*this);
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // room for another to overlap
        voltmeterPrompts << prompt;
        const int position = prompt.mid(2, prompt.indexOf(QStringLiteral("：")) - 2).toInt();
        return benches.at(position - 1)->voltmeter(channel);
    }
    Answer notStable(const QString& message) override
    {
        prompts << message;
        return Answer::Stop;
    }
    QString failure() const override { return QStringLiteral("标准源（127.0.0.1:5025）无应答"); }
    QStringList voltmeterPrompts;

private:
    struct Busy {
        BenchOperator& op;
        explicit Busy(BenchOperator& o) : op(o)
        {
            if (std::this_thread::get_id() != op.owner)
                op.calledElsewhere = true;
            const int now = ++op.asking;
            op.mostAtOnce = std::max(op.mostAtOnce.load(), now);
        }
        ~Busy() { --op.asking; }
    };
};

// N fake units of their own errors, each on its own clock, all fed by one operator.
struct PassRig {
    std::vector<std::unique_ptr<FakeClock>> clocks;
    std::vector<std::unique_ptr<FakeBench>> benches;
    BenchOperator op;
    Plan plan = DefaultPlan();
    std::unique_ptr<PositionsPass> pass;

    explicit PassRig(int n)
    {
        for (int k = 0; k < n; ++k) {
            clocks.push_back(std::make_unique<FakeClock>());
            benches.push_back(std::make_unique<FakeBench>(*clocks.back()));
            benches.back()->errors = {0.01 * (k + 1), -0.01 * k, 0.2 * (k + 1), 0.01 * (k + 1)};
            op.benches.push_back(benches.back().get());
        }
    }
    QList<Record> run()
    {
        QList<Position> positions;
        for (size_t k = 0; k < benches.size(); ++k) {
            UnitInfo unit;
            unit.serial = QStringLiteral("KV-%1").arg(k + 1);
            unit.operatorName = QStringLiteral("王工");
            unit.equipment = {{"标准源", "XS-3", "1207", "C-1", QDate(2027, 3, 1), EquipmentRole::Source, 0.02}};
            unit.position = int(k) + 1;
            positions << Position{benches[k].get(), clocks[k].get(), unit, nullptr};
        }
        pass = std::make_unique<PositionsPass>(plan, op, positions, "t");
        return pass->run();
    }
};

// What one unit alone is asked, for comparing: its source and reset prompts.
QStringList PromptsAlone()
{
    FakeClock clock;
    FakeBench bench(clock);
    bench.errors = {0.01, 0, 0.2, 0.01};
    FakeOperator op(bench);
    StopToken stop;
    UnitInfo unit;
    RunContext ctx{bench, op, clock, stop, nullptr, "t"};
    RunSequence(DefaultPlan(), unit, ctx);
    QStringList asked;
    for (const QString& p : op.prompts)
        if (!p.contains(QStringLiteral("电压表")) && !p.contains(QStringLiteral("再次测量")))
            asked << p;
    return asked;
}

} // namespace

TEST(StationPositions, EverySettingIsAskedOnceAndEachPositionPassesWithItsOwnRecord)
{
    PassRig rig(4);
    const QList<Record> records = rig.run();
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(rig.op.prompts, PromptsAlone()); // the same prompts as for one unit, each once
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const Record& r = records[k];
        EXPECT_EQ(r.verdict, Verdict::Pass);
        EXPECT_EQ(r.unit.position, k + 1);
        EXPECT_EQ(r.unit.serial, QStringLiteral("KV-%1").arg(k + 1));
        EXPECT_EQ(r.unit.operatorName, QStringLiteral("王工"));
        EXPECT_EQ(r.unit.equipment, records[0].unit.equipment);
        EXPECT_EQ(r.planName, records[0].planName);
        // Each unit calibrated from its own readings: its own phase error compensated.
        int count = -1;
        for (const StepRecord& s : r.steps)
            if (StepKey(s.kind) == "phase_compensation")
                count = s.written.value(0).value;
        EXPECT_EQ(count, int(std::lround(0.2 * (k + 1) * 51.2)));
        EXPECT_EQ(rig.benches[k]->calls, rig.benches[0]->calls);
        // The record and its report name the position.
        EXPECT_EQ(RecordJson(r)["position"].toInt(), k + 1);
        EXPECT_TRUE(ReportHtml(r).contains(QStringLiteral("<b>表位</b></td><td>%1<").arg(k + 1)));
    }
    EXPECT_FALSE(RecordJson(CalibratedRun()).contains("position")); // a unit alone: as it was
    // Voltmeter readings: one per position and output (as found, then verified), one at a time.
    EXPECT_EQ(rig.op.voltmeterPrompts.size(), 4 * 2 * 2);
    EXPECT_EQ(rig.op.voltmeterPrompts.filter(QStringLiteral("表位3：请用电压表测量模拟量输出通道2")).size(), 1);
    EXPECT_EQ(rig.op.mostAtOnce, 1);
    EXPECT_FALSE(rig.op.calledElsewhere);
}

TEST(StationPositions, APositionThatFailsOrStopsEndsAloneWhileTheOthersPass)
{
    PassRig rig(4);
    rig.benches[1]->failCommand = "connect"; // position 2: a unit that never answers
    rig.benches[1]->failTransaction = 1;
    rig.benches[2]->beforeTransaction = [&](const QString& command, int n) {
        if (command == "calibrateVipc" && n == 3) // position 3 stopped during its VIPC
            rig.pass->stop(2);
    };
    // Position 4: its link lost during the as-found check, at its 21st readout.
    rig.benches[3]->failCommand = "readMeasurement";
    int readouts = 0;
    rig.benches[3]->beforeTransaction = [&](const QString& command, int) {
        if (command == "readMeasurement")
            rig.benches[3]->failTransaction = ++readouts > 20 ? 1 : 0;
    };
    const QList<Record> records = rig.run();
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0].verdict, Verdict::Pass);
    EXPECT_EQ(records[1].verdict, Verdict::Error);
    EXPECT_EQ(records[1].stoppedStep, "connect");
    EXPECT_EQ(records[1].stopReason, "寻找通讯失败");
    EXPECT_EQ(rig.benches[1]->calls, QStringList{"connect"});
    EXPECT_EQ(records[2].verdict, Verdict::Incomplete);
    EXPECT_EQ(records[2].stoppedStep, "vipc");
    EXPECT_EQ(records[2].stopReason, StoppedByOperatorText());
    EXPECT_EQ(rig.benches[2]->calls.last(), "calibrateVipc") << "nothing runs after its stop";
    EXPECT_EQ(records[3].verdict, Verdict::Error);
    EXPECT_EQ(records[3].stopReason, "数据无返回");
    EXPECT_FALSE(rig.benches[3]->calls.contains("clearGains"));
    // Position 1 went on through every setting, each asked once.
    EXPECT_EQ(rig.op.prompts, PromptsAlone());
}

TEST(StationPositions, ReadingsThatDoNotSettleDropThatPositionWithItsReason)
{
    PassRig rig(3);
    rig.benches[1]->noisePercent = 0.2; // beyond half of class 0.2
    const QList<Record> records = rig.run();
    EXPECT_EQ(records[0].verdict, Verdict::Pass);
    EXPECT_EQ(records[2].verdict, Verdict::Pass);
    EXPECT_EQ(records[1].verdict, Verdict::Error);
    EXPECT_EQ(records[1].stoppedStep, "as_found");
    EXPECT_TRUE(records[1].stopReason.startsWith(QStringLiteral("读数 60 秒内未稳定：波动")))
        << records[1].stopReason.toStdString();
    EXPECT_FALSE(records[1].stopReason.contains(QStringLiteral("操作员")));
    EXPECT_EQ(records[1].steps.last().status, StepStatus::Failed);
    EXPECT_TRUE(rig.op.prompts.filter(QStringLiteral("未稳定")).isEmpty()) << "the operator is not held by one position";
}

// The operator's stop, or an instrument's failure, at a prompt every position waits for.
TEST(StationPositions, AnAnswerAtASharedPromptEndsEveryPositionWaitingForIt)
{
    const std::pair<Answer, QString> answers[] = {{Answer::Stop, StoppedByOperatorText()},
                                                  {Answer::Failed, QStringLiteral("标准源（127.0.0.1:5025）无应答")}};
    for (const auto& [answer, said] : answers) {
        PassRig rig(3);
        rig.op.stopAtPrompt = 2;
        rig.op.stopWith = answer;
        const QList<Record> records = rig.run();
        EXPECT_EQ(rig.op.prompts.size(), 3);
        for (const Record& r : records) {
            EXPECT_EQ(r.verdict, answer == Answer::Stop ? Verdict::Incomplete : Verdict::Error);
            EXPECT_EQ(r.stopReason, said);
            EXPECT_EQ(r.steps.last().status, answer == Answer::Stop ? StepStatus::Stopped : StepStatus::Failed);
        }
    }
}

// The meeting itself: positions asking for another setting than the others wait their turn,
// the setting the source already stands at first; a stop ends a position's wait at once.
TEST(StationPositions, ASettingAskedAgainIsServedAloneBeforeTheSourceMovesOn)
{
    struct Recorder : Operator {
        std::mutex m;
        QStringList asked;
        Answer setSource(const SourceSetting& s, const QString& prompt) override
        {
            std::lock_guard lock(m);
            asked << QStringLiteral("%1 pf %2").arg(prompt).arg(s.powerFactor);
            return Answer::Continue;
        }
        Answer resetUnit(const QString& prompt) override
        {
            std::lock_guard lock(m);
            asked << prompt;
            return Answer::Continue;
        }
        std::optional<double> readVoltmeter(int, const QString&) override { return 5.0; }
        Answer notStable(const QString&) override { return Answer::Stop; }
    } op;
    SharedOperator shared(op, {1, 2, 3});
    const SourceSetting a{1, 1, 1.0}, b{1, 1, 0.5};
    auto position = [&](int k, QList<SourceSetting> settings) {
        return std::thread([&shared, k, settings] {
            for (int i = 0; i < settings.size(); ++i) {
                if (k == 2 && i == 1) // asks again after the others have come to the next setting
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
                shared.at(k).setSource(settings[i], QStringLiteral("设置"));
            }
            shared.at(k).resetUnit(QStringLiteral("复位"));
            shared.leave(k);
        });
    };
    std::thread p1 = position(0, {a, b}), p2 = position(1, {a, b}), p3 = position(2, {a, a, b});
    shared.serve();
    p1.join();
    p2.join();
    p3.join();
    EXPECT_EQ(op.asked, (QStringList{"设置 pf 1", "表位3：设置 pf 1", "设置 pf 0.5", "复位"}));

    // Position 2 stopped while it waits for position 1, which is busy: its wait ends alone.
    SharedOperator two(op, {1, 2});
    std::atomic<bool> answered{false};
    std::thread waiting([&] {
        EXPECT_EQ(two.at(1).setSource(a, QStringLiteral("设置")), Answer::Stop);
        answered = true;
        two.leave(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(answered); // position 1 has not come yet
    two.stop(1);
    waiting.join();
    std::thread last([&] {
        EXPECT_EQ(two.at(0).setSource(b, QStringLiteral("只剩表位1")), Answer::Continue);
        two.leave(0);
    });
    two.serve();
    last.join();
    EXPECT_EQ(op.asked.last(), "只剩表位1 pf 0.5"); // everyone left running asked: no lead
}

// Consecutive scans fill the positions' serial fields in order; a repeated serial, an empty
// scan and a scan with every field full are refused and change nothing.
TEST(StationPositions, ConsecutiveScansFillTheSerialFieldsInOrder)
{
    QStringList serials{"", "", ""};
    EXPECT_EQ(TakeScan(serials, "SN-1").index, 0);
    EXPECT_EQ(TakeScan(serials, " SN-2\r").index, 1);
    serials[0].clear(); // the technician emptied position 1: the next scan goes there
    EXPECT_EQ(TakeScan(serials, "SN-3").index, 0);
    struct Refused {
        const char* scan;
        const char* said;
    };
    const Refused refused[] = {{"SN-2", "序列号 SN-2 已在表位2"}, {"  ", "序列号为空"}};
    for (const Refused& r : refused) {
        const ScanTaken t = TakeScan(serials, r.scan);
        EXPECT_EQ(t.index, -1) << r.scan;
        EXPECT_EQ(t.refusal, QString::fromUtf8(r.said));
    }
    EXPECT_EQ(TakeScan(serials, "SN-4").index, 2);
    EXPECT_EQ(TakeScan(serials, "SN-5").refusal, "各表位均已有序列号");
    EXPECT_EQ(serials, (QStringList{"SN-3", "SN-2", "SN-4"}));
}

} // namespace kv::station::test
