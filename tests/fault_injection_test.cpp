// Every device command against every fault of the line or the transducer: the command's
// own text, the console afterwards, and the transducer's registers.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <QElapsedTimer>
#include <QPushButton>

#include "calibration/cp.h"
#include "config/pset.h"
#include "device/register_map.h"
#include "tests/console_fixture.h"
#include "tests/sim_process.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

enum class LineFault { Silent, BadCrc, Exception, Short, Trailing, Split, Late, Gone, OtherStation };

const char* faultName(LineFault f)
{
    static const char* names[] = {"silent", "bad-crc", "exception", "short", "trailing",
                                  "split", "late", "gone", "other-station"};
    return names[static_cast<int>(f)];
}

// The transducer's answer is accepted as it stands: the plain link checks only length
// and CRC; the quick link also refuses another station's reply, unless it asked station 0
// (as the search does).
bool accepted(LineFault f, bool toStationZero)
{
    return f == LineFault::Split || (f == LineFault::OtherStation && (!QuickLink() || toStationZero));
}

// Registers: parameters by number, measurement registers as 1000 + number.
using Regs = std::set<int>;
constexpr int M = 1000;

struct Command {
    const char* name;
    int failAt;          // the command's request at which the fault starts
    const char* failure; // its text then
    const char* success; // its last text when every reply is accepted ("" for none)
    Regs writtenBefore;  // registers its requests before failAt change
    int failing;         // the register the failing request writes, or -1
    Regs writes;         // every register it may change
    int goneAt = -1;     // the frame at which the line goes (failAt when -1)
};

const Command commands[] = {
    {"readout", 0, "数据无返回", "C相视在功率：5000", {}, -1, {}},
    {"energy reset", 2, "电能清零失败", "电能清零完成", {M + 0, M + 1}, M + 2, {M + 0, M + 1, M + 2, M + 3}},
    {"clear gains", 3, "写第4个标定数据清零失败", "标定初始化完成", {20, 21, 22}, 23,
     {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34}},
    {"VIPC calibration", 10, "写第3个标定数据失败", "VIPC标定完成，请将功率因数设置为1.0进行无功标定", {20, 21}, 22,
     {20, 21, 22, 23, 24, 25, 26, 27, 28, 32, 33, 34}},
    {"reactive calibration", 9, "写第2个标定数据失败", "无功标定完成，请将功率因数置成0.5后清除补偿", {29}, 30,
     {29, 30, 31}},
    {"clear compensation", 1, "第2个补偿数据清零失败！", "清除补偿完成,请复位后进行相位补偿", {41}, 42, {41, 42, 43}},
    {"phase compensation", 2, "写入第2个补偿数据失败！", "相位补偿完成，请检查数据", {41}, 42, {41, 42, 43}},
    {"read compensation", 1, "读相位补偿数据2失败", "读取补偿数据完成", {}, -1, {}},
    {"write compensation", 1, "写相位补偿数据2失败", "C相有功功率:550.0000", {41}, 42, {41, 42, 43}},
    {"analog channel 1", 1, "命令发送失败", "校准完成", {35}, 35, {35}},
    {"analog channel 2", 0, "命令发送失败", "校准完成", {}, 38, {38}},
    {"comm settings", 0, "通讯配置失败", "通讯配置完成", {}, 7, {7}},
    {"wiring", 0, "三相配置失败", "三相配置完成", {}, 44, {44}},
    {"address", 0, "地址配置失败", "地址修改完成", {}, 45, {45}},
    {"channel 1", 1, "输出参数配置失败", "通道1配置完成", {37}, 36, {36, 37}},
    {"channel 2", 0, "输出规格配置失败", "通道2配置完成", {}, 40, {39, 40}},
    {"readback", 3, "读通道1输出参数配置失败！", "所有配置完成！", {}, -1, {}},
    // Requests: Comm_Cfg, the two probes of the search, wiring, address, then range 1; the
    // search's five unanswered attempts put five more frames on the line before them.
    {"configure all", 5, "输出规格配置失败", "所有配置完成", {44}, 37, {7, 36, 37, 39, 40, 44, 45}, 10},
    {"search", 0, "寻找通讯失败", "", {}, -1, {}},
};

bool isDialogCommand(const std::string& name)
{
    return name == "comm settings" || name == "wiring" || name == "address" || name == "channel 1"
           || name == "channel 2" || name == "readback" || name == "configure all";
}

// Whether the command ends as if every reply had been right.
bool succeeds(const std::string& name, LineFault f)
{
    if (name == "comm settings") // its write reads no reply: only a line that is gone stops it
        return f != LineFault::Gone;
    if (name == "energy reset") {
        // Its read ends at 8 bytes: a byte after them is never looked at, and a pause
        // longer than the 108 ms the read waits at 9600 bit/s cuts the reply.
        if (f == LineFault::Trailing)
            return true;
        if (f == LineFault::Split)
            return false;
    }
    return accepted(f, name == "search");
}

class FaultTest : public ConsoleTest {
protected:
    static constexpr uint16_t kSentinel = 0x5A5A;

    void SetUp() override
    {
        ConsoleTest::SetUp();
        connectToTransducer();
        model().params_[Param::Wire_Cfg] = 3;
    }
    void TearDown() override
    {
        dialog.reset();
        ConsoleTest::TearDown();
    }
    // A sound line, the port open at the transducer's setting, known register contents.
    void freshStart()
    {
        line->vanishAfterFrames = -1;
        model().setFault(Fault::None);
        if (!PortState.handle || !(PortState.savedSettings == model().lineSettings())) {
            form->PortOpen = true;
            form->TogglePort();
            connectToTransducer();
        }
        for (int r = 20; r <= 43; ++r)
            model().params_[r] = kSentinel;
        for (int r = 0; r < 4; ++r)
            model().measurements_[r] = kSentinel;
        // The sentinel gains and compensations would move the phase powers: hold them.
        for (int k = 0; k < 3; ++k) {
            model().measurements_[17 + k] = 2500;
            model().measurements_[26 + k] = 5000;
        }
        model().params_[Param::Wire_Cfg] = 3;
        form->DeviceAddress = 1;
        form->LE_RealPower->setText("550"); // the phase powers' own angle: counts of 0
        form->LE_CompensationA->setText("1");
        form->LE_CompensationB->setText("2");
        form->LE_CompensationC->setText("3");
        dialog = std::make_unique<TPSetForm>(form->PSetHost());
        dialog->CB_Out0_Cfg_I->SetItemIndex(1);
        dialog->CB_Out0_Cfg_Para->SetItemIndex(2);
        dialog->CB_Out1_Cfg_I->SetItemIndex(1);
        dialog->CB_Out1_Cfg_Para->SetItemIndex(2);
        boxes.clear();
    }
    // The parameters, and the energy registers for a command that writes them (a readout
    // lets the energies count on).
    std::map<int, uint16_t> snapshot(const Command& c) const
    {
        std::map<int, uint16_t> s;
        for (int r = 0; r < 256; ++r)
            s[r] = model().params_[r];
        if (!c.writes.empty() && *c.writes.rbegin() >= M)
            for (int r = 0; r < 4; ++r)
                s[M + r] = model().measurements_[r];
        return s;
    }
    uint16_t reg(int r) const { return r >= M ? model().measurements_[r - M] : model().params_[r]; }
    void inject(LineFault f, const Command& c)
    {
        static const Fault modelFault[] = {Fault::Silent,     Fault::BadCrc,       Fault::Exception,
                                           Fault::ShortReply, Fault::TrailingByte, Fault::SplitPause,
                                           Fault::LateReply,  Fault::None,         Fault::OtherStation};
        if (f == LineFault::Gone)
            line->vanishAfterFrames = static_cast<int>(line->frames.size()) + (c.goneAt >= 0 ? c.goneAt : c.failAt);
        else
            failFrom(c.failAt, modelFault[static_cast<int>(f)]);
    }
    QString lastOutput() const
    {
        if (!boxes.empty())
            return boxes.back().text;
        return lines().isEmpty() ? QString() : lines().back();
    }
    void run(const std::string& name)
    {
        // A failed first write ends the command before its prompt.
        const auto answerPrompt = [](QWidget* w) {
            auto* prompt = static_cast<TCPForm*>(w);
            prompt->LE_OutVol->setText("4");
            prompt->BitBtn_OK->click();
        };
        const std::map<std::string, std::function<void()>> table = {
            {"readout", [&] { Click(form->BitBtn_Check); }},
            {"energy reset", [&] { Click(form->BitBtn_ClearPower); }},
            {"clear gains", [&] { Click(form->BitBtn_ClearGains); }},
            {"VIPC calibration", [&] { Click(form->BitBtn_CalibrateVipc); }},
            {"reactive calibration", [&] { Click(form->BitBtn_CalibrateReactive); }},
            {"clear compensation", [&] { Click(form->BitBtn_ClearCompensation); }},
            {"phase compensation", [&] { Click(form->BitBtn_CompensatePhase); }},
            {"read compensation", [&] { Click(form->BitBtn_ReadCompensation); }},
            {"write compensation", [&] { Click(form->BitBtn_WriteCompensation); }},
            {"analog channel 1", [&] { OnModal answer(answerPrompt); Click(form->BitBtn_CalibrateOutput1); }},
            {"analog channel 2", [&] { OnModal answer(answerPrompt); Click(form->BitBtn_CalibrateOutput2); }},
            {"comm settings", [&] { Click(dialog->BitBtn_CommSet); }},
            {"wiring", [&] { Click(dialog->BitBtn_WiringSet); }},
            {"address", [&] { Click(dialog->BitBtn_AddrSet); }},
            {"channel 1", [&] { Click(dialog->BitBtn_Ch1Set); }},
            {"channel 2", [&] { Click(dialog->BitBtn_Ch2Set); }},
            {"readback", [&] { Click(dialog->BitBtn_CurrentConfig); }},
            {"configure all", [&] { Click(dialog->BitBtn_AllSet); }},
            {"search", [&] { form->TogglePort(); Click(form->BitBtn_Init); }},
        };
        table.at(name)();
    }
    std::unique_ptr<TPSetForm> dialog;
};

} // namespace

TEST_F(FaultTest, EveryCommandUnderEveryFault)
{
    const LineFault faults[] = {LineFault::Silent, LineFault::BadCrc,   LineFault::Exception,
                                LineFault::Short,  LineFault::Trailing, LineFault::Split,
                                LineFault::Late,   LineFault::Gone,     LineFault::OtherStation};
    for (const Command& c : commands) {
        for (LineFault f : faults) {
            SCOPED_TRACE(std::string(c.name) + " / " + faultName(f));
            freshStart();
            const auto before = snapshot(c);
            inject(f, c);
            run(c.name);

            const bool ok = succeeds(c.name, f);
            const QString expected = QString::fromUtf8(ok ? c.success : c.failure);
            if (expected.isEmpty())
                EXPECT_TRUE(boxes.empty());
            else
                EXPECT_EQ(lastOutput(), expected);
            if (isDialogCommand(c.name)) {
                EXPECT_EQ(boxes.size(), 1u); // one message box per command
            } else if (c.name != std::string("search")) {
                EXPECT_TRUE(boxes.empty());
            }
            EXPECT_TRUE(form->PortOpen);
            // A search whose last attempt could not open the line leaves it closed.
            EXPECT_EQ(PortState.handle == nullptr, c.name == std::string("search") && f == LineFault::Gone);
            EXPECT_EQ(form->DeviceAddress, 1);

            // Written before the failure, untouched after it.
            Regs changed;
            for (const auto& [r, v] : before)
                if (reg(r) != v)
                    changed.insert(r);
            for (int r : c.writtenBefore)
                EXPECT_TRUE(changed.count(r)) << "register " << r << " was not written";
            for (int r : changed) {
                const bool allowed = ok ? c.writes.count(r) > 0 : c.writtenBefore.count(r) > 0 || r == c.failing;
                EXPECT_TRUE(allowed) << "register " << r << " changed";
            }
        }
    }
}

// A representative subset over Qt SerialPort: the simulator misbehaving on a real
// pseudo-terminal, every command ending with its text within its time-outs.
TEST(PtyFaults, ReadoutAndResetAgainstAMisbehavingSimulator)
{
    struct Row {
        const char* fault; // simulator option
        const char* readout;
        const char* reset;
    };
    const Row rows[] = {
        {"silent", "数据无返回", "电能清零失败"},
        {"bad-crc", "数据无返回", "电能清零失败"},
        {"exception", "数据无返回", "电能清零失败"},
        {"short", "数据无返回", "电能清零失败"},
        {"trailing", "数据无返回", "电能清零完成"},
        {"split", "C相视在功率：10000", "电能清零失败"},
        {"late", "数据无返回", "电能清零失败"},
        // The quick link refuses another station's reply.
        {"other-station", QuickLink() ? "数据无返回" : "C相视在功率：10000",
         QuickLink() ? "电能清零失败" : "电能清零完成"},
        {"gone", "数据无返回", "电能清零失败"},
    };
    SetApplicationTitle(kTitle);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fault);
        const bool gone = std::string(r.fault) == "gone";
        for (int command = 0; command < 2; ++command) {
            SimProcess sim(gone ? QStringList{"--vanish-after", "0"} : QStringList{"--fault", r.fault});
            ASSERT_TRUE(sim.ready());
            TMainForm form;
            MainForm = &form;
            QStringList shown;
            SetMessageSink([&](const BoxShown& b) { shown << b.text; });
            ASSERT_TRUE(OpenPort(1, 6, 1, 1));
            form.ShowOpenLook();
            QElapsedTimer t;
            t.start();
            if (command == 0)
                form.BitBtn_CheckClick();
            else
                form.BitBtn_ClearPowerClick();
            const qint64 ms = t.elapsed();
            ASSERT_GT(form.ListBox->count(), 0);
            EXPECT_EQ(form.ListBox->item(form.ListBox->count() - 1)->text(),
                      QString::fromUtf8(command == 0 ? r.readout : r.reset));
            EXPECT_TRUE(shown.isEmpty());
            EXPECT_TRUE(form.PortOpen);
            // One readout waits 612 ms; a reset at most four writes of 108 ms each, plus the
            // late reply's wait: generous bounds, no hang.
            EXPECT_LT(ms, command == 0 ? 2500 : 2000);
            ClosePort();
            SetMessageSink(nullptr);
            MainForm = nullptr;
        }
    }
}
