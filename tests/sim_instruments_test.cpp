/*
 * Checks the simulated source, voltmeter, reference meter and relay, first by handing command
 * lines straight to the instrument object, then over TCP through the real client. The instruments
 * share one transducer model, so a setting made on the source shows up in the model's inputs and
 * in the meter's readings. The in-process tests each build a fresh bench, while the last one
 * starts a separate simulator process and finds it by port number.
 */
#include <gtest/gtest.h>

#include <random>

#include "device/register_map.h"
#include "instruments/scpi_client.h"
#include "sim/instruments.h"
#include "sim/transducer_model.h"
#include "tests/sim_process.h"

using namespace kv;
using namespace kv::sim;
using namespace kv::instruments;

namespace {

// The model is declared before the instruments because they are constructed from it, and members
// are initialised in declaration order. Settling time is set to zero so that tests see final
// readings at once; the relay test sets it back. A command that gives no answer comes back as "-",
// which keeps silence distinct from an empty answer.
struct SimBench {
    TransducerModel model;
    SimInstruments instruments{model};
    SimBench() { model.settleSeconds = 0; }
    std::string source(const std::string& line) { return instruments.command(SimInstrument::Source, line).value_or("-"); }
    std::string ask(SimInstrument which, const std::string& line)
    {
        return instruments.command(which, line).value_or("-");
    }
};

} // namespace

TEST(SimulatedInstruments, SettingTheSourceMovesTheModelsSource)
{
    SimBench b;
    // The model holds fractions of nominal, here 220 V and 10 A: 110 V becomes 0.5 and 2.5 A
    // becomes 0.25. A header without a number sets all three phases, one with a number sets just
    // that phase, and lower case is accepted.
    EXPECT_EQ(b.source("SOUR:VOLT 110"), "-");
    EXPECT_EQ(b.source("SOUR:CURR2 2.5"), "-");
    EXPECT_EQ(b.source("sour:pf3 0.5"), "-");
    const Source& s = b.model.source();
    for (int k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(s[k].voltage, 0.5) << k;
    EXPECT_DOUBLE_EQ(s[0].current, 1.0);
    EXPECT_DOUBLE_EQ(s[1].current, 0.25);
    // A power factor of 0.5 is stored as its angle, acos 0.5 = 60 degrees, hence the tolerance
    // where the other values are compared exactly.
    EXPECT_NEAR(s[2].angleDeg, 60.0, 1e-9);
    EXPECT_DOUBLE_EQ(s[0].angleDeg, 0.0);
    EXPECT_EQ(b.source("SOUR:CURR2?"), "+2.500000E+00");
    EXPECT_EQ(b.source("SYST:ERR?"), "0,\"No error\"");

    // Output off: nothing on the unit's inputs; on again: the setting as it was.
    b.source("OUTP OFF");
    EXPECT_DOUBLE_EQ(b.model.source()[1].voltage, 0.0);
    EXPECT_DOUBLE_EQ(b.model.source()[1].current, 0.0);
    EXPECT_EQ(b.source("OUTP?"), "0");
    b.source("OUTP ON");
    EXPECT_DOUBLE_EQ(b.model.source()[1].current, 0.25);
}

TEST(SimulatedInstruments, MistakesGoToTheirInstrumentsErrorQueueAndChangeNothing)
{
    SimBench b;
    const Source before = b.model.source();
    EXPECT_EQ(b.source("SOUR:VOLT 400"), "-");
    EXPECT_EQ(b.source("SOUR:VOLT4 100"), "-");
    EXPECT_EQ(b.source("SOUR:CURR abc"), "-");
    EXPECT_EQ(b.model.source(), before);
    // Asked while the source still has three errors waiting, which shows that the queues are
    // separate.
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "SYST:ERR?"), "0,\"No error\"");
    // Errors come out oldest first, and reading one removes it: 400 V is out of range, phase 4
    // makes an unknown header, and "abc" is no number. The fourth query finds the queue empty.
    EXPECT_EQ(b.source("SYST:ERR?"), "-222,\"Data out of range\"");
    EXPECT_EQ(b.source("SYST:ERR?"), "-113,\"Undefined header\"");
    EXPECT_EQ(b.source("SYST:ERR?"), "-224,\"Illegal parameter value\"");
    EXPECT_EQ(b.source("SYST:ERR?"), "0,\"No error\"");
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "ROUT:CLOS (@3)"), "-");
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "SYST:ERR?"), "-222,\"Data out of range\"");
}

TEST(SimulatedInstruments, TheVoltmeterReadsTheOutputItsSwitchHasClosed)
{
    SimBench b;
    b.model.params_[Param::Out0_Code] = 3000;
    b.model.params_[Param::Out1_Code] = 1500;
    // No switch command has been sent yet, so this also pins the starting position: output 0,
    // where code 3000 reads as 5 V. Half the code on the other output then gives 2.5 V.
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "MEAS:VOLT:DC?"), "+5.000000E+00");
    b.ask(SimInstrument::Voltmeter, "ROUT:CLOS (@2)");
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "MEAS:VOLT:DC?"), "+2.500000E+00");
    EXPECT_EQ(b.ask(SimInstrument::Voltmeter, "*IDN?"), "KV3370-SIM,VOLTMETER,1002,1.0");
}

TEST(SimulatedInstruments, TheReferenceMeterReadsTheSourceWithItsOwnSmallErrors)
{
    SimBench b;
    b.source("SOUR:PF 0.5");
    const auto read = [&](const std::string& q) { return std::stod(b.ask(SimInstrument::ReferenceMeter, q)); };
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        const std::string ch = " (@" + std::to_string(k) + ")";
        const double u = read("MEAS:VOLT?" + ch);
        const double i = read("MEAS:CURR?" + ch);
        EXPECT_NEAR(u, 220.0, 0.1);
        // Near but not equal: a meter that merely echoed the source's setting would pass the
        // tolerance and fail here.
        EXPECT_NE(u, 220.0);
        EXPECT_NEAR(i, 10.0, 0.01);
        EXPECT_NE(i, 10.0);
        // Power is compared with the meter's own voltage and current, not with the nominal 1100 W.
        // A voltage error of 0.1 V alone would shift the product by 0.5 W, far beyond this
        // tolerance. The reactive part uses sin 60 degrees, the square root of 3 over 2.
        EXPECT_NEAR(read("MEAS:POW?" + ch), u * i * 0.5, 1e-3);
        EXPECT_NEAR(read("MEAS:POW:REAC?" + ch), u * i * std::sqrt(3.0) / 2, 1e-3);
    }
}

// Off and on again, the unit starts afresh: its readings rise from zero; on alone does nothing.
TEST(SimulatedInstruments, TheRelaySwitchedOffAndOnRestartsTheUnit)
{
    SimBench b;
    // With the bench's zero settling time the rise after a restart could not be seen. Ten seconds
    // is ten times this value, enough to come within 5 counts of the final 10000.
    b.model.settleSeconds = 1.0;
    b.model.advance(std::chrono::seconds(10));
    // The registers hold the last measurement, so measure() has to run before the value is read.
    const auto voltageA = [&] {
        b.model.measure();
        return b.model.measurements_[Measurement::PhaseVoltageA];
    };
    const uint16_t settled = voltageA();
    EXPECT_NEAR(settled, 10000, 5);
    EXPECT_EQ(b.ask(SimInstrument::Reset, "OUTP ON"), "-");
    EXPECT_EQ(voltageA(), settled) << "on while on is no power cycle";
    EXPECT_EQ(b.ask(SimInstrument::Reset, "OUTP OFF"), "-");
    EXPECT_EQ(b.ask(SimInstrument::Reset, "OUTP?"), "0");
    EXPECT_EQ(b.ask(SimInstrument::Reset, "OUTP ON"), "-");
    // No time is advanced between switching on and this reading, so it catches the unit at the
    // start of its rise, below one percent of the settled value.
    EXPECT_LT(voltageA(), 100);
    b.model.advance(std::chrono::seconds(10));
    EXPECT_NEAR(voltageA(), 10000, 5);
    EXPECT_EQ(b.ask(SimInstrument::Reset, "OUTP MAYBE"), "-");
    EXPECT_EQ(b.ask(SimInstrument::Reset, "SYST:ERR?"), "-224,\"Illegal parameter value\"");
    EXPECT_EQ(b.ask(SimInstrument::Reset, "*IDN?"), "KV3370-SIM,RELAY,1004,1.0");
}

// The simulator's instruments over TCP, spoken to as the shipped bench file names them.
TEST(SimulatedBench, TheShippedBenchFileDrivesTheSimulatorsInstruments)
{
    BenchParse p = LoadBenchFile(KV3370_SOURCE_DIR "/docs/bench-sim.json");
    ASSERT_TRUE(p.bench) << p.error.toStdString();
    // Eight engineers' tests share the machine: a base port of its own, tried until free.
    std::mt19937 rng(std::random_device{}());
    std::unique_ptr<kv::test::SimProcess> sim;
    int base = 0;
    for (int attempt = 0; attempt < 10 && !(sim && sim->ready()); ++attempt) {
        // The base lies between 20000 and 59999, so the ports counted up from it below still fit
        // in 16 bits.
        base = 20000 + int(rng() % 40000);
        sim = std::make_unique<kv::test::SimProcess>(QStringList{"--instruments", QString::number(base), "--settle", "0"});
    }
    ASSERT_TRUE(sim && sim->ready());
    // These are copies, so the port changes leave the loaded bench as the file gave it. The order
    // source, voltmeter, reference meter must match the simulator's, which listens on consecutive
    // ports from the base.
    Instrument src = p.bench->source, dmm = p.bench->voltmeters[0], ref = *p.bench->referenceMeter;
    src.connection.port = quint16(base);
    dmm.connection.port = quint16(base + 1);
    ref.connection.port = quint16(base + 2);
    ScpiClient source(src), voltmeter(dmm), meter(ref);
    for (ScpiClient* c : {&source, &voltmeter, &meter})
        ASSERT_TRUE(c->open().ok()) << c->instrument().role.toStdString();
    EXPECT_EQ(source.identify().answer, "KV3370-SIM,SOURCE,1001,1.0");

    ASSERT_TRUE(source.setFrom("voltage", {110.0, 0, 0}).ok());
    double u = 0;
    ASSERT_TRUE(meter.queryNumber(FillTemplate(ref.commands.value("voltage"), {std::nullopt, 2, 0}), u).ok());
    EXPECT_NEAR(u, 110.0, 0.05);

    // The bench file's limits let 299 V through; the simulated source's own refuse 301 V
    // only in its error queue, which the client reads out after the setting.
    src.limits["voltage"] = {0, 400};
    ScpiClient wide(src);
    ASSERT_TRUE(wide.open().ok());
    const ScpiOutcome e = wide.setFrom("voltage", {301.0, 0, 0});
    // The kind of failure matters as much as the failure: it shows that the command passed the
    // client's own limits and was refused by the instrument.
    EXPECT_EQ(e.failure, ScpiFailure::InstrumentError);
    EXPECT_TRUE(e.reason.endsWith("-222,\"Data out of range\"")) << e.reason.toStdString();

    ASSERT_TRUE(voltmeter.setFrom("switch", {std::nullopt, 0, 1}).ok());
    double v = 0;
    ASSERT_TRUE(voltmeter.queryNumber(dmm.commands.value("read"), v).ok());
    EXPECT_NEAR(v, 5.0, 1e-6);
    // The log comes from another process, so it is waited for. It confirms the text the simulator
    // received for the first setting, not just its effect.
    EXPECT_TRUE(sim->waitForLog("source: SOUR:VOLT 110"));
}
