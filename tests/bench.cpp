// Wall and CPU time of the tool's commands over both links against the paced kv3370-sim
// on a pseudo-terminal, beside the wire's own limit and the time the plain link's
// time-outs impose.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProgressBar>

#include "app/command_line.h"
#include "config/pset.h"
#include "console/main.h"
#include "device/register_map.h"
#include "link/serial_link.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "tests/bench_generic_master.h"
#include "tests/bench_wire.h"
#include "tests/sim_process.h"

using namespace kv;
using namespace kv::test;

namespace {

double cpuMs()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The plain link's read of a reply shorter than its read size lasts its time-out.
double readTimeout(int baudIndex, int readSize)
{
    return static_cast<int>(BaudTableEntry(baudIndex).multiplier) * readSize + 100;
}

// The search's attempts: every baud index within each pass of parity and stop bits.
int attemptBaud(int attempt)
{
    return (attempt - 1) % 10 + 1;
}

LineSettings attemptLine(int attempt)
{
    static const LineSettings passes[] = {
        {0, Parity::None, 1}, {0, Parity::Odd, 1}, {0, Parity::None, 2}, {0, Parity::Even, 1}};
    LineSettings line = passes[(attempt - 1) / 10];
    line.baudRate = BaudTableEntry(attemptBaud(attempt)).rate;
    return line;
}

// A pseudo-terminal refuses even parity, so attempts 31 to 40 do not open one and cost
// nothing there. An unanswered attempt costs at least its request, the turnaround and one
// character; the one that finds the transducer reads two parameters.
double searchWire(int found)
{
    double total = 0;
    for (int attempt = 1; attempt < found && attempt <= 30; ++attempt)
        total += CharsMs(attemptLine(attempt), 8 + 3.5 + 1);
    if (found <= 40)
        total += ExchangesMs(attemptLine(found), 2, 8);
    return total;
}

double searchBudget(int found)
{
    double total = 0;
    for (int attempt = 1; attempt <= std::min(found, 30); ++attempt)
        total += readTimeout(attemptBaud(attempt), 256) * (attempt == found ? 2 : 1);
    return total;
}

struct Row {
    std::string name;
    QStringList sim;  // the simulator's options besides --pace
    int openAtBaud;   // opens the port at this baud index first, or 0
    double wireMs;    // what the wire itself takes, with the waits the commands make
    double budgetMs;  // what the plain link's time-outs impose
    // The dialog is made before the clock starts: only its command is timed.
    std::function<bool(TMainForm&, TPSetForm& dialog, const QStringList& boxes)> run;
};

bool monitored = false;

struct Figure {
    double wallMs = 0;
    double cpuMs = 0;
    bool ok = false;
};

Figure measure(const Row& row, bool quick)
{
    SetQuickLink(quick);
    QStringList boxes;
    SetMessageSink([&](const BoxShown& b) { boxes << b.text; });
    SimProcess sim(QStringList{"--pace"} + row.sim);
    TMainForm form;
    MainForm = &form;
    TPSetForm dialog(form.PSetHost());
    Figure f;
    if (sim.ready() && (row.openAtBaud == 0 || OpenPort(1, row.openAtBaud, 1, 1))) {
        if (row.openAtBaud) {
            form.PortOpen = true;
            form.ShowOpenLook();
        }
        const double c0 = cpuMs();
        QElapsedTimer t;
        t.start();
        f.ok = row.run(form, dialog, boxes);
        f.wallMs = static_cast<double>(t.nsecsElapsed()) / 1e6;
        f.cpuMs = cpuMs() - c0;
        // With --monitor: its rows come now, after the command, as in the tool.
        if (monitored)
            QCoreApplication::processEvents();
    }
    ClosePort();
    MainForm = nullptr;
    SetMessageSink(nullptr);
    return f;
}

std::vector<Row> rows()
{
    std::vector<Row> out;
    const struct {
        int baudIndex;
        const char* rate;
    } rates[] = {{6, "9600"}, {10, "115200"}};
    for (const auto& r : rates) {
        const LineSettings line{BaudTableEntry(r.baudIndex).rate, Parity::None, 1};
        const QStringList sim{"--baud", QString::number(line.baudRate)};
        const std::string at = std::string(" at ") + r.rate;
        out.push_back({"readout (29 registers)" + at, sim, r.baudIndex, ExchangeMs(line, 63),
                       readTimeout(r.baudIndex, 512), [](TMainForm& form, TPSetForm&, const QStringList&) {
                           form.BitBtn_CheckClick();
                           return form.ListBox->count() == 27;
                       }});
        out.push_back({"readback (7 reads)" + at, sim, r.baudIndex, ExchangesMs(line, 7, 8),
                       7 * readTimeout(r.baudIndex, 256), [](TMainForm&, TPSetForm& dialog, const QStringList& boxes) {
                           dialog.BitBtn_CurrentConfigClick();
                           return boxes == QStringList{QStringLiteral("所有配置完成！")};
                       }});
        // The same reads without the dialog: what the link itself takes.
        out.push_back({"7 reads, link alone" + at, sim, r.baudIndex, ExchangesMs(line, 7, 8),
                       7 * readTimeout(r.baudIndex, 256), [](TMainForm& form, TPSetForm&, const QStringList&) {
                           uint16_t v = 0;
                           bool ok = true;
                           for (int i = 0; i < 7; ++i)
                               ok = ok && ReadParameter(form.DeviceAddress, Param::Wire_Cfg, v);
                           return ok;
                       }});
        // Each write waits 100 ms while its frame goes out and its reply may already come.
        out.push_back({"clear gains (15 writes)" + at, sim, r.baudIndex,
                       15 * std::max(100.0, ExchangeMs(line, 8)) + 14 * GapMs(line),
                       15 * (100 + readTimeout(r.baudIndex, 256)), [](TMainForm& form, TPSetForm&, const QStringList&) {
                           form.ClearGains();
                           return form.ListBox->count() > 0
                                  && form.ListBox->item(form.ListBox->count() - 1)->text()
                                         == QStringLiteral("标定初始化完成");
                       }});
    }
    auto search = [](int found) {
        return [found](TMainForm& form, TPSetForm&, const QStringList& boxes) {
            form.BitBtn_InitClick();
            if (found > 40)
                return boxes == QStringList{QStringLiteral("寻找通讯失败")};
            return form.PortOpen && boxes.isEmpty() && form.ProgressBar->value() == 10 * found;
        };
    };
    out.push_back({"search found at attempt 6", {}, 0, searchWire(6), searchBudget(6), search(6)});
    out.push_back({"search found at attempt 27", {"--baud", "19200", "--stop", "2"}, 0, searchWire(27),
                   searchBudget(27), search(27)});
    // The last setting a pseudo-terminal can carry: attempt 40 (even parity) cannot be opened.
    out.push_back({"search found at attempt 30", {"--baud", "115200", "--stop", "2"}, 0, searchWire(30),
                   searchBudget(30), search(30)});
    out.push_back({"search that finds nothing", {"--fault", "silent"}, 0, searchWire(41), searchBudget(41),
                   search(41)});
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetApplicationTitle(QStringLiteral("KV3370-5标定软件 V1.0"));
    bool ok = true;
    // --monitor: every command with the wire monitor's window open, as kv3370 --monitor has it.
    std::unique_ptr<monitor::WireMonitor> wire;
    if (app.arguments().contains(QStringLiteral("--monitor"))) {
        QString error;
        wire = AttachMonitor(ParseCommandLine({QStringLiteral("kv3370"), QStringLiteral("--monitor")}), error);
        if (!wire)
            return 1;
        wire->window()->show();
        monitored = true;
        std::printf("With the wire monitor open.\n");
    }

    std::printf("%-36s %-7s %10s %9s %7s %9s %10s %8s %8s\n", "command", "link", "wall ms", "wire ms", "x wire",
                "x default", "time-outs", "x t-outs", "CPU ms");
    for (const Row& row : rows()) {
        const Figure plain = measure(row, false);
        const Figure quick = measure(row, true);
        for (const bool isQuick : {false, true}) {
            const Figure& f = isQuick ? quick : plain;
            std::printf("%-36s %-7s %10.1f %9.1f %7.3f %9.3f", isQuick ? "" : row.name.c_str(),
                        isQuick ? "quick" : "default", f.wallMs, row.wireMs, f.wallMs / row.wireMs,
                        f.wallMs / plain.wallMs);
            if (isQuick)
                std::printf(" %10s %8s", "", "");
            else
                std::printf(" %10.0f %8.3f", row.budgetMs, f.wallMs / row.budgetMs);
            std::printf(" %8.1f%s\n", f.cpuMs, f.ok ? "" : "  did not end as expected");
            ok = ok && f.ok;
        }
    }
    // A generic master reading the same 29 registers from the same paced simulator.
    for (const int baud : {9600, 115200}) {
        SimProcess sim({"--pace", "--baud", QString::number(baud)});
        const LineSettings line{baud, Parity::None, 1};
        const double ms = sim.ready() ? GenericMasterReadoutMs(sim.linkPath().toStdString(), baud) : -1;
        const std::string name = "readout, libmodbus at " + std::to_string(baud);
        std::printf("%-36s %-7s %10.1f %9.1f %7.3f%s\n", name.c_str(), "generic", ms, ExchangeMs(line, 63),
                    ms / ExchangeMs(line, 63), ms < 0 ? "  did not end as expected" : "");
        ok = ok && ms >= 0;
    }
    SetQuickLink(false);
    if (!ok) {
        std::printf("A command did not end as expected.\n");
        return 1;
    }
    return 0;
}
