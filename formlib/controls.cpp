#include "formlib/controls.h"

#include <algorithm>

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleOption>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QtMath>
#include <qdrawutil.h>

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
// a narrow button leave the edit part room for "115200bps" in a box 74 pixels wide. Group
// boxes as the layout's platform draws them: the controls were placed for a frame whose
// top edge runs through the middle of the caption line, under any caption, with the
// caption on it; a frame below the caption cuts through the controls near the top.
class FormProportions : public QProxyStyle {
public:
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override
    {
        if (control == CC_GroupBox && plainGroupBox(option))
            return groupBoxRect(static_cast<const QStyleOptionGroupBox*>(option), sub);
        if (control != CC_ComboBox || (sub != SC_ComboBoxEditField && sub != SC_ComboBoxArrow))
            return QProxyStyle::subControlRect(control, option, sub, widget);
        const QRect inner = option->rect.adjusted(2, 2, -2, -2);
        const int button = 13;
        const QRect r = sub == SC_ComboBoxEditField ? inner.adjusted(0, 0, -button, 0)
                                                    : QRect(inner.right() + 1 - button, inner.top(), button, inner.height());
        return visualRect(option->direction, option->rect, r);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        if (control != CC_GroupBox || !plainGroupBox(option)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const auto* box = static_cast<const QStyleOptionGroupBox*>(option);
        painter->save();
        // An etched line: shadow, then light just inside it.
        qDrawShadeRect(painter, groupBoxRect(box, SC_GroupBoxFrame), option->palette, true, 1, 0);
        if (!box->text.isEmpty()) {
            const QRect caption = groupBoxRect(box, SC_GroupBoxLabel);
            painter->fillRect(caption, option->palette.window());
            drawItemText(painter, caption, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextHideMnemonic, option->palette,
                         option->state & State_Enabled, box->text, QPalette::WindowText);
        }
        painter->restore();
    }

private:
    static bool plainGroupBox(const QStyleOptionComplex* option)
    {
        const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        return box && !(box->subControls & SC_GroupBoxCheckBox) && !(box->features & QStyleOptionFrame::Flat);
    }

    QRect groupBoxRect(const QStyleOptionGroupBox* box, SubControl sub) const
    {
        const QRect r = box->rect;
        const int line = box->fontMetrics.height();
        switch (sub) {
        case SC_GroupBoxFrame:
            return r.adjusted(0, line / 2 - 1, 0, 0);
        case SC_GroupBoxLabel: {
            if (box->text.isEmpty())
                return {};
            // Two pixels of the line left clear on either side of the text.
            const int width = std::min(box->fontMetrics.horizontalAdvance(box->text) + 4, r.width() - 12);
            return visualRect(box->direction, r, QRect(r.left() + 6, r.top(), width, line));
        }
        case SC_GroupBoxContents:
            return r.adjusted(2, line, -2, -2);
        default:
            return {};
        }
    }
};

} // namespace

QStyle* FormStyle()
{
    static QPointer<QStyle> style;
    if (!style) {
        style = new FormProportions;
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

TComboBox::TComboBox(QWidget* parent, const QString& name, const QStringList& items, int selected)
    : QComboBox(parent)
{
    setObjectName(name);
    setStyle(FormStyle());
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

void TComboBox::showPopup()
{
    if (onPopup)
        RunHandler(onPopup);
    QComboBox::showPopup();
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

namespace {

// The physical key where the platform tells it: its symbol can change with the modifiers
// between press and release.
quint64 keyOf(const QKeyEvent* k)
{
    return k->nativeScanCode() ? (quint64{1} << 32) | k->nativeScanCode() : static_cast<quint64>(k->key());
}

} // namespace

void TEdit::keyPressEvent(QKeyEvent* e)
{
    pressed_.insert(keyOf(e));
    QLineEdit::keyPressEvent(e);
}

void TEdit::keyReleaseEvent(QKeyEvent* e)
{
    if (onKeyUp && !e->isAutoRepeat() && pressed_.erase(keyOf(e)) == 0)
        return;
    QLineEdit::keyReleaseEvent(e);
    if (onKeyUp && !e->isAutoRepeat())
        RunHandler(onKeyUp);
}

void TEdit::focusOutEvent(QFocusEvent* e)
{
    pressed_.clear(); // a key held meanwhile is released elsewhere
    QLineEdit::focusOutEvent(e);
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

void TUpDown::NameAfter(const QString& value)
{
    setAccessibleName(value);
    UpButton->setAccessibleName(value + QStringLiteral("加一"));
    DownButton->setAccessibleName(value + QStringLiteral("减一"));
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

namespace {

// Every line the list's item height, as wide as its text, so that it is never shortened.
// The lines are plain text: measured and drawn once each, where the style's item drawing
// lays every text out three times, which made a list of readout lines slow to paint.
class FixedHeightLines : public QStyledItemDelegate {
public:
    FixedHeightLines(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QString text = index.data(Qt::DisplayRole).toString();
        const int advance = qCeil(QFontMetricsF(option.font).horizontalAdvance(text));
        return {advance + 2 * textMargin(option.widget), height_};
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString text = opt.text;
        opt.text.clear(); // the style draws the panel, selection and focus only
        QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
        const QPalette::ColorGroup group = !(opt.state & QStyle::State_Enabled) ? QPalette::Disabled
                                           : (opt.state & QStyle::State_Active) ? QPalette::Normal
                                                                                 : QPalette::Inactive;
        const bool selected = opt.state & QStyle::State_Selected;
        painter->save();
        painter->setFont(opt.font);
        painter->setPen(opt.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        const int margin = textMargin(opt.widget);
        painter->drawText(opt.rect.adjusted(margin, 0, -margin, 0),
                          int(opt.displayAlignment) | Qt::TextSingleLine | Qt::TextDontClip, text);
        painter->restore();
    }

private:
    static int textMargin(const QWidget* widget)
    {
        const QStyle* style = widget ? widget->style() : QApplication::style();
        return style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    }
    int height_;
};

} // namespace

TListBox::TListBox(QWidget* parent, const QString& name, int itemHeight) : QListWidget(parent)
{
    setObjectName(name);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setItemDelegate(new FixedHeightLines(itemHeight, this));
    setTextElideMode(Qt::ElideNone);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

QStringList TListBox::SelectedLines() const
{
    QStringList lines;
    for (int i = 0; i < count(); ++i)
        if (item(i)->isSelected())
            lines << item(i)->text();
    return lines;
}

void TListBox::keyPressEvent(QKeyEvent* e)
{
    if (e->matches(QKeySequence::SelectAll)) {
        // One line stays the current one, so the next line added still follows it.
        if (count() > 0)
            selectionModel()->select(QItemSelection(model()->index(0, 0), model()->index(count() - 1, 0)),
                                     QItemSelectionModel::Select);
        e->accept();
        return;
    }
    if (e->matches(QKeySequence::Copy)) {
        const QStringList lines = SelectedLines();
        if (!lines.isEmpty())
            QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
        e->accept();
        return;
    }
    QListWidget::keyPressEvent(e);
}

} // namespace kv
