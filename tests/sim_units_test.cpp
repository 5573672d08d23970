// kv3370-sim --units N: several units on one source, through the control channel's logic, the
// instruments and the running process.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include <memory>

#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/control.h"
#include "sim/instruments.h"
#include "sim/sim_options.h"
#include "sim/transducer_model.h"
#include "sim/unit.h"
#include "tests/sim_bench.h"

using namespace kv;
using namespace kv::sim;
using kv::test::ControlClient;
using kv::test::PtyWire;
using kv::test::SimRun;

namespace {

// Three units of their own errors on one source, settled at once.
struct ThreeUnits {
    // Owns the models, while the set holds bare pointers to them. The unique_ptr keeps each model
    // at its address when the vector grows, and being declared first it outlives the set.
    std::vector<std::unique_ptr<TransducerModel>> models;
    UnitSet set;
    ThreeUnits()
    {
        for (int k = 0; k < 3; ++k) {
            models.push_back(std::make_unique<TransducerModel>());
            models.back()->settleSeconds = 0;
            // The seeds are 40, 41 and 42, so a test can work out a unit's errors again with
            // DrawUnit(40 + k).
            models.back()->setUnit(DrawUnit(40 + k));
            // Units and links are matched by index: models[0] is unit 1 at /dev/com1. Commands
            // count units from 1, the vectors from 0.
            set.units.push_back(models.back().get());
            set.links.push_back("/dev/com" + std::to_string(k + 1));
        }
    }
    std::string ask(const std::string& line) { return UnitsCommand(set, line); }
};

std::vector<std::string> words(const QStringList& args)
{
    std::vector<std::string> out;
    for (const QString& a : args)
        out.push_back(a.toStdString());
    return out;
}

QByteArray frame(uint8_t station, uint8_t fn, uint16_t reg, uint16_t data)
{
    const Frame f = BuildFrame(station, fn, reg, data);
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<int>(f.size()));
}

// One register word over a unit's own line; -1 without a reply.
int readWord(PtyWire& wire, uint16_t reg)
{
    // Station 1 goes into each request, whichever unit is meant: the units are told apart by their
    // lines, not by their addresses.
    if (!wire.send(frame(1, FnReadRegisters, reg, 1)))
        return -1;
    // The value is in bytes 3 and 4, high byte first: 0x27 0x10 gives 10000. A reply of another
    // length counts as none. A 16-bit word is never negative here, so -1 cannot be mistaken for a
    // reading.
    const QByteArray reply = wire.receive(7, 1500);
    return reply.size() == 7 ? (uint8_t(reply[3]) << 8) | uint8_t(reply[4]) : -1;
}

} // namespace

TEST(SimulatedUnits, OneSourceFeedsEveryUnitWhileResetFaultAndVoltmeterAddressOne)
{
    ThreeUnits u;
    // A power factor of 0.5 means an angle of acos(0.5) = 60 degrees. Index 1 is phase B and index
    // 2 phase C, so the two checks also show that "all" reaches past the first phase.
    EXPECT_EQ(u.ask("source all pf 0.5 current 0.8"), "ok");
    for (const auto& m : u.models) {
        EXPECT_NEAR(m->source()[1].angleDeg, 60.0, 1e-9);
        EXPECT_DOUBLE_EQ(m->source()[2].current, 0.8);
    }
    EXPECT_EQ(u.ask("source b voltage 0.5"), "ok");
    for (const auto& m : u.models) {
        // Naming one phase changes that phase in each unit and leaves phase A at its rated 1.0.
        // The reset check further down relies on A still having its full voltage.
        EXPECT_DOUBLE_EQ(m->source()[1].voltage, 0.5);
        EXPECT_DOUBLE_EQ(m->source()[0].voltage, 1.0);
    }

    // Each unit's own outputs: code x 5 V / 3000 x (1 + its error).
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(u.ask("unit " + std::to_string(k + 1) + " voltmeter 2"),
                  FormatReal(5.0 * (1 + DrawUnit(40 + k).output[1]), 3))
            << k;

    // A reset of one unit leaves the others' readings where they are.
    u.models[0]->settleSeconds = u.models[1]->settleSeconds = 1.0;
    // Both units need a settling time for this. With 0 the reset unit would be back at its full
    // reading at once and the reset could not be seen.
    EXPECT_EQ(u.ask("unit 2 reset"), "ok");
    u.models[0]->measure();
    u.models[1]->measure();
    // Unit 1 stands near 10000, so 4000 is a wide bound. Unit 2 rises from zero again: with a time
    // constant of 1 s it passes 100, one per cent of the rated reading, after about 10 ms.
    EXPECT_GT(u.models[0]->measurements_[Measurement::PhaseVoltageA], 4000);
    EXPECT_LT(u.models[1]->measurements_[Measurement::PhaseVoltageA], 100);

    // A fault from the next request on, for that unit alone; none takes it back.
    EXPECT_EQ(u.ask("unit 3 fault silent"), "ok");
    const Frame f = BuildFrame(1, FnReadParameter, Param::Addr, 1);
    // The same request goes to both models, and the result tells whether a unit answers. Only the
    // faulty one may stay quiet, and after "none" it answers the identical frame again.
    EXPECT_TRUE(u.models[0]->handleFrame({}, f.data()));
    EXPECT_FALSE(u.models[2]->handleFrame({}, f.data()));
    EXPECT_EQ(u.ask("unit 3 fault none"), "ok");
    EXPECT_TRUE(u.models[2]->handleFrame({}, f.data()));
}

TEST(SimulatedUnits, StateReportsEveryUnitAndBadCommandsSayWhatIsAllowed)
{
    ThreeUnits u;
    // One unit gets a fault, so that the report has to show a value differing between units and
    // place it with the right one.
    u.ask("unit 2 fault late");
    const std::string state = u.ask("state");
    ASSERT_TRUE(state.starts_with("{\"units\":[{\"unit\":1,\"link\":\"/dev/com1\",\"fault\":\"none\",\"errors\":"))
        << state;
    EXPECT_NE(state.find("{\"unit\":2,\"link\":\"/dev/com2\",\"fault\":\"late\","), std::string::npos) << state;
    EXPECT_NE(state.find("{\"unit\":3,\"link\":\"/dev/com3\""), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with("}]}")) << state;
    // A unit's report is the model's own JSON object with three fields put in front. substr(1)
    // drops the model's opening brace, because the prefix already has one.
    EXPECT_EQ(u.ask("unit 3 state"), "{\"unit\":3,\"link\":\"/dev/com3\",\"fault\":\"none\","
                                         + u.models[2]->stateJson().substr(1));

    // The answers are compared as whole texts, so a change of wording in the commands has to be
    // made here too. A missing unit number appears as an empty one, hence "unit : allowed".
    const std::vector<std::pair<std::string, std::string>> refused{
        {"voltmeter 1", "error: voltmeter: each unit has its own outputs; allowed: unit 1 to 3 voltmeter 1|2"},
        {"unit 4 reset", "error: unit 4: allowed: unit 1 to 3"},
        {"unit 0 state", "error: unit 0: allowed: unit 1 to 3"},
        {"unit", "error: unit : allowed: unit 1 to 3"},
        {"unit 2 voltmeter 3", "error: unit 2 voltmeter 3: allowed: unit 2 voltmeter 1 or unit 2 voltmeter 2"},
        {"unit 2 fault loud", "error: unit 2 fault loud: allowed: none, silent, bad-crc, exception, short, trailing, "
                              "split, late, other-station"},
        {"unit 1 blink", "error: unit 1 blink: allowed: reset, voltmeter 1|2, state, fault NAME|none"},
        {"reset 2", "error: reset takes nothing; unit K reset resets one unit"},
        {"source pf 2", "error: source pf 2: allowed -1 to 1 (lagging)"},
    };
    // Unit 2 still has its late fault at this point. A refused "unit 2 fault loud" that cleared
    // the fault on its way would therefore show in the comparison.
    const std::string before = u.ask("state");
    for (const auto& [line, answer] : refused)
        EXPECT_EQ(u.ask(line), answer) << line;
    EXPECT_EQ(u.ask("state"), before); // none of them changed anything
}

TEST(SimulatedUnits, TheSwitchedVoltmeterHasAChannelPerUnitAndOutput)
{
    ThreeUnits u;
    SimInstruments bench(u.set.units);
    // A command without a reply comes out as "-". Where a number is expected, std::stod throws on
    // that and the test fails.
    auto ask = [&](SimInstrument which, const std::string& line) { return bench.command(which, line).value_or("-"); };
    // Channel 2 (K - 1) + output: unit 1 on 1 and 2 as with one unit, unit 3's output 2 on 6.
    const std::pair<int, std::pair<int, int>> channels[] = {{1, {0, 1}}, {2, {0, 2}}, {3, {1, 1}}, {6, {2, 2}}};
    // "at" holds the index of the model, from 0, and the output, from 1. Channel 3 is 2 x (2 - 1)
    // + 1, which is output 1 of unit 2, or {1, 1}.
    for (const auto& [channel, at] : channels) {
        ask(SimInstrument::Voltmeter, "ROUT:CLOS (@" + std::to_string(channel) + ")");
        EXPECT_NEAR(std::stod(ask(SimInstrument::Voltmeter, "MEAS:VOLT:DC?")),
                    u.models[at.first]->outputVoltage(at.second), 1e-6)
            << channel;
    }
    // Asked before the bad channel is tried: it shows that the four selections above raised no
    // error, so the next one must come from channel 7. Three units with two outputs each end at
    // channel 6.
    EXPECT_EQ(ask(SimInstrument::Voltmeter, "SYST:ERR?"), "0,\"No error\"");
    ask(SimInstrument::Voltmeter, "ROUT:CLOS (@7)");
    EXPECT_EQ(ask(SimInstrument::Voltmeter, "SYST:ERR?"), "-222,\"Data out of range\"");

    // The source moves every unit, and its output off takes the setting off all of them.
    ask(SimInstrument::Source, "SOUR:CURR 5");
    // The models see no current while the output is off, but the source keeps its setting:
    // switched on again, SOUR:CURR 5 is back as 0.5 of the rated current without being sent a
    // second time.
    ask(SimInstrument::Source, "OUTP OFF");
    for (const auto& m : u.models)
        EXPECT_DOUBLE_EQ(m->source()[0].current, 0.0);
    ask(SimInstrument::Source, "OUTP ON");
    for (const auto& m : u.models)
        EXPECT_DOUBLE_EQ(m->source()[2].current, 0.5);
}

TEST(SimulatorUnitOptions, UnitsTakeOneLinkOrOnePerUnitAndSeedsThatFit)
{
    SimOptions o;
    // An empty string means the options were accepted. A single --link is a stem to which the unit
    // numbers 1 to 3 are added; with one --link per unit the paths are taken as given.
    ASSERT_EQ(ParseSimOptions(words({"--units", "3", "--link", "/x/com", "--unit", "7"}), o), "");
    EXPECT_EQ(o.units, 3);
    EXPECT_EQ(o.links, (std::vector<std::string>{"/x/com1", "/x/com2", "/x/com3"}));
    SimOptions each;
    ASSERT_EQ(ParseSimOptions(words({"--units=2", "--link", "/a", "--link", "/b", "--unit-errors", "/e1",
                                     "--unit-errors", "/e2"}),
                              each),
              "");
    EXPECT_EQ(each.links, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(each.unitErrorFiles, (std::vector<std::string>{"/e1", "/e2"}));
    SimOptions shared;
    ASSERT_EQ(ParseSimOptions(words({"--units", "2", "--link", "/a", "--unit-errors", "/e"}), shared), "");
    EXPECT_EQ(shared.unitErrorFiles, (std::vector<std::string>{"/e", "/e"}));
    SimOptions plain; // without --units: one link, as always
    ASSERT_EQ(ParseSimOptions(words({"--link", "/a"}), plain), "");
    // 0 stands for the option not being given. It cannot come from the command line, where --units
    // 0 is refused, and the list of links is filled only for --units.
    EXPECT_EQ(plain.units, 0);
    EXPECT_TRUE(plain.links.empty());

    struct Row {
        QStringList args;
        std::string line;
    };
    // For the seed row: unit k takes the first seed plus k, so four units need three seeds above
    // the first. 4294967295 - 3 = 4294967292 is the highest start, while 4294967294 would end at
    // 4294967297.
    const Row rows[] = {
        {{"--units", "0", "--link", "/a"}, "kv3370-sim: --units 0: out of range; allowed: 1 to 16 units"},
        {{"--units", "17", "--link", "/a"}, "kv3370-sim: --units 17: out of range; allowed: 1 to 16 units"},
        {{"--units", "3", "--link", "/a", "--link", "/b"},
         "kv3370-sim: --link given 2 times for --units 3; allowed: once (PATH1 to PATH3) or once per unit"},
        {{"--units", "2", "--link", "/a", "--link", "/a"},
         "kv3370-sim: --link /a given for two units; allowed: one link per unit"},
        {{"--units", "3", "--link", "/a", "--unit-errors", "/e", "--unit-errors", "/f"},
         "kv3370-sim: --unit-errors given 2 times for --units 3; allowed: once (the same errors for every unit) or "
         "once per unit"},
        {{"--units", "4", "--link", "/a", "--unit", "4294967294"},
         "kv3370-sim: --unit 4294967294 with --units 4: the seeds pass 4294967295; allowed: a seed 0 to 4294967292"},
        {{"--units", "2"}, "kv3370-sim: --link PATH is missing; it names where the link to the line goes"},
    };
    for (const Row& r : rows) {
        // Fresh options for each row, so nothing a refused command line has left behind reaches
        // the next.
        SimOptions bad;
        EXPECT_EQ(ParseSimOptions(words(r.args), bad), r.line) << r.args.join(' ').toStdString();
    }
}

// The running simulator: a line per unit, each answering for itself, one source and one
// control channel for all, the links taken away at the end.
TEST(SimulatorUnits, EveryUnitHasItsOwnLineAndTheControlChannelReachesEach)
{
    // %D and run.path() name the same directory. The units draw their errors from seeds 11, 12 and
    // 13, and a settling time of 0 lets readings follow a source command at once.
    SimRun run({"--units", "3", "--link", "%D/com", "--control", "%D/control", "--log", "%D/wire.log", "--unit", "11",
                "--settle", "0"});
    ASSERT_TRUE(run.ready()) << run.errorText().toStdString();
    ControlClient control(run.path("control"));
    ASSERT_TRUE(control.connected());
    std::vector<std::unique_ptr<PtyWire>> wires;
    for (int k = 1; k <= 3; ++k) {
        wires.push_back(std::make_unique<PtyWire>(run.path("com" + QString::number(k))));
        ASSERT_TRUE(wires.back()->open()) << k;
    }
    EXPECT_FALSE(QFileInfo::exists(run.path("com")));

    // Each line reads its own unit: voltage A is 10000 x (1 + that unit's channel 0 error).
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(readWord(*wires[k], Measurement::PhaseVoltageA), 10000 * (1 + DrawUnit(11 + k).sensitivity[0]), 1)
            << k;
    // One source for all: half the current on every line.
    ASSERT_EQ(control.ask("source current 0.5"), "ok");
    // Channels 0 to 2 of the sensitivities belong to the voltages and 3 to 5 to the currents, so
    // current A takes index 3. Half of the rated 10000 is 5000, before the unit's own error.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(readWord(*wires[k], Measurement::PhaseCurrentA), 5000 * (1 + DrawUnit(11 + k).sensitivity[3]), 1)
            << k;
    // Unit 2 falls silent; 1 and 3 go on answering.
    ASSERT_EQ(control.ask("unit 2 fault silent"), "ok");
    // -1 is the expected result here: the request is sent, but no reply of seven bytes comes back.
    EXPECT_EQ(readWord(*wires[1], Measurement::PhaseVoltageA), -1);
    EXPECT_GT(readWord(*wires[0], Measurement::PhaseVoltageA), 0);
    EXPECT_GT(readWord(*wires[2], Measurement::PhaseVoltageA), 0);
    const std::string state = control.ask("state");
    EXPECT_NE(state.find("\"unit\":2,\"link\":\"" + run.path("com2").toStdString() + "\",\"fault\":\"silent\""),
              std::string::npos)
        << state;

    // The wire log names the unit of every line.
    QFile log(run.path("wire.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains("unit 2: no answer, silent fault")) << text.toStdString();
    EXPECT_TRUE(text.contains("unit 3: kv3370-sim at " + run.path("com3"))) << text.toStdString();

    wires.clear();
    run.stop();
    for (int k = 1; k <= 3; ++k)
        EXPECT_FALSE(QFileInfo::exists(run.path("com" + QString::number(k)))) << k;
}

// A unit unplugged takes its own line away; the simulator serves the others until the last goes.
TEST(SimulatorUnits, AVanishedUnitsLineGoesWhileTheOthersStay)
{
    // Each unit answers one request and goes at its second. The count is kept per unit: after two
    // requests to the first, the other still answers its own first one.
    SimRun run({"--units", "2", "--link", "%D/a", "--link", "%D/b", "--vanish-after", "1"});
    ASSERT_TRUE(run.ready()) << run.errorText().toStdString();
    PtyWire a(run.path("a")), b(run.path("b"));
    ASSERT_TRUE(a.open() && b.open());
    EXPECT_GT(readWord(a, Measurement::PhaseVoltageA), 0);
    EXPECT_EQ(readWord(a, Measurement::PhaseVoltageA), -1); // its second request: gone
    // Up to 50 polls of 20 ms give the simulator about a second to react; the loop ends early once
    // the path is gone.
    for (int n = 0; n < 50 && QFileInfo::exists(run.path("a")); ++n)
        usleep(20000);
    EXPECT_FALSE(QFileInfo::exists(run.path("a")));
    EXPECT_TRUE(run.running());
    EXPECT_GT(readWord(b, Measurement::PhaseVoltageA), 0);
    EXPECT_TRUE(QFileInfo::exists(run.path("b")));
}
