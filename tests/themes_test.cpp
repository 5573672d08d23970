// The described windows keep their one palette whatever the platform theme.
#include <gtest/gtest.h>

#include <memory>

#include <QImage>
#include <QPushButton>
#include <QTest>

#include "calibration/calibration_form.h"
#include "config/pset.h"
#include "formlib/palette.h"
#include "tests/console_fixture.h"
#include "tests/themes.h"

using namespace kv;
using namespace kv::test;

namespace {

class DescribedWindowsUnderATheme : public ConsoleTest {
protected:
    // The three windows as the screen shows them, under the application palette in force.
    std::vector<QImage> shots()
    {
        // A blinking text cursor would make two pictures of one window differ.
        const int flash = QApplication::cursorFlashTime();
        QApplication::setCursorFlashTime(0);
        auto form = std::make_unique<TMainForm>();
        MainForm = form.get();
        auto* calibration = new TCalibrationForm(form->CalibrationPieces());
        TPSetForm dialog(form->PSetHost());
        std::vector<QImage> out;
        for (QWidget* w : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(calibration),
                           static_cast<QWidget*>(&dialog)}) {
            w->show();
            // On a real X server exposure and activation come when the server sends them; a
            // window grabbed before it turned active would differ from one grabbed after.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
            (void)QTest::qWaitForWindowActive(w, 2000); // a window manager may never activate it
            QApplication::processEvents();
            out.push_back(w->grab().toImage());
        }
        MainForm = this->form.get();
        QApplication::setCursorFlashTime(flash);
        return out;
    }
};

} // namespace

TEST(ContrastRatio, OfTheColoursTextIsShownIn)
{
    struct Row {
        QColor a, b;
        double ratio;
    };
    const Row rows[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(0, 0, 255), Qt::white, 8.59},
        {Qt::red, Qt::white, 4.0},
        {QColor(0x77, 0x77, 0x77), Qt::white, 4.48},
        {QColor(0, 0, 255), QColor(166, 202, 240), 5.04}, // the forms' blue on their sky blue
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(ContrastRatio(r.a, r.b), r.ratio, 0.05) << r.a.name().toStdString() << " " << r.b.name().toStdString();
        EXPECT_DOUBLE_EQ(ContrastRatio(r.a, r.b), ContrastRatio(r.b, r.a));
    }
}

TEST(ContrastRatio, ReadableKeepsTheHueAndReachesTheContrast)
{
    for (const QColor& background : {QColor(Qt::white), QColor(53, 53, 53), QColor(45, 45, 45), QColor(255, 200, 200),
                                     QColor(239, 239, 239)}) {
        for (const QColor& hue : {QColor(Qt::red), QColor(0, 170, 0), QColor(204, 102, 0)}) {
            const QColor shown = Readable(hue, background);
            EXPECT_GE(ContrastRatio(shown, background), 4.5) << hue.name().toStdString() << " on "
                                                             << background.name().toStdString();
            EXPECT_NEAR(shown.hslHueF(), hue.hslHueF(), 0.02);
        }
    }
    // Already readable: left as it is.
    EXPECT_EQ(Readable(QColor(0, 0, 255), QColor(166, 202, 240)), QColor(0, 0, 255));
}

// Under a dark desktop the main window, the calibration window and the parameter dialog look
// exactly as under the light default: buttons, edits, lists and arrows take the forms' palette.
TEST_F(DescribedWindowsUnderATheme, ADarkThemeChangesNoPixel)
{
    std::vector<QImage> light, dark;
    {
        const AppPalette theme(FormPalette());
        light = shots();
    }
    {
        const AppPalette theme(DarkPalette());
        dark = shots();
    }
    ASSERT_EQ(light.size(), dark.size());
    const char* names[] = {"main window", "calibration window", "parameter dialog"};
    for (size_t i = 0; i < light.size(); ++i) {
        ASSERT_EQ(light[i].size(), dark[i].size()) << names[i];
        int differ = 0;
        for (int y = 0; y < light[i].height(); ++y)
            for (int x = 0; x < light[i].width(); ++x)
                differ += light[i].pixel(x, y) != dark[i].pixel(x, y);
        EXPECT_EQ(differ, 0) << names[i] << " at device pixel ratio " << light[i].devicePixelRatio();
        if (differ && qEnvironmentVariableIsSet("KV3370_TEST_SHOTS")) {
            light[i].save(qEnvironmentVariable("KV3370_TEST_SHOTS") + QStringLiteral("/light-%1.png").arg(i));
            dark[i].save(qEnvironmentVariable("KV3370_TEST_SHOTS") + QStringLiteral("/dark-%1.png").arg(i));
        }
    }
}
