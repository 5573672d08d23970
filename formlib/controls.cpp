#include "formlib/controls.h"

#include <algorithm>

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOptionComplex>
#include <QToolButton>

#include "formlib/accessible.h"
#include "formlib/messages.h"

namespace kv {

void TModalForm::keyPressEvent(QKeyEvent* e)
{
    if (e->matches(QKeySequence::Cancel) || e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        e->ignore();
        return;
    }
    QDialog::keyPressEvent(e);
}

namespace {

// The proportions of the drop-down boxes the layout was drawn for: a two-pixel border and
// a narrow button leave the edit part room for "115200bps" in a box 74 pixels wide.
class DropDownProportions : public QProxyStyle {
public:
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        if (control != CC_ComboBox || (sub != SC_ComboBoxEditField && sub != SC_ComboBoxArrow))
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QRect inner = option->rect.adjusted(2, 2, -2, -2);
        const int button = 13;
        const QRect r = sub == SC_ComboBoxEditField ? inner.adjusted(0, 0, -button, 0)
                                                    : QRect(inner.right() + 1 - button, inner.top(), button, inner.height());
        return visualRect(option->direction, option->rect, r);
    }
};

QStyle* dropDownStyle()
{
    static QPointer<QStyle> style;
    if (!style) {
        style = new DropDownProportions;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

} // namespace

TComboBox::TComboBox(QWidget* parent, const QString& name, const QStringList& items, int selected)
    : QComboBox(parent)
{
    setObjectName(name);
    setStyle(dropDownStyle());
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
    addItems(items);
    setCurrentIndex(selected);
    showStart();
    // A change by the user: an item chosen from the list, or text typed.
    const auto changed = [this] {
        if (onChange)
            RunHandler(onChange);
    };
    connect(this, &QComboBox::activated, this, [this] { showStart(); });
    connect(this, &QComboBox::activated, this, changed);
    connect(lineEdit(), &QLineEdit::textEdited, this, changed);
}

int TComboBox::ItemIndex() const
{
    return findText(currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TComboBox::SetItemIndex(int index)
{
    const QSignalBlocker quiet(this);
    if (index < 0 || index >= count()) {
        setCurrentIndex(-1);
        setEditText(QString());
    } else {
        setCurrentIndex(index);
        setEditText(itemText(index));
    }
    showStart();
}

void TComboBox::showStart()
{
    // A text wider than the edit part shows its beginning, not its end.
    lineEdit()->setCursorPosition(0);
}

TEdit::TEdit(QWidget* parent, const QString& name, const QString& text) : QLineEdit(text, parent)
{
    setObjectName(name);
}

void TEdit::keyReleaseEvent(QKeyEvent* e)
{
    QLineEdit::keyReleaseEvent(e);
    if (onKeyUp && !e->isAutoRepeat())
        RunHandler(onKeyUp);
}

TLabeledEdit::TLabeledEdit(QWidget* parent, const QString& name, const QString& label, const QString& text,
                           const QRect& place)
    : TEdit(parent, name, text), EditLabel(new QLabel(label, parent))
{
    EditLabel->setObjectName(name + QStringLiteral("_Label"));
    EditLabel->adjustSize();
    NameAfterLabel(this, EditLabel);
    setGeometry(place);
    placeLabel();
}

void TLabeledEdit::moveEvent(QMoveEvent* e)
{
    TEdit::moveEvent(e);
    placeLabel();
}

void TLabeledEdit::placeLabel()
{
    const QSize s = EditLabel->sizeHint();
    EditLabel->setGeometry(x() - 3 - s.width(), y() + (height() - s.height()) / 2, s.width(), s.height());
}

TUpDown::TUpDown(QWidget* parent, const QString& name, QLineEdit* buddy, int min, int max, int position)
    : QWidget(parent), UpButton(new QToolButton(this)), DownButton(new QToolButton(this)), buddy_(buddy),
      min_(min), max_(max), position_(position)
{
    setObjectName(name);
    UpButton->setArrowType(Qt::UpArrow);
    UpButton->setAutoRepeat(true);
    DownButton->setAutoRepeat(true);
    DownButton->setArrowType(Qt::DownArrow);
    connect(UpButton, &QToolButton::clicked, this, [this] { Step(1); });
    connect(DownButton, &QToolButton::clicked, this, [this] { Step(-1); });
    buddy_->setText(QString::number(position_));
}

void TUpDown::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    const int half = height() / 2;
    UpButton->setGeometry(0, 0, width(), half);
    DownButton->setGeometry(0, half, width(), height() - half);
}

void TUpDown::SetPosition(int position)
{
    position_ = position;
    buddy_->setText(QString::number(position_));
}

void TUpDown::Step(int delta)
{
    // The buddy may hold a typed number: the step starts from it.
    bool ok = false;
    const int typed = buddy_->text().trimmed().toInt(&ok);
    if (ok)
        position_ = std::clamp(typed, min_, max_);
    SetPosition(std::clamp(position_ + delta, min_, max_));
    if (onClick)
        RunHandler(onClick);
}

} // namespace kv
