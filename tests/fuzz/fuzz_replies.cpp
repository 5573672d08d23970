// Arbitrary bytes as the reply to each of the five transactions.

#include <cstdlib>
#include <vector>

#include "link/serial_link.h"
#include "tests/scripted_device.h"

using namespace kv;

namespace {

auto g_reply = std::make_shared<std::vector<uint8_t>>();

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("KV3370_COM1", "/dev/null", 1);
    SetTickCounter([] {
        static uint32_t now = 0;
        return now += 50;
    });
    SetSleeper([](uint32_t) {});
    SetDeviceFactory([] { return std::unique_ptr<SerialDevice>(new test::ScriptedDevice(g_reply)); });
    return OpenPort(1, 6, 1, 1) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 5;
    // Either link; the quick one may stop before the end of the bytes.
    const bool quick = (data[0] / 5) % 2 == 1;
    SetQuickLink(quick);
    g_reply->assign(data + 1, data + size);
    const std::vector<uint8_t>& reply = *g_reply;
    const size_t n = reply.size();
    RegisterBlock words{};
    int count = -1;
    uint16_t value = 0;
    bool ok = false;
    switch (which) {
    case 0:
        ok = ReadRegisters(1, 0, 29, words, count);
        check(!ok || (quick ? count <= static_cast<int>((std::min<size_t>(n, 512) - 5) / 2)
                            : count == static_cast<int>((std::min<size_t>(n, 512) - 5) / 2)));
        break;
    case 1:
        ok = ReadRawRegisters(1, 0, 15, words, count);
        check(!ok || count <= 125);
        break;
    case 2:
        ok = ReadParameter(1, 45, value);
        check(!ok || (n > 5 && value == (reply[4] << 8 | reply[5])));
        break;
    case 3:
        ok = WriteParameter(1, 44, 0x1234);
        check(!ok || (n > 5 && reply[4] == 0x12 && reply[5] == 0x34));
        break;
    default:
        ok = WriteRegister(1, 0, 0);
        check(!ok || n >= 6);
        break;
    }
    // Whatever is accepted passed the CRC and is no exception reply; the quick link takes
    // only the answer of station 1 with the request's function.
    const size_t got = std::min<size_t>(n, which == 0 ? 512 : which == 4 ? 8 : 256);
    static const uint8_t functions[] = {FnReadRegisters, FnReadRaw, FnReadParameter, FnWriteParameter,
                                        FnWriteRegister};
    if (quick)
        check(!ok || (reply[0] == 1 && reply[1] == functions[which]));
    else
        check(!ok || which == 3 || ReplyCrcValid(reply.data(), got));
    return 0;
}
