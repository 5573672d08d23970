/*
 * Presses the console form's calibration buttons against a simulated transducer and checks what
 * reaches its registers, the list and the message boxes. A test puts raw samples, measurements or
 * parameters into the model, presses a button with Click, then compares lines(), params(), boxes
 * and line->frames. Faults are armed with failFrom, whose first argument counts requests from zero
 * beginning at that call, so 0 hits the next command's first request. A command that opens the
 * output-voltage prompt needs its answer arranged before the click. Frames and boxes pile up over
 * several clicks, so loops that count them clear them first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "calibration/cp.h"
#include "device/register_map.h"
#include "tests/comma_locale.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;
using sim::Fault;

namespace {

// Starts every test from a connected console. The frame list holds nothing from the connection
// once SetUp is done, which is why a test can take frames.front() as its command's first request.
class ConsoleCalibration : public ConsoleTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, as connecting uses what it prepares.
        ConsoleTest::SetUp();
        connectToTransducer();
    }
    // Counts the parameter writes among the recorded frames by their function code, which is the
    // second byte. A write that was sent but failed is a frame too, so a result of 0 means that no
    // write was even tried.
    int parameterWrites() const
    {
        int n = 0;
        for (const Frame& f : line->frames)
            n += f[1] == FnWriteParameter;
        return n;
    }
};

// The gap follows the last value as well, because the console's list lines end with their
// separator: three spaces in a line of raw samples, four in the averages and gains.
QString repeated(const QString& value, const QString& gap, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += value + gap;
    return s;
}

// The in-process line, telling `note` when each request starts ('w') and when each read
// ends ('r'; the quick link reads a reply in several pieces).
class WatchedPort final : public SerialDevice {
public:
    WatchedPort(std::unique_ptr<SerialDevice> inner, std::function<void(char)> note)
        : inner_(std::move(inner)), note_(std::move(note))
    {
    }
    bool open(const std::string& name) override { return inner_->open(name); }
    void close() override { inner_->close(); }
    bool applySettings(const LineSettings& s) override { return inner_->applySettings(s); }
    void purgeAll() override { inner_->purgeAll(); }
    void purgeInput() override { inner_->purgeInput(); }
    bool startWrite(const uint8_t* data, size_t size) override
    {
        // Noted before the request is passed on, so a callback may still change the model and have
        // this very request answered with the new values.
        note_('w');
        return inner_->startWrite(data, size);
    }
    bool finishWrite(int timeoutMs) override { return inner_->finishWrite(timeoutMs); }
    bool read(uint8_t* buffer, size_t size, int timeoutMs, size_t& received) override
    {
        const bool ok = inner_->read(buffer, size, timeoutMs, received);
        // Noted after the inner read returns, so a time taken in the callback is that of the
        // read's end. A reply in several pieces gives several notes, and the last one marks the
        // end of the reply.
        note_('r');
        return ok;
    }

private:
    std::unique_ptr<SerialDevice> inner_;
    std::function<void(char)> note_;
};

// Reopens the port through a WatchedPort on the test's line.
void WatchLine(const std::shared_ptr<sim::InProcessLine>& line, std::function<void(char)> note)
{
    // The factory and the port each keep a copy of `note`, so whatever it captures by reference
    // must live as long as the port is in use.
    SetDeviceFactory([line, note] {
        return std::unique_ptr<SerialDevice>(new WatchedPort(std::make_unique<sim::ModelPort>(line), note));
    });
    // A failed ASSERT here leaves this helper and not the test that called it, so the test body
    // still runs on.
    ASSERT_TRUE(OpenPort(1, 6, 1, 1));
}

} // namespace

// Channels 9 to 11 are read eight times and averaged, and each gain is 655360000 divided by the
// average, cut to a whole number. 20000 gives exactly 32768, 20004 gives 32761.45 and so 32761,
// 19996 gives 32774.55 and so 32774. The gains go to registers 29 to 31, that is, channel number
// plus 20.
TEST_F(ConsoleCalibration, ReactiveCalibrationExample)
{
    model().raw_[9] = 20000;
    model().raw_[10] = 20004;
    model().raw_[11] = 19996;
    Click(form->BitBtn_CalibrateReactive);
    QStringList expected;
    for (int r = 1; r <= 8; ++r)
        expected << QStringLiteral("第%1次读原始数据:20000   20004   19996   ").arg(r);
    expected << "" << "平均数据为：20000    20004    19996    " << ""
             << "标定数据为：32768    32761    32774    " << "无功标定完成，请将功率因数置成0.5后清除补偿";
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(params(29, 3), (std::vector<uint16_t>{32768, 32761, 32774}));
    EXPECT_EQ(line->frames.front(), BuildFrame(1, FnReadRaw, 9, 3));
}

// The sums are chosen so that rounding would show in the gains too: averages of 20004, 20001 and
// 10002 would give 32761, 32766 and 65522 instead of 32763, 32768 and 65529.
TEST_F(ConsoleCalibration, AveragesDropTheirRemainder)
{
    // Samples that change from read to read: sums 160028, 160007 and 80012, whose eighths
    // 20003.5, 20000.875 and 10001.5 are cut, not rounded.
    const uint16_t samples[8][3] = {
        {20000, 20000, 10001}, {20001, 20000, 10002}, {20002, 20000, 10001}, {20003, 20000, 10002},
        {20004, 20000, 10001}, {20005, 20000, 10002}, {20006, 20000, 10001}, {20007, 20007, 10002},
    };
    int request = 0;
    // The sample for a read is put in place as its request starts, and the count goes up
    // afterwards, so request 0 gets row 0. From the ninth request on the samples stay as they are,
    // since the later requests are writes.
    WatchLine(line, [&](char kind) {
        if (kind == 'w' && request < 8)
            std::copy(std::begin(samples[request]), std::end(samples[request]), model().raw_.begin() + 9);
        request += kind == 'w';
    });
    Click(form->BitBtn_CalibrateReactive);
    const QStringList l = lines();
    // The layout used by the indexes below: entries 0 to 7 are the eight reads, 8 is blank, 9 the
    // averages, 10 blank, 11 the gains and 12 the closing message. The ASSERT keeps a short list
    // from being indexed past its end.
    ASSERT_EQ(l.size(), 13);
    EXPECT_EQ(l[7], "第8次读原始数据:20007   20007   10002   ");
    EXPECT_EQ(l[9], "平均数据为：20003    20000    10001    ");
    EXPECT_EQ(l[11], "标定数据为：32763    32768    65529    ");
    EXPECT_EQ(params(29, 3), (std::vector<uint16_t>{32763, 32768, 65529}));
}

// Twelve of the fifteen channels take part: 0 to 8 go to registers 20 to 28, and 12 to 14 to
// registers 32 to 34. The marker values 11111 and 777 show that the three channels between are
// neither listed nor written. A raw 65535 gives 10000.15, cut to 10000, the smallest gain a 16-bit
// sample can lead to.
TEST_F(ConsoleCalibration, VipcCalibrationLeavesChannelsNineToElevenAside)
{
    for (int c = 0; c < 15; ++c)
        model().raw_[c] = 20000;
    model().raw_[9] = model().raw_[10] = model().raw_[11] = 11111;
    model().raw_[14] = 65535;
    model().params_[29] = model().params_[30] = model().params_[31] = 777;
    Click(form->BitBtn_CalibrateVipc);
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 13);
    EXPECT_EQ(l[0], "第1次读原始数据:" + repeated("20000", "   ", 11) + "65535   ");
    EXPECT_FALSE(l.join("").contains("11111"));
    EXPECT_EQ(l[9], "平均数据为：" + repeated("20000", "    ", 11) + "65535    ");
    EXPECT_EQ(l[11], "标定数据为：" + repeated("32768", "    ", 11) + "10000    ");
    EXPECT_EQ(l[12], "VIPC标定完成，请将功率因数设置为1.0进行无功标定");
    EXPECT_EQ(params(20, 9), std::vector<uint16_t>(9, 32768));
    EXPECT_EQ(params(29, 3), std::vector<uint16_t>(3, 777));
    EXPECT_EQ(params(32, 3), (std::vector<uint16_t>{32768, 32768, 10000}));
}

// A gain command stops at the request that fails: entries before it keep their new value, the
// failed one and those after it keep the old. The value 5 put in beforehand makes the difference
// visible.
TEST_F(ConsoleCalibration, GainCommandsStopAtTheirFirstFailure)
{
    model().params_.fill(0);
    // The fill has wiped the communication setting and the address as well, so both are put back
    // before a command talks to the model.
    model().params_[Param::Comm_Cfg] = 0x0503;
    model().params_[Param::Addr] = 1;
    for (int c = 0; c < 15; ++c)
        model().params_[20 + c] = 5;

    failFrom(4); // the fifth read
    Click(form->BitBtn_CalibrateVipc);
    QStringList l = lines();
    ASSERT_EQ(l.size(), 5);
    EXPECT_EQ(l.back(), "第5次读原始数据失败");
    EXPECT_EQ(parameterWrites(), 0);

    // Eight reads and nine good writes go before the request that fails. The nine writes fill
    // registers 20 to 28; the tenth entry belongs to channel 12 because 9 to 11 are passed over,
    // hence register 32.
    failFrom(8 + 9); // entry 10, register 32
    Click(form->BitBtn_CalibrateVipc);
    EXPECT_EQ(lines().back(), "写第10个标定数据失败");
    EXPECT_EQ(params(20, 9), std::vector<uint16_t>(9, 32768));
    EXPECT_EQ(params(32, 3), std::vector<uint16_t>(3, 5));

    for (int c = 0; c < 15; ++c)
        model().params_[20 + c] = 5;
    // Clearing has no reads before it and does not skip the three reactive gains: it runs through
    // registers 20 to 34 in order. Request 7 is therefore the eighth write, to 20 + 7 = 27, after
    // seven registers have become zero.
    failFrom(7); // n = 8, register 27
    Click(form->BitBtn_ClearGains);
    EXPECT_EQ(lines(), QStringList{"写第8个标定数据清零失败"});
    EXPECT_EQ(params(20, 7), std::vector<uint16_t>(7, 0));
    EXPECT_EQ(params(27, 8), std::vector<uint16_t>(8, 5));

    model().setFault(Fault::None);
    Click(form->BitBtn_ClearGains);
    EXPECT_EQ(lines(), QStringList{"标定初始化完成"});
    EXPECT_EQ(params(20, 15), std::vector<uint16_t>(15, 0));
}

// One bad channel among good ones must keep back every gain, so all of them are worked out and
// checked before the first write. An average of 10000 gives 65536, just one more than a register
// holds, and 7 gives 93622857. Both are still listed before the refusal. With 0 the division fails
// before the gain line is added, so the list ends at the blank entry after the averages: 11 lines,
// not 13.
TEST_F(ConsoleCalibration, AveragesThatGiveNoValidGainWriteNothing)
{
    struct Row {
        uint16_t raw;
        const char* lastLine; // null: the division error ends the command
        int lineCount;
    };
    const Row rows[] = {{0, nullptr, 11}, {10000, "标定数据超出范围", 13}, {7, "标定数据超出范围", 13}};
    for (const Row& r : rows) {
        boxes.clear();
        line->frames.clear();
        model().raw_.fill(20000);
        model().raw_[3] = r.raw;
        Click(form->BitBtn_CalibrateVipc);
        const QStringList l = lines();
        EXPECT_EQ(l.size(), r.lineCount) << r.raw;
        EXPECT_EQ(parameterWrites(), 0) << r.raw;
        if (r.lastLine) {
            EXPECT_EQ(l.back(), QString::fromUtf8(r.lastLine));
            EXPECT_TRUE(l[11].contains(QString::number(655360000u / r.raw)));
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_TRUE(l[9].startsWith("平均数据为："));
            EXPECT_EQ(l.back(), "");
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, "Division by zero.");
            EXPECT_EQ(boxes[0].kind, BoxKind::Error);
        }
    }
}

// A reply that comes back too short counts as no sample at all: two good reads are listed, the
// third is reported as failed, and no average is formed from the two.
TEST_F(ConsoleCalibration, ShortRawReadIsAFailedRead)
{
    failFrom(2, Fault::ShortReply);
    Click(form->BitBtn_CalibrateReactive);
    EXPECT_EQ(lines().size(), 3);
    EXPECT_EQ(lines().back(), "第3次读原始数据失败");
    EXPECT_EQ(parameterWrites(), 0);
}

TEST_F(ConsoleCalibration, PhaseCompensationWorkedExample)
{
    model().measurements_[17] = 5000;
    model().measurements_[18] = 4900;
    model().measurements_[19] = 5100;
    form->LE_RealPower->setText("1100");
    Click(form->BitBtn_CompensatePhase);
    EXPECT_EQ(lines(), (QStringList{"三相功率数据为：5000    4900    5100    ", "", "写入第1个补偿数据:0",
                                    "写入第2个补偿数据:34", "写入第3个补偿数据:222", "",
                                    "相位补偿完成，请检查数据"}));
    EXPECT_EQ(params(41, 3), (std::vector<uint16_t>{0, 34, 222}));
    EXPECT_EQ(form->LE_CompensationC->text(), "222");
}

// Each phase is calculated and written before the next one is looked at, so an error in the second
// phase leaves the first already stored: registers 0, 9, 9. The edit fields are filled in after
// the last phase, which is why they still show 7.
TEST_F(ConsoleCalibration, PhaseCompensationErrors)
{
    const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    model().params_[41] = model().params_[42] = model().params_[43] = 9;
    model().measurements_[17] = 5000;
    // Half of 12000 / 5000 is 1.2, which has no arc cosine. This gives two boxes in a row: the
    // maths error under the program's file name, then the floating point error under the console's
    // own title, which ends the command.
    model().measurements_[18] = 12000; // outside acos's domain
    model().measurements_[19] = 5000;
    form->LE_RealPower->setText("1100");
    for (TLabeledEdit* e : {form->LE_CompensationA, form->LE_CompensationB, form->LE_CompensationC})
        e->setText("7");
    Click(form->BitBtn_CompensatePhase);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "acos: DOMAIN error");
    EXPECT_EQ(boxes[0].caption, program);
    EXPECT_EQ(boxes[1].text, "Invalid floating point operation.");
    EXPECT_EQ(boxes[1].caption, kTitle);
    EXPECT_EQ(lines().back(), "写入第1个补偿数据:0");
    EXPECT_EQ(params(41, 3), (std::vector<uint16_t>{0, 9, 9}));
    // The fields show a whole compensation or none of it.
    EXPECT_EQ(form->LE_CompensationA->text(), "7");
    EXPECT_EQ(form->LE_CompensationB->text(), "7");

    struct Row {
        float voltage;
        const char* reference;
        const char* error; // or the list's last line
    };
    // With a rated voltage of zero the reference decides the error: 1100 over zero is a division
    // by zero, while zero over zero is an invalid operation. Text that is no number fails at its
    // conversion. These three stop before any write; the last row has sound input and fails on the
    // size of the second count.
    const Row rows[] = {
        {0.0f, "1100", "Floating point division by zero."},
        {0.0f, "0", "Invalid floating point operation."},
        {220.0f, "abc", "'abc' is not a valid floating point value."},
        {220.0f, "1100", nullptr},
    };
    // Half of 10000 / 5000 is exactly 1, whose arc cosine is 0, so the result is a full 60 degrees
    // below the reference: -60 * 51.2 = -3072.
    model().measurements_[18] = 10000; // count -3072: does not fit the register
    for (const Row& r : rows) {
        boxes.clear();
        model().params_[41] = model().params_[42] = model().params_[43] = 9;
        form->RatedVoltage = r.voltage;
        form->LE_RealPower->setText(r.reference);
        Click(form->BitBtn_CompensatePhase);
        if (r.error) {
            ASSERT_EQ(boxes.size(), 1u) << r.error;
            EXPECT_EQ(boxes[0].text, r.error);
            // The words read are listed before the reference is looked at.
            EXPECT_EQ(lines(), (QStringList{"三相功率数据为：5000    10000    5000    ", ""})) << r.error;
            EXPECT_EQ(params(41, 3), std::vector<uint16_t>(3, 9));
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(lines().back(), "第2个补偿数据超出范围！");
            EXPECT_EQ(params(41, 3), (std::vector<uint16_t>{0, 9, 9}));
        }
    }
    failFrom(0, Fault::ShortReply);
    Click(form->BitBtn_CompensatePhase);
    EXPECT_EQ(lines(), QStringList{"读功率数据失败"});
}

// The compensation takes the power word as unsigned, so a small reverse power of -1 becomes 65535,
// far outside the arc cosine's domain. As it is the first phase that fails, all three registers
// keep their 9.
TEST_F(ConsoleCalibration, ReversePowerIsALargeUnsignedWord)
{
    model().params_[41] = model().params_[42] = model().params_[43] = 9;
    model().measurements_[17] = 65535; // -1 read signed
    model().measurements_[18] = 5000;
    model().measurements_[19] = 5000;
    form->LE_RealPower->setText("1100");
    Click(form->BitBtn_CompensatePhase);
    EXPECT_EQ(lines(), (QStringList{"三相功率数据为：65535    5000    5000    ", ""}));
    EXPECT_EQ(boxTexts(), (QStringList{"acos: DOMAIN error", "Invalid floating point operation."}));
    EXPECT_EQ(params(41, 3), std::vector<uint16_t>(3, 9));
}

// Entries from -128 to 255 are accepted and stored as one byte: -3 becomes 253, -128 becomes 128,
// and 255 stays. Reading back shows the register as it is, so 253 does not turn into -3 again, and
// a 258 put there by other means is shown in full.
TEST_F(ConsoleCalibration, HandEnteredCompensation)
{
    model().measurements_[17] = 5000;
    model().measurements_[18] = 65535;
    model().measurements_[19] = 0;
    form->LE_CompensationA->setText("-3");
    form->LE_CompensationB->setText("255");
    form->LE_CompensationC->setText("-128");
    const uint32_t before = clock.now;
    Click(form->BitBtn_WriteCompensation);
    EXPECT_GE(clock.now - before, 500u); // the half-second wait before the check
    EXPECT_EQ(params(41, 3), (std::vector<uint16_t>{253, 255, 128}));
    // The check after the writes takes the power words as signed, unlike the compensation itself.
    // At 0.22 per count 5000 is 1100, and 65535 is -1, shown as 0.2200 with the minus sign placed
    // before the phase letter.
    EXPECT_EQ(lines(), (QStringList{"相位补偿后功率数据：", "A相有功功率:1100.0000", "-B相有功功率:0.2200",
                                    "C相有功功率:0.0000"}));

    model().params_[42] = 258;
    Click(form->BitBtn_ReadCompensation);
    EXPECT_EQ(lines(), QStringList{"读取补偿数据完成"});
    EXPECT_EQ(form->LE_CompensationA->text(), "253");
    EXPECT_EQ(form->LE_CompensationB->text(), "258");

    // The bad value is in the second field while the first is good, so an empty frame list proves
    // that all three fields are checked before the first write.
    for (const char* bad : {"300", "-129"}) {
        line->frames.clear();
        form->LE_CompensationB->setText(bad);
        Click(form->BitBtn_WriteCompensation);
        EXPECT_EQ(lines(), QStringList{"补偿数据超出范围"}) << bad;
        EXPECT_TRUE(line->frames.empty());
    }
    form->LE_CompensationB->setText("x");
    Click(form->BitBtn_WriteCompensation);
    EXPECT_EQ(boxes.back().text, "'x' is not a valid integer value.");
    EXPECT_TRUE(line->frames.empty());

    form->LE_CompensationB->setText("1");
    failFrom(3); // the check after the three writes
    Click(form->BitBtn_WriteCompensation);
    EXPECT_EQ(lines(), (QStringList{"相位补偿后功率数据：", "数据无返回"}));
    failFrom(1);
    Click(form->BitBtn_WriteCompensation);
    EXPECT_EQ(lines(), QStringList{"写相位补偿数据2失败"});
    // Reading fills the fields after all three registers have arrived, so a failure at the second
    // must leave the typed 5 alone although the first was already read.
    form->LE_CompensationA->setText("5");
    failFrom(1);
    Click(form->BitBtn_ReadCompensation);
    EXPECT_EQ(lines(), QStringList{"读相位补偿数据2失败"});
    EXPECT_EQ(form->LE_CompensationA->text(), "5"); // not the 253 that was read
    failFrom(2);
    Click(form->BitBtn_ClearCompensation);
    EXPECT_EQ(lines(), QStringList{"第3个补偿数据清零失败！"});
    model().setFault(Fault::None);
    Click(form->BitBtn_ClearCompensation);
    EXPECT_EQ(lines(), QStringList{"清除补偿完成,请复位后进行相位补偿"});
    EXPECT_EQ(params(41, 3), std::vector<uint16_t>(3, 0));
}

// Measures the pause itself and not the whole command: the lower limit shows that the wait starts
// after the last reply is in, the upper one that it is not made longer by anything else.
TEST_F(ConsoleCalibration, WrittenCompensationIsCheckedHalfASecondAfterTheLastWrite)
{
    std::vector<std::pair<char, uint32_t>> events;
    WatchLine(line, [&](char kind) { events.emplace_back(kind, clock.now); });
    Click(form->BitBtn_WriteCompensation);
    ASSERT_EQ(line->frames.size(), 4u);
    EXPECT_EQ(line->frames[2], BuildFrame(1, FnWriteParameter, 43, 0));
    EXPECT_EQ(line->frames[3], BuildFrame(1, FnReadRegisters, 17, 3));
    // From the end of the last write's reply to the start of the check.
    uint32_t lastReadEnd = 0;
    int writes = 0;
    for (const auto& [kind, tick] : events) {
        // Three writes and the check make four requests, so the fourth 'w' is the start of the
        // check. At that point lastReadEnd still holds the end of the third reply, as the check's
        // own reads come later in the list.
        if (kind == 'w' && ++writes == 4) {
            const uint32_t pause = tick - lastReadEnd;
            EXPECT_GE(pause, 500u);
            EXPECT_LT(pause, 600u);
        }
        if (kind == 'r')
            lastReadEnd = tick;
    }
    EXPECT_EQ(writes, 4);
    EXPECT_EQ(lines().size(), 4);
}

TEST_F(ConsoleCalibration, OutputVoltagePromptLayout)
{
    TCPForm prompt(form->CPHost());
    EXPECT_EQ(prompt.windowTitle(), "请输入计算参数");
    EXPECT_EQ(prompt.size(), QSize(267, 55));
    // Equal minimum and maximum sizes are what keeps the window from being resized.
    EXPECT_EQ(prompt.minimumSize(), prompt.maximumSize());
    EXPECT_FALSE(prompt.windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(prompt.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_EQ(prompt.geometry().center(), form->geometry().center());
    EXPECT_EQ(prompt.palette().color(QPalette::Window), QColor(166, 202, 240));
    EXPECT_EQ(prompt.LE_OutVol->geometry(), QRect(80, 18, 81, 21));
    EXPECT_TRUE(prompt.LE_OutVol->text().isEmpty());
    EXPECT_EQ(prompt.LE_OutVol->palette().color(QPalette::Text), QColor(255, 0, 0));
    EXPECT_EQ(prompt.LE_OutVol->EditLabel->text(), "输出电压：");
    // QRect::right() is the last column inside the rectangle, one less than left plus width. The 1
    // makes up for that, and the 3 is the gap between the label and the edit at x = 80.
    EXPECT_EQ(prompt.LE_OutVol->EditLabel->geometry().right() + 1 + 3, 80);
    EXPECT_EQ(prompt.LE_OutVol->EditLabel->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_EQ(prompt.BitBtn_OK->geometry(), QRect(165, 15, 92, 30));
    EXPECT_EQ(prompt.BitBtn_OK->text(), "确    定");
    EXPECT_FALSE(prompt.BitBtn_OK->isDefault());
    // One edit, one button: no Cancel.
    EXPECT_EQ(prompt.findChildren<QPushButton*>().size(), 1);
    EXPECT_EQ(prompt.findChildren<QLineEdit*>().size(), 1);
}

namespace {

// Answers the output-voltage prompt: each text in turn is typed and OK pressed; an empty
// list closes it with the close box.
void answerPrompt(const QStringList& texts)
{
    // The texts are captured by value because the lambda runs after this function has returned.
    WhenModal([texts](QWidget* w) {
        auto* prompt = static_cast<TCPForm*>(w);
        EXPECT_EQ(prompt, CPForm);
        EXPECT_EQ(prompt->windowTitle(), "请输入计算参数");
        EXPECT_TRUE(prompt->LE_OutVol->text().isEmpty()); // a fresh prompt every time
        for (const QString& t : texts) {
            prompt->LE_OutVol->setText(t);
            prompt->BitBtn_OK->click();
        }
        if (texts.isEmpty())
            prompt->close();
    });
}

} // namespace

// The typed code is written first, so that there is an output to measure, then replaced by code *
// 5 / measured volts. From 3000, a reading of 4 gives 3750 and one of 6 gives 2500. A reading of 5
// leaves the code unchanged, yet it is written a second time. Channel 1 uses register 35, channel
// 2 register 38.
TEST_F(ConsoleCalibration, AnalogOutputExample)
{
    struct Row {
        const char* measured;
        uint16_t code;
    };
    // 15000 / 7 = 2142.86: the code is rounded, not cut.
    for (const Row& r : {Row{"4", 3750}, Row{"6", 2500}, Row{"7", 2143}, Row{"5", 3000}}) {
        line->frames.clear();
        form->LE_Output1Code->setText("3000");
        answerPrompt({r.measured});
        Click(form->BitBtn_CalibrateOutput1);
        EXPECT_EQ(lines(), QStringList{"校准完成"});
        EXPECT_EQ(form->LE_Output1Code->text(), QString::number(r.code));
        ASSERT_EQ(line->frames.size(), 2u);
        EXPECT_EQ(line->frames[0], BuildFrame(1, FnWriteParameter, 35, 3000));
        EXPECT_EQ(line->frames[1], BuildFrame(1, FnWriteParameter, 35, r.code));
    }
    EXPECT_EQ(form->OutputVoltage, 5.0f);
    answerPrompt({"", "2.5"}); // OK on an empty field keeps the prompt open
    Click(form->BitBtn_CalibrateOutput2);
    EXPECT_EQ(boxes.front().text, "'' is not a valid floating point value.");
    EXPECT_EQ(form->LE_Output2Code->text(), "6000");
    EXPECT_EQ(model().params_[38], 6000); // channel 2 writes register 38
}

// Closing the prompt must not let the voltage of an earlier calibration stand in for a new one.
// The first run leaves 3000 * 5 / 4.8 = 3125; reusing 4.8 would change that code again, so the
// second run sends its first write and then stops, with the field and the register still at 3125.
TEST_F(ConsoleCalibration, AClosedPromptEndsTheCalibrationAfterItsFirstWrite)
{
    answerPrompt({"4.8"});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(lines(), QStringList{"校准完成"});
    ASSERT_EQ(form->LE_Output1Code->text(), "3125");
    // The second prompt closed: the old 4.8 V is no measurement of the code 3125.
    line->frames.clear();
    answerPrompt({});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(lines(), QStringList{"校准未完成"});
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(form->LE_Output1Code->text(), "3125");
    EXPECT_EQ(line->frames, std::vector<Frame>{BuildFrame(1, FnWriteParameter, 35, 3125)});
    EXPECT_EQ(model().params_[35], 3125);
    EXPECT_EQ(form->OutputVoltage, 4.8f); // only the prompt's OK sets it
    // A confirmed 0 V is still the arithmetic's error, as before.
    answerPrompt({"0"});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(boxTexts(), QStringList{"Floating point division by zero."});
    EXPECT_EQ(form->LE_Output1Code->text(), "3125");
}

TEST_F(ConsoleCalibration, PromptHasNoDefaultAndNoCancelKey)
{
    struct Row {
        Qt::Key key;
        const char* measured;
    };
    for (const Row& r : {Row{Qt::Key_Return, "4"}, Row{Qt::Key_Space, "5"}}) {
        const float before = form->OutputVoltage;
        bool stayedOpen = false;
        // Capturing by reference works here because the lambda runs inside the Click below, while
        // these locals still exist.
        WhenModal([&](QWidget* w) {
            auto* prompt = static_cast<TCPForm*>(w);
            prompt->LE_OutVol->setText(r.measured);
            QTest::keyClick(prompt, Qt::Key_Escape);
            QTest::keyClick(prompt->LE_OutVol, Qt::Key_Return);
            QTest::keyClick(prompt->LE_OutVol, Qt::Key_Enter, Qt::KeypadModifier);
            stayedOpen = prompt->isVisible() && form->OutputVoltage == before;
            QTest::keyClick(prompt->BitBtn_OK, r.key);
            // If the key did not press OK, this still ends the prompt, so the test fails on the
            // voltage check and does not hang in Click.
            prompt->close();
        });
        Click(form->BitBtn_CalibrateOutput1);
        EXPECT_TRUE(stayedOpen) << r.measured;
        EXPECT_EQ(form->OutputVoltage, QString(r.measured).toFloat());
    }
}

TEST_F(ConsoleCalibration, AnalogOutputRefusals)
{
    // The first prompt closed with its close box: nothing measured, nothing corrected.
    answerPrompt({});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(lines(), QStringList{"校准未完成"});
    EXPECT_EQ(form->LE_Output1Code->text(), "3000");
    EXPECT_EQ(line->frames.back(), BuildFrame(1, FnWriteParameter, 35, 3000));
    EXPECT_EQ(parameterWrites(), 1);

    // The code is checked before anything is sent. Text that is no whole number raises the
    // conversion error in a box, whereas a whole number outside the register's range is refused
    // with a line in the list.
    for (const char* typed : {"3000.5", "-100", "65536"}) {
        boxes.clear();
        line->frames.clear();
        form->LE_Output1Code->setText(typed);
        Click(form->BitBtn_CalibrateOutput1); // no prompt may appear: nothing answers it
        EXPECT_TRUE(line->frames.empty()) << typed;
        if (QString(typed).contains('.'))
            EXPECT_EQ(boxes.at(0).text, "'3000.5' is not a valid integer value.");
        else
            EXPECT_EQ(lines(), QStringList{"输出码超出范围"});
    }

    form->LE_Output1Code->setText("65535"); // the largest code still goes out
    answerPrompt({"5"});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(lines(), QStringList{"校准完成"});
    EXPECT_EQ(model().params_[35], 65535);

    // The first write is valid and goes out; the correction 20000 * 5 / 1 = 100000 does not fit,
    // so it is refused and the field and the register both stay at 20000.
    form->LE_Output1Code->setText("20000");
    answerPrompt({"1"});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(lines(), QStringList{"输出码超出范围"});
    EXPECT_EQ(form->LE_Output1Code->text(), "20000");
    EXPECT_EQ(model().params_[35], 20000);

    // A failed first write ends the command: no prompt asks for an output never set.
    failFrom(0);
    form->LE_Output2Code->setText("3000");
    line->frames.clear();
    {
        bool prompted = false;
        // The handler is limited to this block so that it cannot answer the prompt of the next
        // command.
        OnModal closeAny([&](QWidget* w) {
            prompted = true;
            w->close();
        });
        Click(form->BitBtn_CalibrateOutput2);
        EXPECT_FALSE(prompted);
    }
    EXPECT_EQ(lines(), QStringList{"命令发送失败"});
    EXPECT_EQ(line->frames.size(), 1u);
    EXPECT_EQ(form->LE_Output2Code->text(), "3000");
    model().setFault(Fault::None);

    // Only the corrected code's write fails: the field shows it, the register keeps the first.
    model().params_[38] = 1;
    failFrom(1);
    answerPrompt({"4"});
    Click(form->BitBtn_CalibrateOutput2);
    EXPECT_EQ(lines(), QStringList{"命令发送失败"});
    EXPECT_EQ(form->LE_Output2Code->text(), "3750");
    EXPECT_EQ(model().params_[38], 3000);
}

// The measured voltage is read with the user's decimal sign, in zh_CN as in de_DE; one so
// large that the corrected code comes below 1 is refused as a code above 65535 is.
TEST_F(ConsoleCalibration, PromptVoltagesInEitherLocale)
{
    // Outside a locale run the test does no checking of its own: it starts the run for each of the
    // two locales and returns. The code below belongs to those runs.
    if (!InLocaleRun()) {
        RunInLocale("zh_CN");
        RunInLocale("de_DE");
        return;
    }
    const QString point = QLocale::system().decimalPoint();
    const QString other = point == "," ? "." : ",";
    struct Row {
        QString typed;
        QString line;
        int code; // 0: nothing corrected, the field and the register keep 3000
    };
    // The corrected code is 15000 / volts + 0.5, cut to a whole number, and must lie from 1 to
    // 65535. 30000 volts give exactly 1, 60000 give 0.75 and so 0, and -5 gives a negative code.
    // These voltages are accepted by the prompt, so the refusal comes after the first write and
    // appears in the list, not in a box.
    const Row rows[] = {
        {"4" + point + "8", "校准完成", 3125},
        {"30000", "校准完成", 1}, // 0.5 + 0.5: the smallest code still goes out
        {"1e30", "输出码超出范围", 0},
        {"60000", "输出码超出范围", 0}, // 0.75, cut to 0
        {"-5", "输出码超出范围", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.typed.toStdString());
        form->LE_Output1Code->setText("3000");
        line->frames.clear();
        answerPrompt({r.typed});
        Click(form->BitBtn_CalibrateOutput1);
        EXPECT_EQ(lines(), QStringList{r.line});
        EXPECT_TRUE(boxes.empty());
        const int code = r.code ? r.code : 3000;
        EXPECT_EQ(form->LE_Output1Code->text(), QString::number(code));
        EXPECT_EQ(model().params_[Param::Out0_Code], code);
        // A refused correction leaves just the first write, an accepted one adds a second.
        EXPECT_EQ(parameterWrites(), r.code ? 2 : 1);
    }

    // The other sign is no decimal sign here, nor a group separator: the prompt stays open.
    form->LE_Output1Code->setText("3000");
    // The first two texts are refused with a box each; the final 5 is valid in both locales and
    // closes the prompt, leaving 3000 * 5 / 5 = 3000.
    answerPrompt({"4" + other + "8", "1" + other + "000", "5"});
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(boxTexts(), (QStringList{"'4" + other + "8' is not a valid floating point value.",
                                       "'1" + other + "000' is not a valid floating point value."}));
    EXPECT_EQ(lines(), QStringList{"校准完成"});
    EXPECT_EQ(form->OutputVoltage, 5.0f);
    EXPECT_EQ(model().params_[Param::Out0_Code], 3000);
}
