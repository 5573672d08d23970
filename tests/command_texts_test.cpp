// Each command run from the main window and by the station on the same transducer: the
// station records the lines the window lists, and fails with the window's closing text.

#include <gtest/gtest.h>

#include <functional>

#include <QLineEdit>
#include <QPushButton>

#include "calibration/cp.h"
#include "sim/model_port.h"
#include "station/command_bench.h"
#include "tests/console_fixture.h"

namespace kv::test {
namespace {

using station::CommandBench;
using station::StepResult;
using station::StopToken;

class CommandTexts : public ConsoleTest {
protected:
    // The window's lines for `click`, then the station's step on the same line, each after
    // `arrange` has set the transducer up the same way; `window` readies the window alone.
    void compare(const std::function<void()>& arrange, QPushButton* click,
                 const std::function<StepResult(CommandBench&, const StopToken&)>& step,
                 const std::function<void()>& window = {})
    {
        model().setFault(sim::Fault::None);
        if (form->PortOpen)
            form->BitBtn_InitClick();
        connectToTransducer();
        if (window)
            window();
        arrange();
        Click(click);
        QStringList shown = lines();
        shown.removeAll(QString());
        const QStringList said = boxTexts();

        CommandBench bench(Link(), 1, [l = line] { return std::make_unique<sim::ModelPort>(l); });
        StopToken stop;
        model().setFault(sim::Fault::None);
        ASSERT_TRUE(bench.connect(true, stop).ok);
        arrange();
        const StepResult r = step(bench, stop);
        bench.finish();

        QStringList recorded = r.lines;
        if (said.isEmpty()) {
            if (!r.ok)
                recorded << r.failure;
        } else {
            // An arithmetic error: the window's boundary shows it with its full stop.
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(said, QStringList{r.failure + "."});
        }
        EXPECT_EQ(recorded, shown);
        EXPECT_FALSE(shown.isEmpty());
    }
};

TEST_F(CommandTexts, TheStationRecordsWhatTheWindowLists)
{
    using Step = std::function<StepResult(CommandBench&, const StopToken&)>;
    const Step clearGains = [](CommandBench& b, const StopToken& s) { return b.clearGains(s); };
    const Step vipc = [](CommandBench& b, const StopToken& s) { return b.calibrateVipc(s); };
    const Step reactive = [](CommandBench& b, const StopToken& s) { return b.calibrateReactive(s); };
    const Step clearCompensation = [](CommandBench& b, const StopToken& s) { return b.clearCompensation(s); };
    // "源功率值：" holds 1100 at 220 V and 10 A, as the station's 0.5 x Un x In.
    const Step phase = [](CommandBench& b, const StopToken& s) { return b.compensatePhase(1100, 220, 10, s); };
    struct Row {
        const char* name;
        std::function<void()> arrange;
        QPushButton* button;
        Step step;
    };
    // Raw samples of 20000 (raw channel 3 at `raw3`), phase powers `power` (one phase 10000
    // makes its count too large), and the failAt-th request of the command unanswered.
    const auto at = [this](int failAt, uint16_t raw3 = 20000, uint16_t power = 4900) {
        return [this, failAt, raw3, power] {
            model().raw_.fill(20000);
            model().raw_[3] = raw3;
            model().measurements_[17] = 5000;
            model().measurements_[18] = power;
            model().measurements_[19] = 5100;
            if (failAt)
                failFrom(failAt - 1);
        };
    };
    form->LE_RealPower->setText("1100");
    const Row rows[] = {
        {"clear gains", at(0), form->BitBtn_ClearGains, clearGains},
        {"clear gains, 8th write lost", at(8), form->BitBtn_ClearGains, clearGains},
        {"VIPC", at(0), form->BitBtn_CalibrateVipc, vipc},
        {"VIPC, 5th read lost", at(5), form->BitBtn_CalibrateVipc, vipc},
        {"VIPC, 10th write lost", at(8 + 10), form->BitBtn_CalibrateVipc, vipc},
        {"VIPC, a gain too large", at(0, 10000), form->BitBtn_CalibrateVipc, vipc},
        {"VIPC, a zero average", at(0, 0), form->BitBtn_CalibrateVipc, vipc},
        {"Q", at(0), form->BitBtn_CalibrateReactive, reactive},
        {"clear compensation", at(0), form->BitBtn_ClearCompensation, clearCompensation},
        {"clear compensation, 2nd write lost", at(2), form->BitBtn_ClearCompensation, clearCompensation},
        {"phase compensation", at(0), form->BitBtn_CompensatePhase, phase},
        {"phase compensation, powers lost", at(1), form->BitBtn_CompensatePhase, phase},
        {"phase compensation, 3rd write lost", at(4), form->BitBtn_CompensatePhase, phase},
        {"phase compensation, a count too large", at(0, 20000, 10000), form->BitBtn_CompensatePhase, phase},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        compare(r.arrange, r.button, r.step);
    }
}

TEST_F(CommandTexts, TheStationsAnalogOutputSaysWhatTheWindowSays)
{
    struct Row {
        const char* measured;
        int failAt; // the request of the two writes that gets no answer, 0: none
    };
    for (const Row& r : {Row{"4", 0}, Row{"1e30", 0}, Row{"4", 2}}) {
        SCOPED_TRACE(r.measured);
        const auto arrange = [this, r] {
            if (r.failAt)
                failFrom(r.failAt - 1);
        };
        compare(
            arrange, form->BitBtn_CalibrateOutput1,
            [r](CommandBench& b, const StopToken& s) {
                const StepResult set = b.setAnalogCode(1, 3000, s);
                EXPECT_TRUE(set.ok) << set.failure.toStdString();
                return b.correctAnalogCode(1, 3000, QString(r.measured).toDouble(), s);
            },
            [this, r] {
                form->LE_Output1Code->setText("3000");
                WhenModal([r](QWidget* w) {
                    auto* prompt = static_cast<TCPForm*>(w);
                    prompt->LE_OutVol->setText(r.measured);
                    prompt->BitBtn_OK->click();
                });
            });
    }
}

} // namespace
} // namespace kv::test
