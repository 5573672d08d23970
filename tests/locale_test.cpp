// Under a locale whose decimal separator is a comma: typed numbers are read with it, whole,
// and the real display shows it, whatever the C library's conversions would do there.

#include <gtest/gtest.h>

#include <QAction>
#include <QTest>

#include "calibration/cp.h"
#include "commands/command_texts.h"
#include "device/register_map.h"
#include "tests/comma_locale.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;

TEST(CommaLocale, ConversionsTakeTheWholeTextWithTheUsersSeparator)
{
    if (!InCommaLocale()) {
        RunInCommaLocale();
        return;
    }
    struct Row {
        const char* text;
        double value;
    };
    for (const Row& r : {Row{"4,95", 4.95}, Row{"220,5", 220.5}, Row{" -0,5e1 ", -5}, Row{",25", 0.25},
                         Row{"5,", 5}, Row{"+1,5E-1", 0.15}, Row{"3000", 3000}})
        EXPECT_DOUBLE_EQ(StrToFloat(r.text), r.value) << r.text;
    // The point is not this user's separator; nothing is read up to a character it cannot take.
    for (const char* bad : {"4.95", "4,9,5", "4,95x", "1,5e"}) {
        try {
            StrToFloat(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), QStringLiteral("'%1' is not a valid floating point value").arg(bad));
        }
    }
    EXPECT_EQ(StrToInt("-12"), -12);
    EXPECT_EQ(ScaledLine("P:", -271.48), "-P:271,4800");
    EXPECT_EQ(ScaledLine("P:", 0.02205), "P:0,0221");
}

// The main window under the comma locale.
class CommaLocaleMainWindow : public ConsoleTest {};

TEST_F(CommaLocaleMainWindow, CommaLocaleTypedValuesTheAnalogCorrectionAndTheRealDisplay)
{
    if (!InCommaLocale()) {
        RunInCommaLocale();
        return;
    }
    form->show();
    form->LabeledEdit_StandVol->clear();
    QTest::keyClicks(form->LabeledEdit_StandVol, "220,5");
    EXPECT_EQ(form->RatedVoltage, 220.5f);
    form->LabeledEdit_StandCur->clear();
    QTest::keyClicks(form->LabeledEdit_StandCur, "2,5");
    EXPECT_EQ(form->RatedCurrent, 2.5f);
    EXPECT_TRUE(boxes.empty());

    connectToTransducer();
    model().measurements_[8] = 10000;
    model().measurements_[14] = 5000;
    model().measurements_[17] = static_cast<uint16_t>(-1000);
    form->MenuItem_Real->trigger();
    form->BitBtn_CheckClick();
    const QStringList real = lines();
    ASSERT_EQ(real.size(), 27);
    EXPECT_EQ(real[6], "A相电压:220,5000");
    EXPECT_EQ(real[12], "A相电流:1,2500");
    EXPECT_EQ(real[15], "-A相有功功率:55,1250");

    // 3000 x 5 / 4.95 + 0.5 = 3030.8: the code written is 3030, not 3750 (from 4).
    line->frames.clear();
    WhenModal([](QWidget* w) {
        auto* prompt = static_cast<TCPForm*>(w);
        prompt->LE_OutVol->setText("4,95");
        prompt->BitBtn_OK->click();
    });
    Click(form->BitBtn_CalibrateOutput1);
    EXPECT_EQ(form->OutputVoltage, 4.95f);
    EXPECT_EQ(lines(), QStringList{"校准完成"});
    ASSERT_EQ(line->frames.size(), 2u);
    EXPECT_EQ(line->frames[1], BuildFrame(1, FnWriteParameter, Param::Out0_Code, 3030));
    EXPECT_EQ(form->LE_Output1Code->text(), "3030");
}
