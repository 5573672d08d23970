// One attempt of the connection search against a transducer that reports any Comm_Cfg
// and any address: what the console's boxes, address and look show afterwards.
//
// Input: bytes 0-1 Comm_Cfg, 2-3 Addr (high byte first), byte 4 the parity and stop-bit
// items shown before the attempt.

#include <QApplication>

#include "console/main.h"
#include "device/register_map.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kv;
using kv::fuzz::check;

namespace {

auto g_line = std::make_shared<fuzz::ParameterLine>();
TMainForm* g_form = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("KV3370_COM1", "/dev/null", 1); // no port scan per attempt
    // Kept to the end of the process, never destroyed: destroyed among the static objects at
    // exit it would outlive Qt's per-thread font cache, which leak checking then reports.
    new QApplication(*argc, *argv);
    SetMessageSink([](const BoxShown&) { check(false, "an attempt shows no message box"); });
    static sim::FakeClock clock;
    g_line->clock = &clock;
    clock.install();
    fuzz::InstallParameterLine(g_line);
    g_form = new TMainForm;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const uint16_t commCfg = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint16_t address = static_cast<uint16_t>(data[2] << 8 | data[3]);
    const int parityBefore = data[4] % 3;
    const int stopBefore = (data[4] >> 2) % 2;
    g_line->params[Param::Comm_Cfg] = commCfg;
    g_line->params[Param::Addr] = address;
    g_line->clearRecord();
    TMainForm& f = *g_form;
    f.ShowClosedLook(true);
    f.chkbit->SetItemIndex(parityBefore);
    f.stopbits->SetItemIndex(stopBefore);

    // At station 0 with Comm_Cfg 0x0001 the first probe's answer is the probe byte for byte,
    // which the search cannot tell from the line's echo: the one setting it refuses.
    if ((address & 0xFF) == 0 && commCfg == 0x0001) {
        check(!f.TryLineSettings(1, 6, 1, 1), "the answer that equals its probe is taken for an echo");
        return 0;
    }
    check(f.TryLineSettings(1, 6, 1, 1), "an answering transducer is found");
    check(f.PortOpen && !f.Portnum->isEnabled() && !f.stopbits->isEnabled(), "the open look");
    check(g_line->frames.size() == 2, "two probes");
    for (const Frame& fr : g_line->frames)
        check(fr[0] == 0 && fr[1] == FnReadParameter, "the probes read parameters at station 0");
    check(g_line->frames[0][3] == Param::Comm_Cfg && g_line->frames[1][3] == Param::Addr, "7, then 45");

    const int baud = commCfg >> 8;
    const int code = commCfg & 0xFF;
    check(f.bps->ItemIndex() == (baud <= 9 ? baud : -1), "the baud box takes the high byte");
    // Code: parity item, stop-bit item.
    static const int formats[4][2] = {{0, 1}, {1, 0}, {2, 0}, {0, 0}};
    if (code <= 3) {
        check(f.chkbit->ItemIndex() == formats[code][0] && f.stopbits->ItemIndex() == formats[code][1],
              "a line-format code selects its items");
        if (baud <= 9) {
            const auto again = LineFormatCode(f.chkbit->ItemIndex(), f.stopbits->ItemIndex());
            check(again && EncodeCommCfg(f.bps->ItemIndex(), *again) == commCfg, "the boxes encode the word again");
        }
    } else {
        check(f.chkbit->ItemIndex() == parityBefore && f.stopbits->ItemIndex() == stopBefore,
              "a code above 3 leaves both boxes");
    }
    check(f.DeviceAddress == (address & 0xFF), "the station is the address's low byte");
    check(f.UpDown_Addr->Position() == static_cast<int16_t>(address), "the spinner shows the signed word");
    check(f.Edit_Addr->text() == QString::number(static_cast<int16_t>(address)), "the edit shows the spinner");
    return 0;
}
