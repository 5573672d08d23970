// What the technician sees, timed on a real X server (DISPLAY): start-up to the first painted
// main window beside a minimal Qt Widgets program, and the readout from the button's release
// to the first and the last of its lines painted, against the paced kv3370-sim, beside the
// wire and a generic master (libmodbus) reading the same registers. Clicks go through XTest
// (xdotool's library), not accessibility, which adds its own click animation; the paints are
// the X server's damage reports. scripts/bench runs it on the virtual X server it starts.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

#include "console/main.h"
#include "link/serial_device.h"
#include "tests/bench_generic_master.h"
#include "tests/bench_wire.h"
#include "tests/screen_x11.h"
#include "tests/sim_process.h"

extern char** environ;

using namespace kv;
using namespace kv::test;

namespace {

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Where the main window's controls are, taken from the window itself (offscreen), so that
// the clicks and the watched lines follow its layout.
struct Layout {
    Box connect;            // the connection button
    Box check;              // "检查数据"
    Box list;               // the message list
    Box bar;                // the progress bar over its top
    std::vector<Box> lines; // the readout's 27 lines
    unsigned long background; // the list's colour where no line is
};

Layout FormLayout()
{
    TMainForm form;
    form.show();
    for (int i = 0; i < 27; ++i)
        form.ListBox->addItem(QStringLiteral("0"));
    QCoreApplication::processEvents();
    Layout l;
    auto box = [&](QWidget* w, QRect r) {
        r.translate(w->mapTo(&form, QPoint(0, 0)));
        return Box{r.x(), r.y(), r.width(), r.height()};
    };
    l.connect = box(form.BitBtn_Init, form.BitBtn_Init->rect());
    l.check = box(form.BitBtn_Check, form.BitBtn_Check->rect());
    l.list = box(form.ListBox, form.ListBox->rect());
    l.bar = box(form.ProgressBar, form.ProgressBar->rect());
    for (int i = 0; i < 27; ++i)
        l.lines.push_back(box(form.ListBox->viewport(), form.ListBox->visualItemRect(form.ListBox->item(i))));
    l.background = form.ListBox->palette().color(QPalette::Base).rgb() & 0xFFFFFF;
    return l;
}

// A program started with the environment's variables, `unset` removed and `set` added.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {},
            const std::vector<std::string>& set = {})
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string name = kv.substr(0, kv.find('='));
        if (std::find(unset.begin(), unset.end(), name) == unset.end())
            env.push_back(kv);
    }
    env.insert(env.end(), set.begin(), set.end());
    std::vector<char*> a, e;
    for (const std::string& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), e.data()) != 0)
        return -1;
    return pid;
}

void Stop(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        SleepMs(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// CPU ms that every thread of the process has run.
double CpuMs(pid_t pid)
{
    double ns = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double run = 0;
        if (in >> run)
            ns += run;
    }
    return ns / 1e6;
}

// A program's top-level window, from its start to its first paint.
struct Started {
    pid_t pid = -1;
    unsigned long window = 0;
    Box geometry;
    double firstPaintMs = -1; // from the start of the process
};

Started Start(XServer& x, const std::vector<std::string>& argv, const std::vector<std::string>& unset = {})
{
    x.point(1023, 767); // outside every window, so that no cursor change paints
    x.drain(100);
    Started s;
    const double t0 = NowMs();
    s.pid = Spawn(argv, unset);
    const double until = t0 + 20000;
    while (s.pid > 0) {
        const XServer::Event e = x.next(until);
        if (e.kind == XServer::Event::Nothing)
            break;
        if (e.kind == XServer::Event::Mapped && !s.window && x.windowPid(e.window) == s.pid) {
            s.window = e.window;
            s.geometry = x.geometry(e.window);
        }
        if (e.kind == XServer::Event::Damage && s.window && e.area.intersects(s.geometry)) {
            s.firstPaintMs = e.ms - t0;
            break;
        }
    }
    return s;
}

struct Readout {
    double firstMs = -1; // release to the first line painted
    double lastMs = -1;  // release to the last paint of the list
    double cpuMs = 0;
    bool ok = false;
};

Readout OneReadout(XServer& x, const Started& tool, const Layout& l)
{
    const Box list = l.list.moved(tool.geometry.x, tool.geometry.y);
    x.point(tool.geometry.x + l.check.x + l.check.width / 2, tool.geometry.y + l.check.y + l.check.height / 2);
    x.drain(150); // the button's hover look
    Readout r;
    const double cpu0 = CpuMs(tool.pid);
    x.press();
    SleepMs(30);
    x.drain(0);
    const double t0 = x.release();
    double lastDamage = -1; // of the list
    double checkAt = -1;    // when to look for the last line again
    const Box firstLine = l.lines[0].moved(tool.geometry.x, tool.geometry.y);
    const double until = t0 + 5000;
    for (;;) {
        const XServer::Event e = x.next(checkAt < 0 ? until : std::min(until, checkAt));
        if (e.kind == XServer::Event::Damage && e.area.intersects(list)) {
            lastDamage = e.ms;
            checkAt = e.ms + 300;
            // The first line: a paint over it that shows it. A list that is not repainted
            // when emptied shows the last readout's lines meanwhile, but only its frame is
            // painted then.
            if (r.firstMs < 0 && e.area.contains(firstLine) && x.inked(tool.window, l.lines[0], l.background))
                r.firstMs = e.ms - t0;
        }
        if (e.kind != XServer::Event::Nothing)
            continue;
        if (NowMs() >= until)
            break;
        // Quiet for 300 ms: done once the last line is there.
        if (x.inked(tool.window, l.lines.back(), l.background)) {
            r.ok = r.firstMs >= 0;
            break;
        }
        checkAt = NowMs() + 50;
    }
    r.lastMs = lastDamage - t0;
    r.cpuMs = CpuMs(tool.pid) - cpu0;
    return r;
}

// Connects (the search finds the simulator) and reads out `count` times.
std::vector<Readout> ReadoutSession(XServer& x, const Layout& l, const std::string& tool, bool quick, int baud,
                                    int count)
{
    SimProcess sim({"--pace", "--baud", QString::number(baud)});
    std::vector<Readout> out;
    if (!sim.ready())
        return out;
    std::vector<std::string> argv{tool};
    if (quick)
        argv.push_back("--quick");
    const Started s = Start(x, argv, {"KV3370_QUICK"});
    if (s.firstPaintMs >= 0) {
        x.drain(300);
        x.click(s.geometry.x + l.connect.x + l.connect.width / 2, s.geometry.y + l.connect.y + l.connect.height / 2);
        // The search shows the progress bar and hides it when it ends.
        const Box bar{l.bar.x + 2, l.bar.y + l.bar.height / 2, l.bar.width - 4, 1};
        bool shown = false;
        const double until = NowMs() + 60000;
        while (NowMs() < until) {
            x.drain(20);
            const bool visible = x.inked(s.window, bar, l.background);
            if (shown && !visible)
                break;
            shown = shown || visible;
        }
        x.drain(300);
        for (int i = 0; i < count && NowMs() < until; ++i)
            out.push_back(OneReadout(x, s, l));
        // Closed, so that ending the tool leaves no lock on the port behind.
        x.click(s.geometry.x + l.connect.x + l.connect.width / 2, s.geometry.y + l.connect.y + l.connect.height / 2);
        x.drain(300);
    }
    Stop(s.pid);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // The window's layout comes from an offscreen copy of it; the tool itself runs on DISPLAY.
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const Layout layout = FormLayout();
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (display.isEmpty()) {
        std::fprintf(stderr, "No DISPLAY: run it through scripts/bench, which starts a virtual X server.\n");
        return 1;
    }
    XServer x;
    if (!x.open()) {
        std::fprintf(stderr, "Cannot open %s with the DAMAGE extension and XTest.\n", display.constData());
        return 1;
    }
    // --tool PATH times another build of kv3370 (an earlier one, for a before and after).
    std::string tool = KV3370_PROGRAM;
    const QStringList args = app.arguments();
    if (const qsizetype at = args.indexOf(QStringLiteral("--tool")); at >= 0 && at + 1 < args.size())
        tool = args.at(at + 1).toStdString();
    const std::string minimal = KV3370_MINIMAL_QT;
    const int runs = 7;
    bool ok = true;

    std::printf("\nOn screen (X server %s), %s, median of %d runs, ms\n", display.constData(), tool.c_str(), runs);
    std::vector<double> toolStart, minimalStart;
    for (int i = 0; i < runs; ++i) {
        for (const bool isTool : {false, true}) {
            // Started plainly: no port named in the environment.
            const Started s = Start(x, {isTool ? tool : minimal},
                                    {"KV3370_COM1", "KV3370_COM2", "KV3370_COM3", "KV3370_COM4"});
            Stop(s.pid);
            if (s.firstPaintMs >= 0)
                (isTool ? toolStart : minimalStart).push_back(s.firstPaintMs);
        }
    }
    const double toolMs = Median(toolStart), minimalMs = Median(minimalStart);
    ok = ok && toolStart.size() == runs && minimalStart.size() == runs;
    std::printf("%-36s %10s %10s %12s\n", "start-up to the first paint", "kv3370", "minimal Qt", "x minimal");
    std::printf("%-36s %10.1f %10.1f %12.2f%s\n", "", toolMs, minimalMs, toolMs / minimalMs,
                ok ? "" : "  did not end as expected");

    std::printf("%-36s %-7s %8s %8s %8s %7s %9s %7s %8s\n", "readout through the window", "link", "first", "last",
                "wire", "x wire", "libmodbus", "x lmb", "CPU");
    for (const int baud : {9600, 115200}) {
        std::vector<double> generic;
        {
            SimProcess sim({"--pace", "--baud", QString::number(baud)});
            for (int i = 0; i < runs && sim.ready(); ++i)
                generic.push_back(GenericMasterReadoutMs(sim.linkPath().toStdString(), baud));
        }
        const double genericMs = Median(generic);
        const double wire = ExchangeMs({baud, Parity::None, 1}, 63);
        for (const bool quick : {false, true}) {
            const std::vector<Readout> rs = ReadoutSession(x, layout, tool, quick, baud, runs);
            std::vector<double> first, last, cpu;
            bool all = rs.size() == static_cast<size_t>(runs);
            for (const Readout& r : rs) {
                all = all && r.ok;
                first.push_back(r.firstMs);
                last.push_back(r.lastMs);
                cpu.push_back(r.cpuMs);
            }
            const double lastMs = Median(last);
            const std::string name = quick ? "" : "readout (29 registers) at " + std::to_string(baud);
            std::printf("%-36s %-7s %8.1f %8.1f %8.1f %7.3f %9.1f %7.3f %8.1f%s\n", name.c_str(),
                        quick ? "quick" : "default", Median(first), lastMs, wire, lastMs / wire, genericMs,
                        lastMs / genericMs, Median(cpu), all ? "" : "  did not end as expected");
            ok = ok && all && genericMs >= 0;
        }
    }
    if (!ok) {
        std::printf("A measurement did not end as expected.\n");
        return 1;
    }
    return 0;
}
