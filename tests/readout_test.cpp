/*
 * Tests how the words a transducer returns become lines of text, and how the main window reads,
 * shows and resets them. The first tests call the formatting functions directly with a table row,
 * a word, a display mode (1 raw, 2 real) and two rated values. The Readout tests drive the
 * window's handlers against a simulated transducer: they put words in model().measurements_, run a
 * command, then compare the list and, in some, the frames sent. They connect before a command that
 * needs the transducer, and a display mode once chosen stays in force for later readouts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QAction>
#include <QCoreApplication>
#include <QListWidget>
#include <QTest>

#include "commands/command_texts.h"
#include "device/register_map.h"
#include "tests/comma_locale.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

const MeasurementRow& rowOf(uint16_t reg)
{
    for (const MeasurementRow& r : MeasurementTable())
        if (r.reg == reg)
            return r;
    // Registers 1 and 3 have no line in the readout. Throwing makes a wrong number in a test's
    // table fail that test instead of checking some other row.
    throw std::logic_error("no such row");
}

} // namespace

TEST(ReadoutLine, RawAndRealLines)
{
    struct Row {
        uint16_t reg;
        uint16_t word;
        int mode;
        const char* line;
    };
    // The register holds 16 bits without a sign, so -1234 is stored as 65536 - 1234 = 64302. A
    // signed row turns it back into -1234, an unsigned one such as register 8 shows 64302.
    const uint16_t minus1234 = static_cast<uint16_t>(-1234);
    // With 220 and 10 as rated values, 1234 on register 17 gives 1234 * 220 * 10 * 0.0001 =
    // 271.48, and the totals in registers 4 and 7 take a further factor of 3. In the real display
    // the minus goes before the name. Energies stay unscaled in both displays, and a mode other
    // than 1 or 2 gives an empty line.
    const Row rows[] = {
        {17, minus1234, 1, "A相有功功率：-1234"},
        {17, minus1234, 2, "-A相有功功率:271.4800"},
        {8, minus1234, 1, "A相电压：64302"},
        {8, 10000, 2, "A相电压:220.0000"},
        {8, minus1234, 2, "A相电压:1414.6440"},
        {7, 40000, 2, "总视在功率:26400.0000"},
        {14, 65535, 2, "A相电流:65.5350"},
        {26, 32768, 2, "A相视在功率:7208.9600"},
        {14, 5000, 2, "A相电流:5.0000"},
        {4, 10000, 2, "总有功功率:6600.0000"},
        {6, static_cast<uint16_t>(-5000), 2, "-总功率因数:0.5000"},
        {23, 0, 2, "A相功率因数:0.0000"},
        {25, static_cast<uint16_t>(-1), 2, "-C相功率因数:0.0001"},
        {11, 17321, 2, "CA线电压:381.0620"},
        {0, 65535, 1, "有功电能：65535"},
        {0, 65535, 2, "有功电能：65535"},
        {2, 40000, 2, "无功电能：40000"},
        {5, 1, 3, ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ReadoutLine(rowOf(r.reg), r.word, r.mode, 220.0f, 10.0f), QString::fromUtf8(r.line)) << r.line;
    // A negative product too small to show keeps no sign.
    EXPECT_EQ(ReadoutLine(rowOf(17), static_cast<uint16_t>(-1), 2, 0.1f, 0.1f), "A相有功功率:0.0000");
}

TEST(ScaledLine, RoundingSignAndSeparator)
{
    struct Row {
        double value;
        const char* line;
    };
    // Rounding can carry into a new digit, as 9999.99995 does. The 1e20 row is beyond a 64-bit
    // integer, so the formatting can't go through one.
    const Row rows[] = {
        {-0.00004, "P:0.0000"},      // a tiny negative shows no sign
        {-0.00005, "-P:0.0001"},     // halves go away from zero
        {0.00005, "P:0.0001"},
        {0.022049999, "P:0.0220"},
        {0.02205, "P:0.0221"},       // the decimal half, not its binary neighbour
        {2.5, "P:2.5000"},
        {9999.99995, "P:10000.0000"},
        {1e20, "P:100000000000000000000.0000"},
        {0.0, "P:0.0000"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(ScaledLine("P:", r.value, QLatin1Char('.')), QString::fromUtf8(r.line)) << r.value;
    EXPECT_EQ(ScaledLine("P:", -271.48, QLatin1Char(',')), "-P:271,4800");
}

TEST(ReadoutLine, RealLinesUseTheUsersDecimalSeparator)
{
    // Outside a comma locale this run only hands over to RunInCommaLocale(); the expectations
    // below are reached where InCommaLocale() holds.
    if (!InCommaLocale()) {
        RunInCommaLocale();
        return;
    }
    EXPECT_EQ(ReadoutLine(rowOf(8), 10000, 2, 220.0f, 10.0f), "A相电压:220,0000");
    EXPECT_EQ(ReadoutLine(rowOf(17), static_cast<uint16_t>(-1234), 2, 220.0f, 10.0f), "-A相有功功率:271,4800");
    // A separator given is used as it is, whatever the C library's locale.
    EXPECT_EQ(ScaledLine("P:", 0.02205, QLatin1Char('.')), "P:0.0221");
}

TEST(ScaledValue, FactorsLeftToRightWithFloatRatedValues)
{
    // 0.1 as a 32-bit float is not 0.1: the scaling uses the float's own value.
    const double v = ScaledValue(rowOf(8), 10000, 0.1f, 10.0f);
    // 0.1f widened to double is about 0.1000000015. The gap to 0.1 is far wider than the few units
    // in the last place that EXPECT_DOUBLE_EQ allows, so scaling with a decimal 0.1 would fail
    // here.
    EXPECT_DOUBLE_EQ(v, 10000.0 * static_cast<double>(0.1f) * 0.0001);
    // The 3 is the factor for a total over three phases: 1 * 3 * 2 * 5 * 0.0001 = 0.003.
    EXPECT_DOUBLE_EQ(ScaledValue(rowOf(4), 1, 2.0f, 5.0f), 1.0 * 3 * 2 * 5 * 0.0001);
}

// The readout and the energy reset in the main window.
class Readout : public ConsoleTest {};

TEST_F(Readout, ReadoutListsTwentySevenLinesInBothDisplays)
{
    connectToTransducer();
    model().measurements_[0] = 1234;
    model().measurements_[2] = 65000;
    model().measurements_[17] = static_cast<uint16_t>(-1234);
    form->BitBtn_CheckClick();
    QStringList raw = lines();
    // 29 registers are read but 1 and 3 get no line. Register 2 is therefore at index 1, and from
    // register 4 on the index is the register less 2: 17 is at 15, 8 at 6.
    ASSERT_EQ(raw.size(), 27);
    EXPECT_EQ(raw[0], "有功电能：1234");
    EXPECT_EQ(raw[1], "无功电能：65000");
    EXPECT_EQ(raw[15], "A相有功功率：-1234");
    EXPECT_EQ(raw[6], "A相电压：10000");
    EXPECT_EQ(form->ListBox->currentRow(), 26);
    EXPECT_EQ(line->frames.back(), BuildFrame(1, FnReadRegisters, 0, 29));

    form->MenuItem_Real->trigger();
    EXPECT_EQ(form->DisplayMode, 2);
    EXPECT_EQ(lines(), raw); // choosing a display does not refresh the list
    form->BitBtn_CheckClick();
    const QStringList real = lines();
    // Still 27, not 54: a readout replaces the lines of the one before.
    ASSERT_EQ(real.size(), 27);
    EXPECT_EQ(real[0], "有功电能：1234"); // energies as in the raw display
    EXPECT_EQ(real[1], "无功电能：65000");
    EXPECT_EQ(real[15], "-A相有功功率:271.4800");
    EXPECT_EQ(real[6], "A相电压:220.0000");
    EXPECT_EQ(real[12], "A相电流:10.0000");
}

namespace {

// How many lines the list held at each of its paints.
class PaintWatch : public QObject {
public:
    // A QListWidget paints on its viewport, so the filter has to sit there to see the paint
    // events. Qt drops the filter when the watch is destroyed.
    explicit PaintWatch(QListWidget* list) : list_(list) { list->viewport()->installEventFilter(this); }
    std::vector<int> counts;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            counts.push_back(list_->count());
        // False lets the event go on to the list, so watching doesn't suppress the paint.
        return false;
    }

private:
    QListWidget* list_;
};

} // namespace

TEST_F(Readout, PaintsTheEmptiedListItsFirstLineThenAllTogether)
{
    connectToTransducer();
    form->show();
    // A window not yet exposed gets no paint events, and the counts would stay empty.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    struct Case {
        const char* name;
        std::function<void()> command;
        std::vector<int> paints; // lines in the list at each paint
    };
    const Case cases[] = {
        // Seen empty while the command runs, then with its first line, then with all.
        {"readout", [&] { form->BitBtn_CheckClick(); }, {0, 1, 27}},
        {"readout without a reply", [&] { failFrom(0); form->BitBtn_CheckClick(); }, {0, 1}},
        // Other commands still paint each line as it comes.
        {"two lines", [&] { form->PortGuard(); form->AppendLog("a"); form->AppendLog("b"); }, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        // Gives the list something to lose, so that a count of 0 shows the command emptied it.
        form->AppendLog(QStringLiteral("a line from before"));
        // Lets the paint for the line just added happen before the watch starts; otherwise it
        // could be counted as the command's.
        QCoreApplication::processEvents();
        PaintWatch watch(form->ListBox);
        c.command();
        // No events are processed between the command and this check, so only paints made while
        // the command itself runs are counted.
        EXPECT_EQ(watch.counts, c.paints) << c.name;
        EXPECT_EQ(form->ListBox->currentRow(), form->ListBox->count() - 1) << c.name;
        // A case may leave a fault set; the next one needs a transducer that answers.
        model().setFault(Fault::None, 0);
    }
}

TEST_F(Readout, ReadoutOfEveryRegisterInBothDisplays)
{
    // Every word is 32768 or more: the signed rows read negative, the unsigned ones do not.
    struct Row {
        uint16_t reg;
        const char *raw, *real;
    };
    // Register 4 holds 40400, which reads as 40400 - 65536 = -25136, and 25136 * 3 * 220 * 10 *
    // 0.0001 = 16589.76. Register 7 is unsigned and keeps its 40700.
    const Row rows[] = {
        {0, "有功电能：40000", "有功电能：40000"},
        {2, "无功电能：40200", "无功电能：40200"},
        {4, "总有功功率：-25136", "-总有功功率:16589.7600"},
        {5, "总无功功率：-25036", "-总无功功率:16523.7600"},
        {6, "总功率因数：-24936", "-总功率因数:2.4936"},
        {7, "总视在功率：40700", "总视在功率:26862.0000"},
        {8, "A相电压：40800", "A相电压:897.6000"},
        {9, "B相电压：40900", "B相电压:899.8000"},
        {10, "C相电压：41000", "C相电压:902.0000"},
        {11, "CA线电压：41100", "CA线电压:904.2000"},
        {12, "AB线电压：41200", "AB线电压:906.4000"},
        {13, "BC线电压：41300", "BC线电压:908.6000"},
        {14, "A相电流：41400", "A相电流:41.4000"},
        {15, "B相电流：41500", "B相电流:41.5000"},
        {16, "C相电流：41600", "C相电流:41.6000"},
        {17, "A相有功功率：-23836", "-A相有功功率:5243.9200"},
        {18, "B相有功功率：-23736", "-B相有功功率:5221.9200"},
        {19, "C相有功功率：-23636", "-C相有功功率:5199.9200"},
        {20, "A相无功功率：-23536", "-A相无功功率:5177.9200"},
        {21, "B相无功功率：-23436", "-B相无功功率:5155.9200"},
        {22, "C相无功功率：-23336", "-C相无功功率:5133.9200"},
        {23, "A相功率因数：-23236", "-A相功率因数:2.3236"},
        {24, "B相功率因数：-23136", "-B相功率因数:2.3136"},
        {25, "C相功率因数：-23036", "-C相功率因数:2.3036"},
        {26, "A相视在功率：42600", "A相视在功率:9372.0000"},
        {27, "B相视在功率：42700", "B相视在功率:9394.0000"},
        {28, "C相视在功率：42800", "C相视在功率:9416.0000"},
    };
    connectToTransducer();
    QStringList raw, real;
    for (const Row& r : rows) {
        raw << QString::fromUtf8(r.raw);
        real << QString::fromUtf8(r.real);
    }
    for (int mode : {1, 2}) {
        // Neighbours differ by 100, so a line taken from the wrong register shows a wrong number.
        for (uint16_t reg = 0; reg < 29; ++reg)
            model().measurements_[reg] = static_cast<uint16_t>(40000 + 100 * reg);
        // The raw pass relies on the window starting in the raw display, so it must come first.
        if (mode == 2)
            form->MenuItem_Real->trigger();
        form->BitBtn_CheckClick();
        EXPECT_EQ(lines(), mode == 1 ? raw : real);
    }
}

// The two items act as one choice. A checkable QAction standing alone would lose its mark when
// triggered a second time.
TEST_F(Readout, DisplayModeMenuItems)
{
    form->MenuItem_Real->trigger();
    EXPECT_EQ(form->DisplayMode, 2);
    EXPECT_FALSE(form->MenuItem_Raw->isChecked());
    EXPECT_TRUE(form->MenuItem_Real->isChecked());
    form->MenuItem_Raw->trigger();
    EXPECT_EQ(form->DisplayMode, 1);
    EXPECT_TRUE(form->MenuItem_Raw->isChecked());
    EXPECT_FALSE(form->MenuItem_Real->isChecked());
    form->MenuItem_Raw->trigger(); // choosing the marked item keeps it marked
    EXPECT_TRUE(form->MenuItem_Raw->isChecked());
}

TEST_F(Readout, FailedAndShortReadoutsLeaveOneLine)
{
    connectToTransducer();
    for (Fault f : {Fault::Silent, Fault::BadCrc, Fault::Exception, Fault::ShortReply}) {
        // The old line must be gone afterwards: a failed readout clears the list too, and leaves
        // no rows from a partial reply.
        form->AppendLog("old");
        model().setFault(f);
        form->BitBtn_CheckClick();
        EXPECT_EQ(lines(), QStringList{"数据无返回"}) << static_cast<int>(f);
    }
}

TEST_F(Readout, EnergyResetWritesZeroToTheFourRegistersInOrder)
{
    // Has to be set before connecting, since that is when the window learns the station's address.
    model().params_[Param::Addr] = 9; // the writes go to the station found, not to 1
    connectToTransducer();
    ASSERT_EQ(form->DeviceAddress, 9);
    // Any value but zero would do, so that a register left unwritten shows.
    model().measurements_[0] = model().measurements_[1] = model().measurements_[2] = model().measurements_[3] = 7;
    form->BitBtn_ClearPowerClick();
    EXPECT_EQ(lines(), QStringList{"电能清零完成"});
    ASSERT_EQ(line->frames.size(), 4u);
    for (uint16_t reg = 0; reg < 4; ++reg) {
        EXPECT_EQ(line->frames[reg], BuildFrame(9, FnWriteRegister, reg, 0));
        EXPECT_EQ(model().measurements_[reg], 0);
    }
}

TEST_F(Readout, EnergyResetStopsAtTheFirstFailure)
{
    connectToTransducer();
    model().measurements_[0] = model().measurements_[1] = model().measurements_[2] = model().measurements_[3] = 7;
    // Requests count from zero: the writes to registers 0 and 1 are the next two and succeed, the
    // third meets the fault.
    model().setFault(Fault::Silent, model().requestsSeen() + 2); // the write to register 2
    form->BitBtn_ClearPowerClick();
    EXPECT_EQ(lines(), QStringList{"电能清零失败"});
    // The failed write is sent once and not repeated.
    EXPECT_EQ(line->frames.size(), 3u); // register 3 never written
    // What was cleared before the failure stays cleared; the reset isn't rolled back.
    EXPECT_EQ(model().measurements_[0], 0);
    EXPECT_EQ(model().measurements_[1], 0);
    EXPECT_EQ(model().measurements_[2], 7);
    EXPECT_EQ(model().measurements_[3], 7);
}
