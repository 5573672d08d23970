// Soak: many readouts and configuration round trips with faults mixed in, in-process and
// against kv3370-sim, checking every line and printing the resident size.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QListWidget>
#include <QRadioButton>

#include "config/pset.h"
#include "console/main.h"
#include "commands/command_texts.h"
#include "device/register_map.h"
#include "link/serial_link.h"
#include "sim/model_port.h"
#include "tests/sim_process.h"

using namespace kv;
using sim::Fault;

namespace {

// Drives the form code against an in-process transducer model in two rounds, then against a
// simulator process over a pseudo-terminal, comparing readouts, message boxes and read-back
// configuration with what the model was given. expect() adds each mismatch to the shared g_errors,
// and main() turns that count and the memory growth of the second in-process round into the exit
// code. The rounds share process-wide state such as MainForm and the message sink, so inProcess()
// undoes its set-up before it returns.
long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts in pages: with 4096-byte pages the factor is 4, and 2500 pages give 10000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

QStringList lines(const TMainForm& form)
{
    QStringList out;
    for (int i = 0; i < form.ListBox->count(); ++i)
        out << form.ListBox->item(i)->text();
    return out;
}

QStringList expectedReadout(const std::array<uint16_t, 29>& words, const TMainForm& form)
{
    QStringList out;
    for (const MeasurementRow& row : MeasurementTable())
        out << ReadoutLine(row, words[row.reg], form.DisplayMode, form.RatedVoltage, form.RatedCurrent);
    return out;
}

int g_errors = 0;

// The counter goes up only when ok is false and keeps counting after the tenth message, so output
// stays short while the total stays complete.
void expect(bool ok, const char* what, int round)
{
    if (!ok && ++g_errors <= 10)
        std::printf("  wrong result: %s (round %d)\n", what, round);
}

void inProcess()
{
    auto line = std::make_shared<sim::InProcessLine>();
    sim::FakeClock clock;
    line->clock = &clock;
    sim::InstallInProcessLine(line);
    clock.install();
    sim::TransducerModel& model = line->model;
    model.rawNoise = 0;
    QStringList boxes;
    SetMessageSink([&](const BoxShown& b) { boxes << b.text; });
    TMainForm form;
    MainForm = &form;
    form.BitBtn_InitClick();
    expect(form.PortOpen, "connect", 0);

    const Fault mix[10] = {Fault::None,       Fault::None, Fault::None,    Fault::Silent,      Fault::None,
                           Fault::SplitPause, Fault::BadCrc, Fault::None, Fault::ShortReply, Fault::OtherStation};
    for (int i = 0; i < 1000; ++i) {
        form.DisplayMode = i % 2 ? 2 : 1;
        // The product wraps at 16 bits: round 676 gives 65572, stored as 36, so the register
        // passes through both halves of its range.
        model.measurements_[17] = static_cast<uint16_t>(i * 97);
        const Fault f = mix[i % 10];
        // The second argument is the request the fault starts at; requestsSeen() means the very
        // next one.
        model.setFault(f, model.requestsSeen());
        const auto words = model.measurements_;
        form.BitBtn_CheckClick();
        // SplitPause and OtherStation must still give a full readout; the other three faults leave
        // the single no-data line, in 300 of the 1000 rounds.
        const bool fails = f == Fault::Silent || f == Fault::BadCrc || f == Fault::ShortReply;
        expect(lines(form) == (fails ? QStringList{QStringLiteral("数据无返回")} : expectedReadout(words, form)),
               "readout", i);
    }
    model.setFault(Fault::None);

    for (int i = 0; i < 100; ++i) {
        TPSetForm dialog(form.PSetHost());
        // 7 and 25 share no factor, so 25 rounds visit each quantity once; round 4 picks range 0
        // and quantity 3, and channel 2 gets the mirrored 3 and 21.
        const int range = i % 4, quantity = (i * 7) % 25;
        const bool fourWire = i % 2;
        dialog.CB_Out0_Cfg_I->SetItemIndex(range);
        dialog.CB_Out0_Cfg_Para->SetItemIndex(quantity);
        dialog.CB_Out1_Cfg_I->SetItemIndex(3 - range);
        dialog.CB_Out1_Cfg_Para->SetItemIndex(24 - quantity);
        (fourWire ? dialog.RB_FourWire : dialog.RB_ThreeWire)->setChecked(true);
        const bool faulty = i % 5 == 4;
        boxes.clear();
        dialog.ApplyWiring();
        // One request is let through before the fault: channel 1's range is stored, its quantity
        // fails, and channel 2 fails at its range.
        if (faulty)
            model.setFault(Fault::Exception, model.requestsSeen() + 1);
        dialog.ApplyChannel1();
        dialog.ApplyChannel2();
        model.setFault(Fault::None);
        expect(boxes == (faulty ? QStringList{"三相配置完成", "输出参数配置失败", "输出规格配置失败"}
                                : QStringList{"三相配置完成", "通道1配置完成", "通道2配置完成"}),
               "configuration writes", i);
        // A fresh dialog, so the checks see what was read from the model and not selections left
        // in the writing one.
        TPSetForm readback(form.PSetHost());
        boxes.clear();
        readback.BitBtn_CurrentConfigClick();
        expect(boxes == QStringList{"所有配置完成！"}, "readback", i);
        expect(readback.RB_FourWire->isChecked() == fourWire, "wiring read back", i);
        expect(readback.CB_Out0_Cfg_I->ItemIndex() == range, "range read back", i);
        if (!faulty) {
            expect(readback.CB_Out0_Cfg_Para->ItemIndex() == quantity, "quantity read back", i);
            expect(readback.CB_Out1_Cfg_Para->ItemIndex() == 24 - quantity, "quantity 2 read back", i);
        }
    }
    // MainForm and the sink refer to locals of this function, so both are cleared before it
    // returns.
    ClosePort();
    MainForm = nullptr;
    SetMessageSink(nullptr);
    SetDeviceFactory(nullptr);
    sim::FakeClock::uninstall();
}

void overPseudoTerminal()
{
    // 65000 taken as a signed 16-bit value is 65000 - 65536 = -536, the active power expected
    // below.
    test::SimProcess sim({"--measure", "17=65000"});
    if (!sim.ready()) {
        expect(false, "simulator start", 0);
        return;
    }
    TMainForm form;
    MainForm = &form;
    if (!OpenPort(1, 6, 1, 1)) {
        expect(false, "open", 0);
        return;
    }
    form.ShowOpenLook();
    for (int i = 0; i < 100; ++i) {
        form.BitBtn_CheckClick();
        const QStringList l = lines(form);
        expect(l.size() == 27 && l[15] == QStringLiteral("A相有功功率：-536") && l[6] == QStringLiteral("A相电压：10000"),
               "pty readout", i);
    }
    ClosePort();
    MainForm = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    // Qt picks its platform plugin when QApplication is constructed, so this must come first;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
    const long start = residentKiB();
    std::printf("resident at start: %ld KiB\n", start);
    inProcess(); // a first round warms up fonts and caches
    const long warm = residentKiB();
    inProcess();
    const long afterInProcess = residentKiB();
    std::printf("in-process: 2 x (1000 readouts, 100 configuration round trips) with faults mixed in\n");
    std::printf("resident after the first round: %ld KiB, after the second: %ld KiB\n", warm, afterInProcess);
    overPseudoTerminal();
    const long end = residentKiB();
    std::printf("100 readouts against kv3370-sim on a pseudo-terminal\n");
    std::printf("resident at the end: %ld KiB\n", end);
    // Both rounds do the same work, so the second should need little new memory; growth of exactly
    // 4096 KiB still passes.
    const bool grew = afterInProcess - warm > 4096;
    if (grew)
        std::printf("the resident size grew by %ld KiB over a round\n", afterInProcess - warm);
    std::printf("%s: %d wrong results\n", g_errors || grew ? "FAILED" : "passed", g_errors);
    return g_errors || grew ? 1 : 0;
}
