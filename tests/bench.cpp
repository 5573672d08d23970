// Wall and CPU time of the tool's commands against kv3370-sim on a pseudo-terminal, beside
// the time that the link's time-outs alone impose.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProgressBar>

#include "config/pset.h"
#include "console/main.h"
#include "device/register_map.h"
#include "link/serial_link.h"
#include "tests/sim_process.h"

using namespace kv;
using kv::test::SimProcess;

namespace {

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The read of a transaction whose reply is shorter than its read size lasts its time-out.
int readTimeout(int baudIndex, int readSize)
{
    return static_cast<int>(BaudTableEntry(baudIndex).multiplier) * readSize + 100;
}

// Attempts 1 .. found-1 fail on their first probe; the found one reads two parameters.
// A pseudo-terminal refuses even parity, so attempts 31 to 40 do not open one and cost
// nothing there.
int searchImposed(int found)
{
    int total = 0;
    for (int attempt = 1; attempt <= std::min(found, 30); ++attempt) {
        const int baud = (attempt - 1) % 10 + 1;
        total += readTimeout(baud, 256) * (attempt == found ? 2 : 1);
    }
    return total;
}

struct Figure {
    const char* name;
    double wallMs;
    double imposedMs;
    double cpuMs;
};

Figure measure(const char* name, double imposed, const std::function<void()>& f)
{
    const double c0 = cpuMs();
    QElapsedTimer t;
    t.start();
    f();
    return {name, static_cast<double>(t.elapsed()), imposed, cpuMs() - c0};
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
    QStringList boxes;
    SetMessageSink([&](const BoxShown& b) { boxes << b.text; });
    std::vector<Figure> figures;
    bool ok = true;

    {
        SimProcess sim;
        TMainForm form;
        MainForm = &form;
        figures.push_back(measure("search found at attempt 6", searchImposed(6), [&] { form.BitBtn_InitClick(); }));
        ok = ok && form.PortOpen && boxes.isEmpty();
        figures.push_back(measure("readout (29 registers)", readTimeout(6, 512), [&] { form.BitBtn_CheckClick(); }));
        ok = ok && form.ListBox->count() == 27;
        figures.push_back(measure("clear gains (15 writes)", 15 * (100 + readTimeout(6, 256)), [&] { form.ClearGains(); }));
        TPSetForm dialog(&form);
        figures.push_back(measure("configuration readback (7 reads)", 7 * readTimeout(6, 256),
                                  [&] { dialog.BitBtn_CurrentConfigClick(); }));
        ok = ok && boxes.value(0) == QStringLiteral("所有配置完成！");
        ClosePort();
        MainForm = nullptr;
    }
    {
        // The last setting a pseudo-terminal can carry: 115200 bit/s, no parity, two stop
        // bits. Attempt 40 (even parity) cannot be opened on one; see searchImposed.
        SimProcess sim({"--baud", "115200", "--stop", "2"});
        TMainForm form;
        MainForm = &form;
        boxes.clear();
        figures.push_back(measure("search found at attempt 30", searchImposed(30), [&] { form.BitBtn_InitClick(); }));
        ok = ok && form.PortOpen && boxes.isEmpty() && form.ProgressBar->value() == 300;
        ClosePort();
        MainForm = nullptr;
    }
    {
        SimProcess sim({"--fault", "silent"});
        TMainForm form;
        MainForm = &form;
        boxes.clear();
        figures.push_back(measure("search that finds nothing", searchImposed(41), [&] { form.BitBtn_InitClick(); }));
        ok = ok && boxes == QStringList{QStringLiteral("寻找通讯失败")};
        ClosePort();
        MainForm = nullptr;
    }

    std::printf("%-36s %10s %10s %7s %10s\n", "command", "wall ms", "time-outs", "ratio", "CPU ms");
    for (const Figure& f : figures)
        std::printf("%-36s %10.0f %10.0f %7.3f %10.1f\n", f.name, f.wallMs, f.imposedMs, f.wallMs / f.imposedMs,
                    f.cpuMs);
    if (!ok) {
        std::printf("A command did not end as expected.\n");
        return 1;
    }
    return 0;
}
