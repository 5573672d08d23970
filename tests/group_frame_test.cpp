#include <gtest/gtest.h>

#include <cstdlib>

#include <QGroupBox>
#include <QImage>
#include <QPainter>

#include "calibration/calibration_form.h"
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

TEST_F(ConsoleTest, EveryGroupHoldsItsControlsInsideItsFrame)
{
    expectControlsInsideTheirFrames(form.get());
    expectControlsInsideTheirFrames(new TCalibrationForm(form.get())); // owned by the main window
    expectControlsInsideTheirFrames(std::make_unique<TPSetForm>(form.get()).get());
}
