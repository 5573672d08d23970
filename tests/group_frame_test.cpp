#include <gtest/gtest.h>

#include <cstdlib>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QImage>
#include <QPainter>

#include "calibration/calibration_form.h"
#include "calibration/cp.h"
#include "config/pset.h"
#include "tests/console_fixture.h"

using namespace kv;
using namespace kv::test;

namespace {

// The group box drawn alone (no background, no children) on its window's colour.
QImage drawnAlone(QGroupBox* box)
{
    QImage image(box->size(), QImage::Format_RGB32);
    image.fill(box->palette().color(QPalette::Window));
    QPainter painter(&image);
    box->render(&painter, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

bool ink(const QImage& image, int x, int y, QRgb background)
{
    const QRgb p = image.pixel(x, y);
    return std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background))
               + std::abs(qBlue(p) - qBlue(background))
           > 20; // the faintest frame line differs by about 50, a shaded inside by less than 10
}

struct DrawnFrame {
    QRect outer; // the frame's lines
    QRect inner; // what they enclose
};

// The frame as it is drawn, found from the pixels: the first and last lines met going in
// from each edge, along a column clear of the caption and a row at half height.
DrawnFrame findFrame(QGroupBox* box)
{
    const QImage image = drawnAlone(box);
    const QRgb bg = box->palette().color(QPalette::Window).rgb();
    const int column = image.width() - 9, row = image.height() / 2;
    int top = 0, bottom = image.height() - 1, left = 0, right = image.width() - 1;
    while (top < bottom && !ink(image, column, top, bg))
        ++top;
    while (bottom > top && !ink(image, column, bottom, bg))
        --bottom;
    while (left < right && !ink(image, left, row, bg))
        ++left;
    while (right > left && !ink(image, right, row, bg))
        --right;
    DrawnFrame f{QRect(QPoint(left, top), QPoint(right, bottom)), {}};
    int innerTop = top, innerBottom = bottom, innerLeft = left, innerRight = right;
    while (innerTop < bottom && ink(image, column, innerTop, bg))
        ++innerTop;
    while (innerBottom > top && ink(image, column, innerBottom, bg))
        --innerBottom;
    while (innerLeft < right && ink(image, innerLeft, row, bg))
        ++innerLeft;
    while (innerRight > left && ink(image, innerRight, row, bg))
        --innerRight;
    f.inner = QRect(QPoint(innerLeft, innerTop), QPoint(innerRight, innerBottom));
    return f;
}

// Every control shown in each group box of the window lies inside the frame drawn for it,
// and a caption sits on the frame's top edge.
void expectControlsInsideTheirFrames(QWidget* window)
{
    window->show();
    QApplication::processEvents();
    const QList<QGroupBox*> groups = window->findChildren<QGroupBox*>();
    ASSERT_FALSE(groups.isEmpty());
    for (QGroupBox* box : groups) {
        if (box->window() != window || !box->isVisible())
            continue;
        const std::string group = (window->objectName() + "/" + box->objectName()).toStdString();
        const DrawnFrame frame = findFrame(box);
        ASSERT_TRUE(frame.inner.isValid()) << group;
        if (!box->title().isEmpty()) {
            const int captionHeight = box->fontMetrics().height();
            EXPECT_GT(frame.outer.top(), 0) << group << ": the caption line begins above the frame";
            EXPECT_LT(frame.outer.top(), captionHeight - 2) << group << ": the frame lies below its caption";
        }
        for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isHidden())
                continue;
            EXPECT_TRUE(frame.inner.contains(child->geometry()))
                << group << " " << child->objectName().toStdString() << " at " << child->geometry().x() << ","
                << child->geometry().y() << " " << child->width() << "x" << child->height() << "; frame inside "
                << frame.inner.x() << "," << frame.inner.y() << " " << frame.inner.width() << "x"
                << frame.inner.height();
        }
    }
}

} // namespace

// The main window's group boxes and texts as drawn.
class GroupFrame : public ConsoleTest {};

TEST_F(GroupFrame, EveryGroupHoldsItsControlsInsideItsFrame)
{
    expectControlsInsideTheirFrames(form.get());
    expectControlsInsideTheirFrames(new TCalibrationForm(form->CalibrationPieces())); // owned by the main window
    expectControlsInsideTheirFrames(std::make_unique<TPSetForm>(form->PSetHost()).get());
}

namespace {

// Every caption, label and item of the window, measured in its own font against the room its
// control gives it, so that none is cut or elided.
void expectEveryTextFits(QWidget* window)
{
    for (QWidget* w : window->findChildren<QWidget*>()) {
        const QFontMetrics fm(w->font());
        auto check = [&](const QString& text, int room) {
            EXPECT_LE(fm.horizontalAdvance(text), room)
                << window->objectName().toStdString() << "/" << w->objectName().toStdString() << " \""
                << text.toStdString() << "\" in " << room << " px";
        };
        if (auto* label = qobject_cast<QLabel*>(w); label && label->pixmap().isNull() && !label->text().isEmpty())
            check(label->text(), label->contentsRect().width());
        else if (auto* radio = qobject_cast<QRadioButton*>(w))
            check(radio->text(), radio->width() - radio->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, radio)
                                     - radio->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, radio));
        else if (auto* button = qobject_cast<QPushButton*>(w))
            check(button->text(), button->width() - 8 - (button->icon().isNull() ? 0 : button->iconSize().width() + 4));
        else if (auto* group = qobject_cast<QGroupBox*>(w); group && !group->title().isEmpty())
            check(group->title(), group->width() - 16);
        else if (auto* box = qobject_cast<QComboBox*>(w)) {
            QStyleOptionComboBox option;
            option.initFrom(box);
            option.editable = box->isEditable();
            const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
            for (int i = 0; i < box->count(); ++i)
                check(box->itemText(i), field.width() - 2);
        } else if (auto* edit = qobject_cast<QLineEdit*>(w); edit && !qobject_cast<QComboBox*>(edit->parentWidget()))
            check(edit->text(), edit->width() - 6);
    }
}

} // namespace

TEST_F(GroupFrame, EveryTextFitsItsControl)
{
    expectEveryTextFits(form.get());
    expectEveryTextFits(new TCalibrationForm(form->CalibrationPieces())); // owned by the main window
    expectEveryTextFits(std::make_unique<TPSetForm>(form->PSetHost()).get());
    expectEveryTextFits(std::make_unique<TCPForm>(form->CPHost()).get());
}
