// Where the windows opened together go on the screens a bench PC has.
#include <gtest/gtest.h>

#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>

#include "app/command_line.h"
#include "console/main.h"
#include "formlib/placement.h"
#include "monitor/monitor.h"
#include "monitor/monitor_window.h"
#include "sim/model_port.h"

using namespace kv;

namespace {

StartOptions Parse(QStringList args)
{
    args.prepend(QStringLiteral("kv3370"));
    return ParseCommandLine(args);
}

bool AllInside(const QRect& screen, const std::vector<QRect>& frames)
{
    for (const QRect& f : frames)
        if (!screen.contains(f))
            return false;
    return true;
}

} // namespace

// The windows of --calibration --station --monitor with a title bar, on each screen at scale 1
// and 2 (half the pixels, as Qt sees them), a panel taken off the top.
TEST(WindowArrangement, OnEachScreenAndScale)
{
    const QSize title(0, 30);
    const std::vector<WindowFrame> windows = {
        {QSize(659, 432) + title, QSize(659, 432) + title}, // main window, fixed
        {QSize(489, 265) + title, QSize(489, 265) + title}, // calibration window, fixed
        {QSize(820, 620) + title, QSize(274, 400) + title}, // station
        {QSize(1280, 420) + title, QSize(667, 122) + title}, // monitor
    };
    struct Row {
        QSize screen;
        int scale;
        bool fits; // all of them without one covering another
    };
    const Row rows[] = {
        {{1366, 768}, 1, false}, {{1600, 1000}, 1, true}, {{1920, 1080}, 1, true},
        {{1366, 768}, 2, false}, {{1600, 1000}, 2, false}, {{1920, 1080}, 2, false},
    };
    for (const Row& r : rows) {
        const QRect screen(0, 32 / r.scale, r.screen.width() / r.scale, (r.screen.height() - 32) / r.scale);
        const std::vector<QRect> frames = ArrangeWindows(screen, windows, 8);
        const std::string where = std::to_string(r.screen.width()) + "x" + std::to_string(r.screen.height()) + " at scale "
                                  + std::to_string(r.scale);
        ASSERT_EQ(frames.size(), windows.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            // Wholly inside as far as it is not larger than the screen, and never above or
            // left of it, so its title bar can be taken.
            EXPECT_GE(frames[i].left(), screen.left()) << where << " window " << i;
            EXPECT_GE(frames[i].top(), screen.top()) << where << " window " << i;
            if (windows[i].minimum.width() <= screen.width() && windows[i].minimum.height() <= screen.height()) {
                EXPECT_TRUE(screen.contains(frames[i])) << where << " window " << i;
            }
            EXPECT_GE(frames[i].width(), windows[i].minimum.boundedTo(screen.size()).width()) << where;
            EXPECT_GE(frames[i].height(), windows[i].minimum.boundedTo(screen.size()).height()) << where;
        }
        if (r.fits) {
            EXPECT_EQ(CoveredArea(frames), 0) << where;
        }
        // The main window is never covered where the others fit beside it.
        if (r.fits) {
            for (size_t i = 1; i < frames.size(); ++i)
                EXPECT_FALSE(frames[i].intersects(frames[0])) << where << " window " << i;
        }
    }
}

TEST(WindowArrangement, AWindowAloneOrTwoThatFitAreCentredAndApart)
{
    const QRect screen(0, 0, 1920, 1040);
    const std::vector<QRect> two = ArrangeWindows(screen, {{{659, 462}, {659, 462}}, {{489, 295}, {489, 295}}}, 8);
    EXPECT_EQ(CoveredArea(two), 0);
    EXPECT_TRUE(AllInside(screen, two));
    const QRect box = two[0] | two[1];
    EXPECT_LE(std::abs(box.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(box.center().y() - screen.center().y()), 1);
}

// The real windows on the screen the test runs on (tests/on_xvfb.sh gives each size and scale,
// and a window manager where KV3370_TEST_WM names one). After a search's worth of rows, the
// monitor's newest row and its scroll bars are on the screen too: its counters' line grows with
// the response times, and it once widened the window past the screen's edge.
TEST(WindowArrangement, TheWindowsOpenedTogetherOnThisScreen)
{
    const StartOptions options = Parse({"--calibration", "--station", "--monitor"});
    QString error;
    const auto monitor = AttachMonitor(options, error);
    ASSERT_NE(monitor, nullptr);
    const std::unique_ptr<TMainForm> form = OpenWindows(options, monitor.get());
    QGuiApplication::processEvents();
    const auto settle = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    if (qEnvironmentVariableIsSet("KV3370_TEST_WM")) {
        // Framed by the window manager, then arranged again with the frames.
        QElapsedTimer t;
        t.start();
        while (form->frameGeometry().size() == form->size() && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_NE(form->frameGeometry().size(), form->size()) << "no frame from the window manager";
        settle(500);
    }

    // Requests and replies with their times, as a search and readouts leave them.
    auto line = std::make_shared<sim::InProcessLine>();
    sim::InstallInProcessLine(line);
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
    RegisterBlock words{};
    int count = 0;
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ReadRegisters(1, 0, 29, words, count));
    ClosePort();
    SetDeviceFactory(nullptr);
    settle(300);

    std::vector<QRect> frames;
    for (const QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && !w->windowTitle().isEmpty())
            frames.push_back(w->frameGeometry());
    ASSERT_EQ(frames.size(), 4u);
    const QRect screen = form->screen()->availableGeometry();
    for (const QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowTitle().isEmpty())
            continue;
        // Wholly inside unless even its smallest is larger than the screen; never above or left
        // of it, so that its title bar can be taken.
        const QSize smallest = (w->minimumSize().isEmpty() ? w->size() : w->minimumSize())
                               + (w->frameGeometry().size() - w->size());
        if (smallest.width() <= screen.width() && smallest.height() <= screen.height()) {
            EXPECT_TRUE(screen.contains(w->frameGeometry()))
                << w->windowTitle().toStdString() << " at " << w->frameGeometry().x() << "," << w->frameGeometry().y()
                << " " << w->frameGeometry().width() << "x" << w->frameGeometry().height() << " outside "
                << screen.width() << "x" << screen.height();
        }
        EXPECT_GE(w->frameGeometry().top(), screen.top()) << w->windowTitle().toStdString();
        EXPECT_GE(w->frameGeometry().left(), screen.left()) << w->windowTitle().toStdString();
    }
    const QTableView* view = monitor->window()->view();
    const int rows = view->model()->rowCount();
    ASSERT_GE(rows, 40);
    const QRect newest = view->visualRect(view->model()->index(rows - 1, 0));
    EXPECT_TRUE(view->viewport()->rect().contains(newest)) << "the newest row is not in view";
    const auto global = [](const QWidget* w, const QRect& r) { return QRect(w->mapToGlobal(r.topLeft()), r.size()); };
    const QSize smallest = monitor->window()->minimumSizeHint();
    if (smallest.width() <= screen.width() && smallest.height() <= screen.height()) {
        EXPECT_TRUE(screen.contains(global(view->viewport(), newest))) << "the newest row is off the screen";
        for (const QScrollBar* bar : {view->verticalScrollBar(), view->horizontalScrollBar()})
            if (bar->isVisible())
                EXPECT_TRUE(screen.contains(global(bar, bar->rect()))) << "a scroll bar is off the screen";
    }
    std::printf("screen %dx%d: covered %lld\n", screen.width(), screen.height(), CoveredArea(frames));
    MainForm = nullptr;
}
