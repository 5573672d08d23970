// The configuration readback against a transducer holding any value in each of its seven
// configuration registers, and failing at any read.
//
// Input: bytes 0-13 the words of registers 7, 45, 37, 36, 40, 39, 44 (high byte first),
// byte 14 the read that fails (7 or more: none), byte 15 the wiring button checked before.

#include <QApplication>
#include <QProgressBar>
#include <QRadioButton>

#include "config/pset.h"
#include "console/main.h"
#include "device/register_map.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kv;
using kv::fuzz::check;

namespace {

auto g_line = std::make_shared<fuzz::ParameterLine>();
TMainForm* g_form = nullptr;
TPSetForm* g_dialog = nullptr;
QStringList g_boxes;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KV3370_COM1", "/dev/null", 1); // no port scan per attempt
    // Kept to the end of the process, never destroyed: destroyed among the static objects at
    // exit it would outlive Qt's per-thread font cache, which leak checking then reports.
    new QApplication(*argc, *argv);
    SetMessageSink([](const BoxShown& b) {
        // A failure box comes while the bar is still shown; the success box after it is hidden.
        check(g_dialog->ProgressBar->isHidden() == (b.text == QStringLiteral("所有配置完成！")),
              "the bar is hidden only after a failure box");
        g_boxes << b.text;
    });
    static sim::FakeClock clock;
    g_line->clock = &clock;
    clock.install();
    fuzz::InstallParameterLine(g_line);
    g_form = new TMainForm;
    g_dialog = new TPSetForm(g_form->PSetHost());
    if (!OpenPort(1, 6, 1, 1))
        return 1;
    g_form->ShowOpenLook();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 16)
        return 0;
    uint16_t w[7];
    for (int i = 0; i < 7; ++i)
        w[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    const uint16_t regs[7] = {Param::Comm_Cfg,     Param::Addr,       Param::Out0_Cfg_I, Param::Out0_Cfg_Para,
                              Param::Out1_Cfg_I,   Param::Out1_Cfg_Para, Param::Wire_Cfg};
    const char* failures[7] = {"读通讯配置失败！",          "读地址配置失败！",
                               "读通道1输出规格配置失败！", "读通道1输出参数配置失败！",
                               "读通道2输出规格配置失败！", "读通道2输出参数配置失败！",
                               "读三相配置失败！"};
    for (int i = 0; i < 7; ++i)
        g_line->params[regs[i]] = w[i];
    // At station 0 a Comm_Cfg of 0x0001 makes the first answer the request byte for byte, which
    // the link takes for the line's echo (its own tests cover that): left out here.
    if (data[15] == 0 && w[0] == 0x0001)
        return 0;
    const int failAt = data[14] % 8; // 7: every read answers
    g_line->requests = 0;
    g_line->silentFrom = failAt < 7 ? failAt : -1;
    g_line->clearRecord();

    // Start from values no read gives, so every update shows.
    TPSetForm& d = *g_dialog;
    TComboBox* boxes[] = {d.bps, d.chkbit, d.stopbits, d.CB_Out0_Cfg_I, d.CB_Out0_Cfg_Para, d.CB_Out1_Cfg_I,
                          d.CB_Out1_Cfg_Para};
    for (TComboBox* b : boxes)
        b->setEditText(QStringLiteral("before"));
    d.LE_Addr->setText(QStringLiteral("before"));
    const bool fourWireBefore = data[15] & 1;
    (fourWireBefore ? d.RB_FourWire : d.RB_ThreeWire)->setChecked(true);
    g_form->DeviceAddress = data[15];
    g_boxes.clear();

    d.BitBtn_CurrentConfigClick();

    for (const Frame& f : g_line->frames)
        check(f[0] == data[15] && f[1] == FnReadParameter, "every read goes to DeviceAddress");
    check(g_form->DeviceAddress == data[15], "the readback keeps DeviceAddress");
    check(d.ProgressBar->isHidden(), "the bar is hidden at the end");
    check(g_boxes.size() == 1, "exactly one message box");
    const int reads = failAt < 7 ? failAt : 7;
    check(static_cast<int>(g_line->frames.size()) == std::min(7, reads + 1), "reads stop at the failure");
    for (int i = 0; i < std::min(7, reads + 1); ++i)
        check(g_line->frames[i][3] == regs[i], "registers in their order");

    auto untouched = [](TComboBox* b) { return b->ItemIndex() == -1 && b->currentText() == QStringLiteral("before"); };
    // Register 7.
    if (reads > 0) {
        const int baud = w[0] >> 8, code = w[0] & 0xFF;
        static const int formats[4][2] = {{0, 1}, {1, 0}, {2, 0}, {0, 0}};
        check(d.bps->ItemIndex() == (baud <= 9 ? baud : -1), "the baud box takes the high byte");
        check(d.chkbit->ItemIndex() == (code <= 3 ? formats[code][0] : 0)
                  && d.stopbits->ItemIndex() == (code <= 3 ? formats[code][1] : 1),
              "the line format, no parity and two stop bits above 3");
    } else {
        check(untouched(d.bps) && untouched(d.chkbit) && untouched(d.stopbits), "not read, not changed");
    }
    // Register 45.
    check(d.LE_Addr->text() == (reads > 1 ? QString::number(w[1]) : QStringLiteral("before")),
          "the address as an unsigned word");
    // The four output boxes.
    TComboBox* outputs[] = {d.CB_Out0_Cfg_I, d.CB_Out0_Cfg_Para, d.CB_Out1_Cfg_I, d.CB_Out1_Cfg_Para};
    const int items[] = {4, 25, 4, 25};
    for (int k = 0; k < 4; ++k) {
        if (reads > 2 + k)
            check(outputs[k]->ItemIndex() == (w[2 + k] < items[k] ? w[2 + k] : -1), "an output box takes its index");
        else
            check(untouched(outputs[k]), "an output box not read is not changed");
    }
    // Register 44 and the outcome.
    const bool wireRead = reads == 7;
    const bool wireValid = w[6] == 2 || w[6] == 3;
    const bool fourWire = wireRead && wireValid ? w[6] == 3 : fourWireBefore;
    check(d.RB_FourWire->isChecked() == fourWire && d.RB_ThreeWire->isChecked() == !fourWire, "the wiring buttons");
    const QString expected = !wireRead ? QString::fromUtf8(failures[reads])
                             : wireValid ? QStringLiteral("所有配置完成！")
                                         : QStringLiteral("三相配置错误！");
    check(g_boxes.front() == expected, "the box names the outcome");
    check(d.ProgressBar->value() == 10 * (wireRead && wireValid ? 7 : std::min(reads, 6)), "the bar's steps");
    return 0;
}
