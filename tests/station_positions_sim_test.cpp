// Four positions in one pass against kv3370-sim --units 4, each on its own pseudo-terminal
// and link, the test at the simulator's one source and supply and at each unit's outputs.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include "link/qt_serial_device.h"
#include "station/command_bench.h"
#include "station/positions.h"
#include "tests/sim_bench.h"

namespace kv::station::test {
namespace {

using kv::test::ControlClient;
using kv::test::SimRun;

// The test at the bench of four units: the one source and supply through the simulator's
// control channel, each position's voltmeter on its own unit's outputs.
class SimulatorOperator : public Operator {
public:
    explicit SimulatorOperator(ControlClient& control) : control_(control) {}
    std::function<void(const QString& prompt)> onPrompt;
    QStringList prompts;

    Answer setSource(const SourceSetting& s, const QString& prompt) override
    {
        said(prompt);
        const std::string ok = control_.ask(QStringLiteral("source all voltage %1 current %2 pf %3")
                                                .arg(s.voltage).arg(s.current).arg(s.powerFactor).toStdString());
        return ok == "ok" ? Answer::Continue : Answer::Stop;
    }
    Answer resetUnit(const QString& prompt) override
    {
        said(prompt);
        return control_.ask("reset") == "ok" ? Answer::Continue : Answer::Stop;
    }
    std::optional<double> readVoltmeter(int, const QString&) override { return std::nullopt; }
    Answer notStable(const QString&) override { return Answer::Stop; }
    std::optional<double> voltmeter(int position, int output)
    {
        const std::string v = control_.ask("unit " + std::to_string(position) + " voltmeter " + std::to_string(output));
        bool ok = false;
        const double volts = QString::fromStdString(v).toDouble(&ok);
        return ok ? std::optional<double>(volts) : std::nullopt;
    }

private:
    void said(const QString& prompt)
    {
        prompts << prompt;
        if (onPrompt)
            onPrompt(prompt);
    }
    ControlClient& control_;
};

// Four positions on COM1 to COM4, pointed at the simulator's units, each with its own link.
struct SimulatedPass {
    SimRun sim;
    std::optional<ControlClient> control;
    std::vector<std::unique_ptr<SerialLink>> links;
    std::vector<std::unique_ptr<CommandBench>> benches;
    SteadyClock clock;
    std::unique_ptr<PositionsPass> pass;
    std::optional<SimulatorOperator> op;

    // The wire log goes to a file: nothing reads the simulator's standard error while the pass runs.
    explicit SimulatedPass(const QStringList& args)
        : sim(QStringList{"--units", "4", "--link", "%D/com", "--control", "%D/control", "--settle", "0.05", "--log", "%D/wire.log"} + args)
    {
    }
    QList<Record> run(const std::function<void(SimulatedPass&)>& before = {})
    {
        EXPECT_TRUE(sim.ready()) << sim.errorText().toStdString();
        control.emplace(sim.path("control"));
        op.emplace(*control);
        QList<Position> positions;
        for (int k = 1; k <= 4; ++k) {
            links.push_back(std::make_unique<SerialLink>());
            links.back()->SetQuick(qgetenv("KV3370_TEST_QUICK") == "1");
            // Each position on its own unit's line, whatever COMn names.
            benches.push_back(std::make_unique<CommandBench>(
                *links.back(), 1,
                DeviceAt([] { return std::make_unique<QtSerialDevice>(); },
                         sim.path(QStringLiteral("com%1").arg(k)).toStdString())));
            UnitInfo unit;
            unit.serial = QStringLiteral("SIM-%1").arg(k);
            unit.operatorName = QStringLiteral("李工");
            unit.position = k;
            positions << Position{benches.back().get(), &clock, unit, nullptr};
        }
        pass = std::make_unique<PositionsPass>(DefaultPlan(), *op, positions, "e2e");
        pass->setVoltmeterReader([this](int position, int output, const QString&) { return op->voltmeter(position, output); });
        if (before)
            before(*this);
        return pass->run();
    }
    // What unit K says it holds.
    QJsonObject state(int k) { return QJsonDocument::fromJson(QByteArray::fromStdString(control->ask("unit " + std::to_string(k) + " state"))).object(); }
};

// The gains a record says it left, in register order.
QList<int> LeftGains(const Record& r)
{
    QMap<int, int> gains;
    for (const StepRecord& s : r.steps)
        for (const Written& w : s.written)
            if (w.name == "Gain")
                gains[w.reg] = w.value;
    return gains.values();
}

QList<int> StateGains(const QJsonObject& state)
{
    QList<int> gains;
    for (const QJsonValue& g : state["gains"].toArray())
        gains << g.toInt();
    return gains;
}

} // namespace

TEST(StationPositionsOnSimulator, FourUnitsPassInOnePassWithARecordEach)
{
    SimulatedPass bench({"--unit", "31"});
    const QList<Record> records = bench.run();
    ASSERT_EQ(records.size(), 4);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const Record& r = records[k];
        EXPECT_EQ(r.verdict, Verdict::Pass) << r.stoppedStep.toStdString() << ": " << r.stopReason.toStdString();
        EXPECT_EQ(r.asFoundPass, false);
        EXPECT_EQ(r.unit.position, k + 1);
        // Each record holds what its own unit now holds.
        EXPECT_EQ(LeftGains(r), StateGains(bench.state(k + 1)));
    }
    EXPECT_NE(LeftGains(records[0]), LeftGains(records[1])); // units of their own errors
    // Eight source settings and one reset, each asked once for all four.
    EXPECT_EQ(bench.op->prompts.size(), 9) << bench.op->prompts.join('|').toStdString();
    EXPECT_TRUE(bench.op->prompts.filter(QStringLiteral("表位")).isEmpty());
}

TEST(StationPositionsOnSimulator, ASilentUnitAndAStoppedOneEndAloneWhileTheOthersPass)
{
    SimulatedPass bench({"--unit", "41"});
    const QList<Record> records = bench.run([](SimulatedPass& b) {
        ASSERT_EQ(b.control->ask("unit 2 fault silent"), "ok");
        // Position 3 stopped by the operator at the reset.
        b.op->onPrompt = [&b](const QString& prompt) {
            if (prompt.contains(QStringLiteral("复位")))
                b.pass->stop(2);
        };
    });
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0].verdict, Verdict::Pass) << records[0].stopReason.toStdString();
    EXPECT_EQ(records[3].verdict, Verdict::Pass) << records[3].stopReason.toStdString();
    EXPECT_EQ(records[1].stoppedStep, "connect");
    EXPECT_EQ(records[1].verdict, Verdict::Error);
    EXPECT_EQ(records[2].verdict, Verdict::Incomplete);
    EXPECT_EQ(records[2].stopReason, StoppedByOperatorText());
    // The stopped unit keeps its compensation cleared and was written nothing after.
    const QJsonObject stopped = bench.state(3);
    EXPECT_EQ(LeftGains(records[2]), StateGains(stopped));
    for (const QJsonValue& c : stopped["compensation"].toArray())
        EXPECT_EQ(c.toInt(), 0);
}

} // namespace kv::station::test
