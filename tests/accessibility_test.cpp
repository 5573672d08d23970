/*
 * Checks that the edits, combo boxes and other controls of the main window, its two dialogs and
 * the calibration window carry accessible names. One test compares the widgets' accessibleName
 * properties with fixed tables; another walks Qt's accessibility tree and also checks the label
 * relation of each field. AccessibleNameOfLabel links the two, as it reduces a caption to the name
 * expected of its field.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QToolButton>
#include <QLineEdit>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "tests/accessibility_tree.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;

namespace {

// Every edit and combo box of a window with its accessible name, by object name.
std::map<QString, QString> namesOf(const QWidget* window)
{
    // Keyed by object name, so widgets sharing one collapse into a single entry, and an edit
    // without an object name lands under the empty key.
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
    // Blanks inside a caption are dropped too, not just those at its end.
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
    // Whole maps are compared, so an edit or combo box added to the window fails here until it is
    // listed with its name.
    EXPECT_EQ(namesOf(form.get()), main);

    const std::map<QString, QString> dialog = {
        {"bps", "波特率"},           {"chkbit", "校验码"},          {"stopbits", "停止位"},
        {"LE_Addr", "地址"},         {"CB_Out0_Cfg_I", "输出规格"}, {"CB_Out0_Cfg_Para", "输出参数"},
        {"CB_Out1_Cfg_I", "输出规格"}, {"CB_Out1_Cfg_Para", "输出参数"},
    };
    // The temporary dialog lives until the end of this statement, long enough for namesOf to copy
    // its strings into the map.
    EXPECT_EQ(namesOf(std::make_unique<TPSetForm>(form->PSetHost()).get()), dialog);
    EXPECT_EQ(namesOf(std::make_unique<TCPForm>(form->CPHost()).get()),
              (std::map<QString, QString>{{"LE_OutVol", "输出电压"}}));

    // The calibration window holds the main window's own edits, names and all.
    auto* calibration = new TCalibrationForm(form->CalibrationPieces());
    // A widget has one parent, so these edits have now moved below the calibration window. The
    // main window's map has to be compared before that window is built.
    EXPECT_EQ(namesOf(calibration),
              (std::map<QString, QString>{{"LE_RealPower", "源功率值"}, {"LE_BC1", "A相"}, {"LE_BC2", "B相"},
                                          {"LE_BC3", "C相"}, {"LE_CH1", "通道1"}, {"LE_CH2", "通道2"}}));
}

// What a screen reader finds: every control it can reach has a name, and every field is
// labelled by its caption, so that it is announced as "caption, value".
TEST_F(AccessibleNamesInMainWindow, EveryControlInTheAccessibilityTreeHasANameAndFieldsTheirCaption)
{
    // Each window is shown before the walk, because controls of a hidden window report the
    // invisible state and would be skipped.
    form->show();
    auto* calibration = new TCalibrationForm(form->CalibrationPieces());
    calibration->show();
    TPSetForm dialog(form->PSetHost());
    dialog.show();
    TCPForm prompt(form->CPHost());
    prompt.show();
    for (QWidget* window : {static_cast<QWidget*>(form.get()), static_cast<QWidget*>(calibration),
                            static_cast<QWidget*>(&dialog), static_cast<QWidget*>(&prompt)}) {
        // Counted so that a window whose tree yields no fields fails, rather than passing with
        // nothing checked.
        int fields = 0;
        for (QAccessibleInterface* i : AccessibleDescendants(window)) {
            // Untitled group boxes only frame their controls; labels are their text.
            if (i->state().invisible || i->role() == QAccessible::Grouping || i->role() == QAccessible::StaticText)
                continue;
            // An interface need not have a QObject behind it, as with the items of a list; such a
            // one is described by its name.
            const QObject* o = i->object();
            const std::string what = (o ? std::string(o->metaObject()->className()) + " " + o->objectName().toStdString()
                                        : "item " + i->text(QAccessible::Name).toStdString())
                                     + " in " + window->windowTitle().toStdString();
            EXPECT_FALSE(i->text(QAccessible::Name).isEmpty()) << what;
            if (i->role() == QAccessible::EditableText || i->role() == QAccessible::ComboBox) {
                const bool comboEdit = o && qobject_cast<const QComboBox*>(o->parent());
                // The edit inside a combo box is judged by the combo box's label, since the
                // caption belongs to the box. A field with no label gives no captions and fails
                // below, even if it has a name.
                QAccessibleInterface* field = comboEdit ? AccessibleOf(o->parent()) : i;
                QStringList captions;
                for (const QString& label : LabelledBy(field))
                    captions << AccessibleNameOfLabel(label);
                EXPECT_TRUE(captions.contains(field->object()->property("accessibleName").toString()))
                    << what << ": labelled by " << captions.join('/').toStdString();
                ++fields;
            }
        }
        EXPECT_GT(fields, 0) << window->windowTitle().toStdString();
    }
    // The eight that had none.
    const std::map<QString, QString> named = {
        {"UpDown_Addr", "地址"}, {"ListBox", "消息列表"}, {"Image_Flag", "标志"}, {"ProgressBar", "进度"}};
    // Asks the interface for its name instead of reading the widget's property, so it tests what
    // assistive technology receives.
    for (const auto& [object, name] : named)
        EXPECT_EQ(AccessibleOf(form->findChild<QWidget*>(object))->text(QAccessible::Name), name) << object.toStdString();
    EXPECT_EQ(AccessibleOf(form->UpDown_Addr->UpButton)->text(QAccessible::Name), "地址加一");
    EXPECT_EQ(AccessibleOf(form->UpDown_Addr->DownButton)->text(QAccessible::Name), "地址减一");
    // namesOf skips the edit inside a combo box, so the name of this one is checked here.
    // lineEdit() is null unless the box is editable.
    EXPECT_EQ(form->Portnum->lineEdit()->accessibleName(), "端口号");
}
