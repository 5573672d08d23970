// The device commands as operations, run on the in-process transducer without a window.

#include <gtest/gtest.h>

#include "commands/commands.h"
#include "device/register_map.h"
#include "tests/fixtures.h"
#include "tests/scripted_device.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

// Gives each test an open port at the default line setting and the in-process transducer behind
// it. failFrom counts from the moment it is called, so it belongs directly before the operation it
// is meant for: with 30 requests seen, failFrom(4) lets the 31st to 33rd through and the 34th is
// the first to fail. The fault then stays on until setFault(Fault::None), so a test has to clear
// it before it expects answers again.
class CommandsTest : public InProcessTest {
protected:
    void SetUp() override
    {
        InProcessTest::SetUp();
        openAtDefault();
    }
    // The fault from the operation's n-th request on (1 = its first).
    void failFrom(int n, Fault fault = Fault::Silent) { model().setFault(fault, model().requestsSeen() + n - 1); }
    // A copy of `count` registers starting at `first`, so that a block can be compared in one
    // expression. Nothing checks the range: first + count has to stay within params_.
    std::vector<uint16_t> params(int first, int count) const
    {
        return {model().params_.begin() + first, model().params_.begin() + first + count};
    }
    SerialLink& link = Link();
};

} // namespace

TEST_F(CommandsTest, SearchFindsTheTransducerAndTellsEachAttempt)
{
    // The high byte is one less than the baud index in the settings used here: 0x0703 goes with
    // index 8 (38400), 0x0603 with 7 (19200) and 0x0503 with 6.
    model().params_[Param::Comm_Cfg] = 0x0703; // 38400 bit/s: found at attempt 8
    model().params_[Param::Addr] = 9;
    int attempts = 0, opened = 0;
    std::vector<uint16_t> commCfgs;
    SearchHooks hooks;
    hooks.attempt = [&](const LineAttempt&) { ++attempts; };
    hooks.opened = [&] { ++opened; };
    hooks.commCfg = [&](uint16_t v) { commCfgs.push_back(v); };
    const SearchResult r = Search(link, 1, hooks);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.attempts.size(), 8u);
    EXPECT_EQ(r.found->baudIndex, 8);
    EXPECT_EQ(r.found->parityCode, 1);
    EXPECT_EQ(r.found->stopBitCode, 1);
    EXPECT_EQ(r.address, 9);
    // The attempt and opened hooks run once per line setting tried. The commCfg hook runs only for
    // the probe that was answered, hence a single value.
    EXPECT_EQ(attempts, 8);
    EXPECT_EQ(opened, 8);
    EXPECT_EQ(commCfgs, std::vector<uint16_t>{0x0703});
    EXPECT_EQ(r.attempts[0].outcome.stop, Stop::LinkFailed);
    // Step 1 of an attempt is opening the port, step 2 the first request on it.
    EXPECT_EQ(r.attempts[0].outcome.step, 2); // the Comm_Cfg probe at 300 bit/s
    EXPECT_EQ(r.attempts[0].outcome.link.outcome, LinkOutcome::NoReply);
    EXPECT_EQ(PortState.savedSettings, (LineSettings{38400, Parity::None, 1}));
    // Every probe asks station 0.
    for (const Frame& f : line->frames)
        EXPECT_EQ(f[0], 0);
}

TEST_F(CommandsTest, SearchThatFindsNothing)
{
    struct Row {
        const char* what;
        bool present;
        int opened;
        LinkOutcome outcome;
        int step;
    };
    // Without an answer the search goes through its 40 line settings to the end, even when the
    // port cannot be opened. The rows differ in where an attempt stops: at the opening, step 1, or
    // at the unanswered probe, step 2.
    const Row rows[] = {
        {"missing port", false, 0, LinkOutcome::OpenFailed, 1},
        {"silent transducer", true, 40, LinkOutcome::NoReply, 2},
    };
    for (const Row& r : rows) {
        line->present = r.present;
        model().setFault(r.present ? Fault::Silent : Fault::None);
        const SearchResult s = Search(link, 1);
        EXPECT_FALSE(s.ok()) << r.what;
        // An assertion, because back() below needs a list that is not empty.
        ASSERT_EQ(s.attempts.size(), 40u) << r.what;
        int opened = 0;
        for (const AttemptResult& a : s.attempts)
            opened += a.opened;
        EXPECT_EQ(opened, r.opened) << r.what;
        EXPECT_EQ(s.attempts.back().outcome.link.outcome, r.outcome) << r.what;
        EXPECT_EQ(s.attempts.back().outcome.step, r.step) << r.what;
    }
}

TEST_F(CommandsTest, ReadoutAndEnergyReset)
{
    ReadoutResult r = ReadMeasurements(link, 1);
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(r.wordCount, 29);
    EXPECT_EQ(r.words[0], 1200);
    EXPECT_EQ(r.words[17], model().measurements_[17]);

    struct Row {
        Fault fault;
        Stop stop;
        LinkOutcome outcome;
    };
    // On the plain link a short reply gets past the link, and the operation itself notices that
    // words are missing: Stop::ShortRead.
    const Row rows[] = {{Fault::Silent, Stop::LinkFailed, LinkOutcome::NoReply},
                        {Fault::BadCrc, Stop::LinkFailed, LinkOutcome::BadCrc},
                        {Fault::Exception, Stop::LinkFailed, LinkOutcome::Exception},
                        // The quick link refuses a byte count short of the count asked.
                        {Fault::ShortReply, QuickLink() ? Stop::LinkFailed : Stop::ShortRead,
                         LinkOutcome::ShortReply}};
    for (const Row& row : rows) {
        model().setFault(row.fault);
        r = ReadMeasurements(link, 1);
        EXPECT_EQ(r.outcome.stop, row.stop) << static_cast<int>(row.fault);
        // For ShortRead the link did not fail, so its outcome is not compared.
        if (row.stop == Stop::LinkFailed) {
            EXPECT_EQ(r.outcome.link.outcome, row.outcome) << static_cast<int>(row.fault);
        }
    }
    model().setFault(Fault::None);

    EnergyResetResult e = ResetEnergy(link, 1);
    EXPECT_TRUE(e.outcome.ok());
    EXPECT_EQ(e.cleared, 4);
    EXPECT_EQ(model().measurements_[0], 0);
    // The first reset left 0 here. With 7 in its place it shows that the refused fourth write
    // changed nothing, while the three before it were carried out.
    model().measurements_[3] = 7;
    failFrom(4, Fault::Exception);
    e = ResetEnergy(link, 1);
    EXPECT_EQ(e.cleared, 3);
    EXPECT_EQ(e.outcome.step, 4);
    EXPECT_EQ(e.outcome.link.outcome, LinkOutcome::Exception);
    EXPECT_EQ(e.outcome.link.exceptionCode, 4);
    EXPECT_EQ(model().measurements_[3], 7);
}

TEST_F(CommandsTest, GainClearingAndCalibration)
{
    ClearGainsResult c = ClearGainFactors(link, 1);
    EXPECT_TRUE(c.outcome.ok());
    EXPECT_EQ(params(Param::Gain, 15), std::vector<uint16_t>(15, 0));
    // The registers are cleared by one write each, so the sixth request is the sixth register:
    // five are cleared and the step is 6.
    failFrom(6);
    c = ClearGainFactors(link, 1);
    EXPECT_EQ(c.cleared, 5);
    EXPECT_EQ(c.outcome.step, 6);
    EXPECT_EQ(c.outcome.link.outcome, LinkOutcome::NoReply);
    model().setFault(Fault::None);

    // VIPC: the twelve channels outside 9..11; reactive: those three.
    model().raw_.fill(20000);
    // The expected gains fit 32768 × 20000 / average: 20000 gives 32768, and 10001 gives 65529.4,
    // kept as 65529. This is the smallest average whose gain still fits in 16 bits, since 10000
    // would give 65536.
    model().raw_[0] = 10001;
    int told = 0;
    GainHooks hooks;
    hooks.sample = [&](int n, const std::vector<uint16_t>& v) {
        told = n;
        EXPECT_EQ(v.size(), 12u);
    };
    GainResult g = CalibrateGains(link, 1, GainKind::Vipc, hooks);
    ASSERT_TRUE(g.outcome.ok());
    // The last sample number the hook was told: the averages come from eight reads, made before
    // the first gain is written.
    EXPECT_EQ(told, 8);
    EXPECT_EQ(g.channels, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14}));
    EXPECT_EQ(g.averages[0], 10001);
    EXPECT_EQ(g.gains[0], 65529u);
    // Back to the nominal value, so that channel 0 also ends at a gain of 32768.
    model().raw_[0] = 20000;
    g = CalibrateGains(link, 1, GainKind::Vipc);
    ASSERT_TRUE(g.outcome.ok());
    EXPECT_EQ(g.written, 12);
    EXPECT_EQ(model().params_[Param::Gain + 0], 32768);
    EXPECT_EQ(model().params_[Param::Gain + 9], 0); // cleared above, not a VIPC channel
    g = CalibrateGains(link, 1, GainKind::Reactive);
    ASSERT_TRUE(g.outcome.ok());
    EXPECT_EQ(g.channels, (std::vector<int>{9, 10, 11}));
    EXPECT_EQ(model().params_[Param::Gain + 9], 32768);

    // Where each failure stops.
    struct Row {
        const char* what;
        std::function<void()> arrange;
        Stop stop;
        int step;
        int written;
    };
    // The meaning of the step depends on where the operation stops. For a read it is the number of
    // the read. For a zero average it is the position of the channel, so channel 4 gives 5. For a
    // write the count starts again at 1: request 8 + 2 is the second write. A gain out of range
    // gives 0; 9000 would need 72817. In both arithmetic failures `written` is 0, so the gains are
    // checked before the first one is sent.
    const Row rows[] = {
        {"third read silent", [&] { failFrom(3); }, Stop::LinkFailed, 3, 0},
        {"short samples", [&] { model().setFault(Fault::ShortReply); },
         QuickLink() ? Stop::LinkFailed : Stop::ShortRead, 1, 0},
        {"gain too large", [&] { model().raw_[4] = 9000; }, Stop::OutOfRange, 0, 0},
        {"zero average", [&] { model().raw_[4] = 0; }, Stop::Error, 5, 0},
        {"second write refused", [&] { failFrom(8 + 2, Fault::Exception); }, Stop::LinkFailed, 2, 1},
    };
    for (const Row& r : rows) {
        // Faults and raw values last from row to row, so both are reset before the row arranges
        // its own.
        model().setFault(Fault::None);
        model().raw_.fill(20000);
        r.arrange();
        g = CalibrateGains(link, 1, GainKind::Vipc);
        EXPECT_EQ(g.outcome.stop, r.stop) << r.what;
        EXPECT_EQ(g.outcome.step, r.step) << r.what;
        EXPECT_EQ(g.written, r.written) << r.what;
    }
    // `g` still holds the result of the last row, the refused write. A row added after it would
    // change what is checked here.
    EXPECT_EQ(g.outcome.link.outcome, LinkOutcome::Exception);
    model().setFault(Fault::None);
    model().raw_[4] = 0;
    EXPECT_EQ(CalibrateGains(link, 1, GainKind::Vipc).outcome.error->message(), "Division by zero");
}

TEST_F(CommandsTest, PhaseCompensation)
{
    // Clearing, with the second write failing.
    EXPECT_TRUE(ClearPhaseCompensation(link, 1).outcome.ok());
    failFrom(2);
    PhaseWriteResult cleared = ClearPhaseCompensation(link, 1);
    EXPECT_EQ(cleared.written, 1);
    EXPECT_EQ(cleared.outcome.step, 2);
    model().setFault(Fault::None);

    // At pf 0.5 against a reference of 0.5 x Un x In every count is 0; one phase off by a bit.
    model().measurements_[17] = 5000;
    model().measurements_[18] = 5100;
    model().measurements_[19] = 5000;
    int asked = 0;
    std::vector<int> told;
    PhaseHooks hooks;
    hooks.written = [&](int n, uint8_t) { told.push_back(n); };
    // The reference comes through a callback, because the window or the station supplies it. It is
    // asked once for the operation, not once per phase, and only after the powers have been read.
    PhaseCompensationResult r = CompensatePhases(
        link, 1, [&] { return ++asked, 1100.0; }, 220, 10, hooks);
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(r.powers, (std::array<uint16_t, 3>{5000, 5100, 5000}));
    EXPECT_EQ(r.counts[0], 0);
    // A larger power means a smaller angle, so 5100 against 5000 turns the count negative.
    EXPECT_LT(r.counts[1], 0);
    EXPECT_EQ(told, (std::vector<int>{1, 2, 3}));
    // A register holds the count as its low byte, so a negative one is stored as 256 plus the
    // count: -1 would be 255.
    EXPECT_EQ(params(Param::Phase_Comp, 3),
              (std::vector<uint16_t>{0, static_cast<uint16_t>(r.counts[1] & 0xFF), 0}));

    // The power read fails: the reference is never asked.
    failFrom(1);
    asked = 0;
    r = CompensatePhases(link, 1, [&] { return ++asked, 1100.0; }, 220, 10);
    EXPECT_FALSE(r.powersRead);
    EXPECT_EQ(r.outcome.link.outcome, LinkOutcome::NoReply);
    EXPECT_EQ(asked, 0);
    model().setFault(Fault::None);

    // Outside acos's domain: the error, with the domain report left for the boundary.
    model().measurements_[18] = 12000;
    r = CompensatePhases(link, 1, [] { return 1100.0; }, 220, 10);
    EXPECT_EQ(r.outcome.stop, Stop::Error);
    EXPECT_EQ(r.outcome.step, 2);
    // The phases are computed and written in turn, not computed first and then written together.
    // Phase 1 is therefore already in the transducer when phase 2 fails, and stays there.
    EXPECT_EQ(r.writtenCount, 1);
    EXPECT_EQ(r.outcome.error->message(), "Invalid floating point operation");
    // The test takes the report here in place of the boundary, so that it is not left waiting for
    // a later one.
    const auto reports = TakeDomainReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text, "acos: DOMAIN error");

    // A count outside -128..127 is not written.
    model().measurements_[18] = 0;
    // Power 0 is a quarter turn, far from the 60 degrees of a power factor of 0.5, and the count
    // becomes larger than a signed byte holds.
    r = CompensatePhases(link, 1, [] { return 1100.0; }, 220, 10);
    EXPECT_EQ(r.outcome.stop, Stop::OutOfRange);
    EXPECT_EQ(r.outcome.step, 2);
    EXPECT_GT(r.counts[1], 127);
}

TEST_F(CommandsTest, PhaseCompensationReadAndTypedWrite)
{
    // Registers 41 to 43 hold the counts of the three phases. Each is read by a request of its
    // own, so losing the third leaves two values read.
    model().params_[41] = 3, model().params_[42] = 250, model().params_[43] = 7;
    PhaseReadResult r = ReadPhaseCompensation(link, 1);
    ASSERT_TRUE(r.outcome.ok());
    EXPECT_EQ(r.values, (std::array<uint16_t, 3>{3, 250, 7}));
    failFrom(3);
    r = ReadPhaseCompensation(link, 1);
    EXPECT_EQ(r.readCount, 2);
    EXPECT_EQ(r.outcome.step, 3);
    model().setFault(Fault::None);

    bool told = false;
    PhaseTypedHooks hooks;
    hooks.written = [&] { told = true; };
    // This is the test's own clock, so the wait shows as a difference in its count.
    const uint32_t before = clock.now;
    // Both ways of typing the byte are accepted: -1 and 255 end as 255 in the register.
    PhaseTypedWriteResult w = WritePhaseCompensation(link, 1, {-1, 255, 0}, hooks);
    ASSERT_TRUE(w.outcome.ok());
    EXPECT_TRUE(told);
    EXPECT_TRUE(w.powersRead);
    EXPECT_GE(clock.now - before, 500u); // the wait before the powers are read
    EXPECT_EQ(params(41, 3), (std::vector<uint16_t>{255, 255, 0}));

    const auto frames = line->frames.size();
    // The first value is valid and the second is not. As no frame goes out, the three values are
    // checked together before the first write.
    w = WritePhaseCompensation(link, 1, {0, 256, 0});
    EXPECT_EQ(w.outcome.stop, Stop::OutOfRange);
    EXPECT_EQ(line->frames.size(), frames); // nothing sent
    // Three writes and then the power read: the fourth request is that read, so the counts are in
    // the transducer although the operation reports a failure.
    failFrom(4);
    w = WritePhaseCompensation(link, 1, {1, 2, 3});
    EXPECT_EQ(w.written, 3);
    EXPECT_EQ(w.outcome.step, 4);
    EXPECT_FALSE(w.powersRead);
}

TEST_F(CommandsTest, AnalogOutputCalibration)
{
    // The callback stands for the user measuring the output. It runs after the first write, which
    // is why the register already holds 3000 inside it.
    AnalogResult r = CalibrateAnalogOutput(link, 1, 1, 3000, [&]() -> std::optional<float> {
        EXPECT_EQ(model().params_[Param::Out1_Code], 3000);
        return 2.5f;
    });
    EXPECT_TRUE(r.outcome.ok());
    EXPECT_TRUE(r.set.written);
    ASSERT_TRUE(r.correct);
    // The corrected code is code × 5 / measured voltage: 3000 × 5 / 2.5 = 6000.
    EXPECT_EQ(r.correct->corrected, 6000);
    EXPECT_TRUE(r.correct->written);
    EXPECT_EQ(model().params_[Param::Out1_Code], 6000);

    // Out of range before anything is sent, and after the measurement.
    const auto frames = line->frames.size();
    // 70000 does not fit in a 16-bit register, so the operation ends before the write and before
    // the measurement is asked for.
    r = CalibrateAnalogOutput(link, 1, 0, 70000, []() -> std::optional<float> {
        ADD_FAILURE() << "no measurement without a code";
        return 1;
    });
    EXPECT_EQ(r.outcome.stop, Stop::OutOfRange);
    EXPECT_EQ(r.outcome.step, 1);
    EXPECT_EQ(line->frames.size(), frames);
    // 30000 × 5 / 2 = 75000 is too large for the register. The first write has been made by then,
    // so the output keeps 30000 and the failure is in step 2.
    r = CalibrateAnalogOutput(link, 1, 0, 30000, [] { return std::optional<float>(2.0f); });
    EXPECT_TRUE(r.set.written);
    EXPECT_FALSE(r.correct->inRange);
    EXPECT_EQ(r.outcome.stop, Stop::OutOfRange);
    EXPECT_EQ(r.outcome.step, 2);
    EXPECT_EQ(model().params_[Param::Out0_Code], 30000);

    // A voltage not confirmed: the first code stays, nothing is corrected.
    r = CalibrateAnalogOutput(link, 1, 0, 3125, [] { return std::optional<float>(); });
    EXPECT_EQ(r.outcome.stop, Stop::NotConfirmed);
    EXPECT_FALSE(r.correct);
    EXPECT_EQ(line->frames.back(), BuildFrame(1, FnWriteParameter, Param::Out0_Code, 3125));
    EXPECT_EQ(model().params_[Param::Out0_Code], 3125);

    // A failed first write ends it: no output was set to measure.
    const auto sent = line->frames.size();
    failFrom(1, Fault::Exception);
    r = CalibrateAnalogOutput(link, 1, 0, 3000, []() -> std::optional<float> {
        ADD_FAILURE() << "no measurement of an output never set";
        return 4.0f;
    });
    EXPECT_EQ(r.outcome.stop, Stop::LinkFailed);
    EXPECT_EQ(r.outcome.step, 1);
    EXPECT_EQ(r.outcome.link.outcome, LinkOutcome::Exception);
    EXPECT_FALSE(r.correct);
    // Exactly one frame, the refused one: neither a second try nor a corrected code follows it.
    EXPECT_EQ(line->frames.size(), sent + 1);

    // A confirmed 0 V is the arithmetic's error; the corrected code's write can fail too.
    model().setFault(Fault::None);
    r = CalibrateAnalogOutput(link, 1, 0, 3000, [] { return std::optional<float>(0.0f); });
    EXPECT_EQ(r.outcome.stop, Stop::Error);
    EXPECT_EQ(r.outcome.error->message(), "Floating point division by zero");
    // The second request is the write of the corrected code. 3000 × 5 / 4 = 3750 is computed and
    // reported, but the register keeps the 3000 of the first write.
    failFrom(2);
    r = CalibrateAnalogOutput(link, 1, 0, 3000, [] { return std::optional<float>(4.0f); });
    EXPECT_EQ(r.outcome.stop, Stop::LinkFailed);
    EXPECT_EQ(r.outcome.step, 2);
    EXPECT_EQ(r.correct->corrected, 3750);
    EXPECT_EQ(model().params_[Param::Out0_Code], 3000);
}

TEST_F(CommandsTest, SingleGroupWrites)
{
    struct Row {
        const char* what;
        std::function<WriteResult()> run;
        std::vector<std::pair<uint16_t, uint16_t>> written;
        // How many requests the operation makes. The fault is set on the last of them, so the
        // number is also the expected failing step.
        int writes;
    };
    // The address row writes the address already in use. With another one, the second run would
    // ask a station that no longer answers.
    const Row rows[] = {
        {"wiring", [&] { return ApplyWiring(link, 1, 2); }, {{Param::Wire_Cfg, 2}}, 1},
        {"address", [&] { return ApplyAddress(link, 1, 1); }, {{Param::Addr, 1}}, 1},
        {"channel 1", [&] { return ApplyChannel(link, 1, 1, 2, 17); }, {{37, 2}, {36, 17}}, 2},
        {"channel 2", [&] { return ApplyChannel(link, 1, 2, 3, 4); }, {{40, 3}, {39, 4}}, 2},
    };
    for (const Row& r : rows) {
        model().setFault(Fault::None);
        EXPECT_TRUE(r.run().outcome.ok()) << r.what;
        for (const auto& [reg, value] : r.written)
            EXPECT_EQ(model().params_[reg], value) << r.what;
        // The last write refused: it is the step that failed.
        failFrom(r.writes, Fault::Exception);
        // The same operation again with the same values, so registers written before the refused
        // one do not change.
        const WriteResult w = r.run();
        EXPECT_EQ(w.outcome.step, r.writes) << r.what;
        EXPECT_EQ(w.outcome.link.outcome, LinkOutcome::Exception) << r.what;
    }
    model().setFault(Fault::None);

    // Comm_Cfg: the port is opened again at the new setting, where the transducer answers.
    bool closed = false;
    CommSettingsHooks hooks;
    hooks.closed = [&] { closed = true; };
    // The register value and the line setting have to describe the same speed: 0x0603 and index 7
    // are both 19200. If they differed, the port would be opened again at a setting the transducer
    // does not use.
    CommSettingsResult c = ApplyCommSettings(link, 1, 0x0603, 1, {7, 1, 1}, hooks);
    EXPECT_TRUE(c.write.ok());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(c.reopened);
    EXPECT_EQ(PortState.savedSettings, (LineSettings{19200, Parity::None, 1}));
    // Proof that both sides moved: the transducer answers a command over the port opened again.
    EXPECT_TRUE(ReadMeasurements(link, 1).outcome.ok());
    line->present = false;
    // With the port gone the reopening fails, and c.open holds the reason apart from the result of
    // the write.
    c = ApplyCommSettings(link, 1, 0x0503, 1, {6, 1, 1});
    EXPECT_FALSE(c.reopened);
    EXPECT_EQ(c.open.outcome, LinkOutcome::OpenFailed);
    EXPECT_EQ(c.open.openError, OpenError::Missing);
}

TEST_F(CommandsTest, ReadbackAndConfigureAll)
{
    model().params_[Param::Out0_Cfg_I] = 1;
    model().params_[Param::Out1_Cfg_Para] = 24;
    std::vector<int> steps;
    ReadbackHooks hooks;
    hooks.read = [&](int step, uint16_t) { steps.push_back(step); };
    ConfigReadback r = ReadConfiguration(link, 1, hooks);
    ASSERT_TRUE(r.outcome.ok());
    // One step per register: 1 is Comm_Cfg, 2 the address, 3 to 6 the four output values and 7 the
    // wiring.
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(r.commCfg, 0x0503);
    EXPECT_EQ(r.address, 1);
    EXPECT_EQ(r.outputs[0], 1);
    EXPECT_EQ(r.outputs[3], 24);
    EXPECT_EQ(r.wiring, WireThreePhaseFourWire);
    failFrom(4);
    r = ReadConfiguration(link, 1);
    EXPECT_EQ(r.outcome.step, 4);
    // outputs[1] belongs to step 4, the read that failed. It stays empty instead of showing a 0
    // that could pass for a real setting.
    EXPECT_FALSE(r.outputs[1]);
    model().setFault(Fault::None);
    // The read itself succeeds, but 5 is no wiring the program knows, so the operation stops with
    // BadValue at that step.
    model().params_[Param::Wire_Cfg] = 5;
    r = ReadConfiguration(link, 1);
    EXPECT_EQ(r.outcome.stop, Stop::BadValue);
    EXPECT_EQ(r.outcome.step, 7);

    // Configure-all: the search finds the new setting, the address goes to the station it
    // gave, the outputs to the new address.
    int stepsDone = 0;
    ConfigureAllHooks all;
    all.step = [&] { ++stepsDone; };
    // After the Comm_Cfg write the transducer listens at another speed, so the link has to be set
    // up again before the next write. The hook returns the station to use from there on; a search
    // without an address gives 0.
    all.reconnect = [&] {
        const SearchResult s = Search(link, 1);
        return static_cast<uint8_t>(s.address.value_or(0));
    };
    all.address = [] { return uint16_t{12}; };
    const Configuration config{0x0603, WireThreePhaseThreeWire, 0, {1, 2, 3, 4}};
    // The order matters: the line setting first, then the search, the wiring, the address and the
    // outputs. The outputs go to station 12, because the transducer no longer answers at its old
    // address.
    ConfigureAllResult c = ConfigureAll(link, 1, config, all);
    ASSERT_TRUE(c.outcome.ok());
    EXPECT_EQ(stepsDone, 8);
    EXPECT_EQ(c.searchStation, 1);
    EXPECT_EQ(model().station(), 12);
    EXPECT_EQ(model().lineSettings(), (LineSettings{19200, Parity::None, 1}));
    EXPECT_EQ(model().params_[Param::Wire_Cfg], WireThreePhaseThreeWire);
    // The outputs {1, 2, 3, 4} land crosswise in each pair: 1 in register 37, 2 in 36, 3 in 40 and
    // 4 in 39. Register 38 between the pairs is not part of the configuration and keeps its 3000.
    EXPECT_EQ(params(36, 5), (std::vector<uint16_t>{2, 1, 3000, 4, 3}));
    EXPECT_EQ(line->frames.back()[0], 12);

    // A failing wiring write after the search stops it there.
    all.reconnect = [&] { // back at the new setting, but to a station nobody answers
        link.Open(1, 7, 1, 1);
        return uint8_t{99};
    };
    // The transducer is at station 12 since the first run, so this one starts there. The single
    // write that counts is Comm_Cfg; the wiring is step 2 and goes to station 99.
    c = ConfigureAll(link, 12, config, all);
    EXPECT_EQ(c.outcome.step, 2);
    EXPECT_EQ(c.outcome.link.outcome, LinkOutcome::NoReply);
    EXPECT_EQ(c.written, 1);
}

TEST_F(CommandsTest, ASingleRegisterReplyTooShortToHoldAValueFails)
{
    // Station, function and register with a CRC over them (6 bytes: the CRC would be read as
    // the value) or one value byte more (7): neither holds a value, on either link.
    for (const size_t length : {6, 7}) {
        SCOPED_TRACE(length);
        // The answer to each request, from station 1 with its function and register, cut short.
        line->respond = [length](const LineSettings&, const uint8_t* request, size_t) {
            std::vector<uint8_t> reply{0x01, request[1], request[2], request[3], 0x00};
            // Cut to 4 or 5 bytes; the two CRC bytes bring the reply to the length under test,
            // with a CRC that is correct. The length alone has to give it away.
            reply.resize(length - 2);
            std::vector<sim::Arrival> out;
            for (uint8_t b : WithCrc(reply))
                out.push_back({b, 0});
            return out;
        };
        const SearchResult s = Search(link, 1);
        EXPECT_FALSE(s.ok());
        EXPECT_FALSE(s.attempts.front().commCfg);
        EXPECT_EQ(s.attempts.front().outcome.link.outcome, LinkOutcome::ShortReply);

        // The failed search has left the port at the last setting it tried, so it is opened again
        // at the default one.
        ASSERT_TRUE(link.Open(1, 6, 1, 1));
        const ConfigReadback r = ReadConfiguration(link, 1);
        EXPECT_EQ(r.outcome.stop, Stop::LinkFailed);
        EXPECT_EQ(r.outcome.step, 1);
        EXPECT_FALSE(r.commCfg);

        const WriteResult w = ApplyAddress(link, 1, 24586);
        EXPECT_EQ(w.outcome.stop, Stop::LinkFailed);
        EXPECT_EQ(w.outcome.step, 1);
        // The same at the level of the link: the write returns false, and the reason is found in
        // LastResult().
        EXPECT_FALSE(link.WriteRegister(1, 0, 0));
        EXPECT_EQ(link.LastResult().outcome, LinkOutcome::ShortReply);
    }
}

TEST_F(CommandsTest, AnEchoIsNeverAnAnswer)
{
    // A two-wire adapter hears each request: its bytes come back ahead of whatever answers.
    // With the transducer at another line setting (or silent) only the echo comes.
    struct Row {
        const char* what;
        bool transducer; // answering behind the echo at its own setting
    };
    for (const Row& r : {Row{"echo alone", false}, Row{"echo ahead of the reply", true}}) {
        SCOPED_TRACE(r.what);
        // The echo comes at once and in full, the transducer's reply behind it and later. The
        // transducer is fed the real line setting, so it answers only where the setting matches
        // its own.
        line->respond = [this, &r](const LineSettings& wire, const uint8_t* data, size_t size) {
            std::vector<sim::Arrival> out;
            for (size_t i = 0; i < size; ++i)
                out.push_back({data[i], 0});
            if (r.transducer)
                for (const sim::Reply& reply : model().feed(sim::Wire{wire, true}, data, size))
                    for (uint8_t b : reply.bytes)
                        out.push_back({b, 5});
            return out;
        };
        // Fails in both rows: even at the right setting the echo arrives first and is taken as the
        // outcome of the attempt.
        const SearchResult s = Search(link, 1);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.attempts.size(), 40u);
        for (const AttemptResult& a : s.attempts)
            EXPECT_FALSE(a.commCfg); // the probe's echo is no line setting to show
        // Left open at the last setting, as a failed search leaves it: nothing is confirmed by
        // its own echo.
        ASSERT_TRUE(link.IsOpen());
        // The answer to a write repeats the station, function and register of the request, so an
        // echo looks much like a confirmation. Taken for one, it would report gains as cleared
        // that no transducer has touched.
        const ClearGainsResult g = ClearGainFactors(link, 1);
        EXPECT_EQ(g.outcome.stop, Stop::LinkFailed);
        EXPECT_EQ(g.cleared, 0);
        EXPECT_EQ(link.LastResult().outcome, LinkOutcome::Echo);
        const WriteResult w = ApplyWiring(link, 1, WireThreePhaseThreeWire);
        EXPECT_EQ(w.outcome.stop, Stop::LinkFailed);
    }

    // Dropping the echo, the search finds the transducer behind it.
    SetEchoLink(true);
    const SearchResult found = Search(link, 1);
    // The switch is shared by the whole process, so it is turned off again before the result is
    // checked.
    SetEchoLink(false);
    EXPECT_TRUE(found.ok());
}
