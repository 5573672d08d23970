// The main window and the dialog over Qt SerialPort against kv3370-sim on a pseudo-terminal.

#include <gtest/gtest.h>

#include <time.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "config/pset.h"
#include "device/register_map.h"
#include "link/qt_serial_device.h"
#include "link/serial_link.h"
#include "tests/console_fixture.h"
#include "tests/sim_process.h"

using namespace kv;
using namespace kv::test;

namespace {

// Works without the in-process transducer of ConsoleTest: the window opens a real Qt serial port
// and a SimProcess answers from the other end. It records box texts only, and each test starts its
// own simulator before the first click.
class ConsolePty : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetApplicationTitle(kTitle);
        SetMessageSink([this](const BoxShown& b) { boxes << b.text; });
        form = std::make_unique<TMainForm>();
        MainForm = form.get();
    }
    void TearDown() override
    {
        form.reset();
        MainForm = nullptr;
        // The open handle lives in PortState, outside the form, so it is closed explicitly here
        // before the next test.
        ClosePort();
        // The sink captures this fixture, so it has to go before the fixture does.
        SetMessageSink(nullptr);
    }
    QStringList lines() const { return Lines(*form); }
    QStringList boxes;
    std::unique_ptr<TMainForm> form;
};

double processCpuMs()
{
    // CLOCK_PROCESS_CPUTIME_ID counts all threads of the process; 2 s and 500000000 ns give 2500
    // ms.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The processor time the process takes while the event loop runs for 300 ms.
double idleProcessorMs()
{
    // Waiting in the loop costs next to nothing by itself, so a notifier that keeps firing on a
    // dead line shows up in the difference, up to about 300 ms for one busy thread.
    const double before = processCpuMs();
    QEventLoop idle;
    QTimer::singleShot(300, &idle, &QEventLoop::quit);
    idle.exec();
    return processCpuMs() - before;
}

} // namespace

TEST_F(ConsolePty, SearchAndReadoutAgainstTheSimulator)
{
    // 64302 is the 16-bit form of -1234 (64302 - 65536), which the readout below has to show with
    // its sign.
    SimProcess sim({"--address", "7", "--measure", "17=64302"});
    ASSERT_TRUE(sim.ready());
    form->BitBtn_InitClick();
    ASSERT_TRUE(boxes.isEmpty()) << boxes.join(",").toStdString();
    EXPECT_TRUE(form->PortOpen);
    // The bar moves 10 per attempt, and 9600 is the sixth rate tried.
    EXPECT_EQ(form->ProgressBar->value(), 60);
    EXPECT_EQ(form->DeviceAddress, 7);
    EXPECT_EQ(form->bps->currentText(), "9600bps");

    form->BitBtn_CheckClick();
    const QStringList raw = lines();
    // One line per measurement row; the assertion stops the test before the indexing below could
    // run past a short list.
    ASSERT_EQ(raw.size(), 27);
    QStringList expected;
    for (const MeasurementRow& row : MeasurementTable())
        expected << QString::fromUtf8(row.label);
    for (int i = 0; i < 27; ++i)
        EXPECT_TRUE(raw[i].startsWith(expected[i])) << raw[i].toStdString();
    EXPECT_EQ(raw[6], "A相电压：10000");
    // A line voltage is the phase voltage times the square root of 3: 10000 becomes 17321.
    EXPECT_EQ(raw[9], "CA线电压：17321");
    EXPECT_EQ(raw[12], "A相电流：10000");
    EXPECT_EQ(raw[15], "A相有功功率：-1234");
    EXPECT_EQ(raw[21], "A相功率因数：10000");
    EXPECT_EQ(raw[24], "A相视在功率：10000");
    // The readout addresses station 7, as found by the search, and asks for 0x1D = 29 registers
    // from register 0 in one request.
    EXPECT_TRUE(sim.wireLog().contains("RX 07 03 00 00 00 1D"));

    form->MenuItem_RealClick();
    form->BitBtn_CheckClick();
    const QStringList real = lines();
    ASSERT_EQ(real.size(), 27);
    // Real values scale by the rated 220 V and 10 A: 3 x 220 x 10 = 6600.
    EXPECT_EQ(real[2], "总有功功率:6600.0000");
    EXPECT_EQ(real[6], "A相电压:220.0000");
    // 0.1234 x 220 x 10 = 271.48; in this mode the minus sign stands before the label, not before
    // the number.
    EXPECT_EQ(real[15], "-A相有功功率:271.4800");
}

TEST_F(ConsolePty, CommSettingsChangeTheLineAndTheSimulatorFollows)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    form->BitBtn_InitClick();
    ASSERT_TRUE(form->PortOpen);
    // Has to be armed before the click, because BitBtn_PSetClick does not return until the dialog
    // closes.
    WhenModal([](QWidget* w) {
        auto* dialog = static_cast<TPSetForm*>(w);
        dialog->bps->SetItemIndex(6); // 19200
        dialog->stopbits->SetItemIndex(1);
        dialog->stopbitsChange();
        dialog->ApplyCommSettings();
        dialog->close();
    });
    form->BitBtn_PSetClick();
    EXPECT_EQ(boxes, QStringList{"通讯配置完成"});
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(form->bps->currentText(), "19200bps");
    EXPECT_EQ(form->stopbits->currentText(), "2位");
    EXPECT_EQ(PortState.savedSettings, (LineSettings{19200, Parity::None, 2}));
    // Parameter 7 gets 0x0600: high byte 6 is the position of 19200 in the rate list, low byte 0
    // means no parity with two stop bits.
    EXPECT_TRUE(sim.wireLog().contains("RX 01 31 00 07 06 00"));
    // A full readout after the change shows that both ends now use the new settings.
    form->BitBtn_CheckClick();
    EXPECT_EQ(lines().size(), 27);
}

TEST_F(ConsolePty, AVanishedDeviceCostsNoProcessorTimeAndIsFoundAgainOnceBack)
{
    SimProcess sim({"--vanish-after", "3"});
    ASSERT_TRUE(sim.ready());
    form->BitBtn_InitClick(); // two probes
    ASSERT_TRUE(form->PortOpen);
    form->BitBtn_CheckClick(); // the third request is answered
    ASSERT_EQ(lines().size(), 27);
    form->BitBtn_CheckClick(); // the device goes away with the fourth
    EXPECT_EQ(lines(), QStringList{"数据无返回"});
    QElapsedTimer elapsed;
    elapsed.start();
    form->BitBtn_CheckClick(); // written to a port that is gone
    // The failed write must end the request at once instead of waiting out a reply.
    EXPECT_LT(elapsed.elapsed(), 500);
    EXPECT_EQ(lines(), QStringList{"数据无返回"});

    // This pointer borrows from PortState.handle and is valid only until the port is closed
    // further down.
    const auto* port = dynamic_cast<const QtSerialDevice*>(PortState.handle.get());
    ASSERT_NE(port, nullptr);
    EXPECT_LT(idleProcessorMs(), 60.0);
    // The request made after the device went away must not stay queued in the port.
    EXPECT_EQ(port->bytesToWrite(), 0);
    // The console keeps its open look until the operator closes the port.
    EXPECT_TRUE(form->PortOpen);
    EXPECT_EQ(form->BitBtn_Init->text(), "关闭串口");

    sim.restart();
    ASSERT_TRUE(sim.ready());
    // The window still counts the port as open, so this click only closes it; the next one
    // searches.
    form->BitBtn_InitClick();
    EXPECT_FALSE(form->PortOpen);
    form->BitBtn_InitClick();
    EXPECT_TRUE(form->PortOpen);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(",").toStdString();
    form->BitBtn_CheckClick();
    EXPECT_EQ(lines().size(), 27);

    // Gone while the window waits for the operator: the hung-up line is not polled either.
    sim.stop();
    // Measured with the port still open and no request pending.
    EXPECT_LT(idleProcessorMs(), 60.0);
    elapsed.restart();
    form->BitBtn_CheckClick();
    EXPECT_LT(elapsed.elapsed(), 500);
    EXPECT_EQ(lines(), QStringList{"数据无返回"});
}
