#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;

namespace {

// Every edit and combo box of a window with its accessible name, by object name.
std::map<QString, QString> namesOf(const QWidget* window)
{
    std::map<QString, QString> names;
    for (const QLineEdit* e : window->findChildren<QLineEdit*>()) {
        if (qobject_cast<const QComboBox*>(e->parentWidget()))
            continue; // a combo box's own edit; the box carries the name
        names[e->objectName()] = e->accessibleName();
    }
    for (const QComboBox* c : window->findChildren<QComboBox*>())
        names[c->objectName()] = c->accessibleName();
    return names;
}

} // namespace

TEST(AccessibleNames, LabelTextWithoutColonsAndBlanks)
{
    EXPECT_EQ(AccessibleNameOfLabel("额定电压：  "), "额定电压");
    EXPECT_EQ(AccessibleNameOfLabel("地      址："), "地址");
    EXPECT_EQ(AccessibleNameOfLabel("A相："), "A相");
    EXPECT_EQ(AccessibleNameOfLabel("Port: "), "Port");
}

// The main window's controls as a screen reader names them.
class AccessibleNamesInMainWindow : public ConsoleTest {};

TEST_F(AccessibleNamesInMainWindow, EveryEditAndComboBoxIsNamedAfterItsLabel)
{
    const std::map<QString, QString> main = {
        {"Portnum", "端口号"},       {"bps", "波特率"},          {"chkbit", "校验码"},
        {"stopbits", "停止位"},      {"Edit_Addr", "地址"},      {"LabeledEdit_StandVol", "额定电压"},
        {"LabeledEdit_StandCur", "额定电流"}, {"LE_RealPower", "源功率值"}, {"LE_BC1", "A相"},
        {"LE_BC2", "B相"},           {"LE_BC3", "C相"},          {"LE_CH1", "通道1"},
        {"LE_CH2", "通道2"},
    };
    EXPECT_EQ(namesOf(form.get()), main);

    const std::map<QString, QString> dialog = {
        {"bps", "波特率"},           {"chkbit", "校验码"},          {"stopbits", "停止位"},
        {"LE_Addr", "地址"},         {"CB_Out0_Cfg_I", "输出规格"}, {"CB_Out0_Cfg_Para", "输出参数"},
        {"CB_Out1_Cfg_I", "输出规格"}, {"CB_Out1_Cfg_Para", "输出参数"},
    };
    EXPECT_EQ(namesOf(std::make_unique<TPSetForm>(form->PSetHost()).get()), dialog);
    EXPECT_EQ(namesOf(std::make_unique<TCPForm>(form->CPHost()).get()),
              (std::map<QString, QString>{{"LE_OutVol", "输出电压"}}));

    // The calibration window holds the main window's own edits, names and all.
    auto* calibration = new TCalibrationForm(form->CalibrationPieces());
    EXPECT_EQ(namesOf(calibration),
              (std::map<QString, QString>{{"LE_RealPower", "源功率值"}, {"LE_BC1", "A相"}, {"LE_BC2", "B相"},
                                          {"LE_BC3", "C相"}, {"LE_CH1", "通道1"}, {"LE_CH2", "通道2"}}));
}
