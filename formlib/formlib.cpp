/*
 * Gives forms their message boxes, number conversions, arithmetic checks, colours and ready-made
 * controls. A failed conversion or calculation throws an Exception, which travels up to RunHandler
 * and is shown there through ShowError. The controls below call their callbacks through RunHandler
 * too, so an error thrown in a callback ends in a box instead of unwinding through Qt's event
 * loop. The title and the message sink are shared by the whole program and read anew for each box.
 * The application object must exist before the widgets, fonts and styles are used.
 */
#include "formlib/formlib.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

namespace kv {

namespace {

// Held in a function so that it is constructed on first use, whatever the order in which other
// static objects start up.
QString& title()
{
    static QString t;
    return t;
}

MessageSink& sink()
{
    static MessageSink s;
    return s;
}

// Every box of this file passes through here. A sink, once set, receives the box instead of the
// screen, and nothing waits for a user.
void showBox(BoxKind kind, const QString& caption, const QString& text)
{
    if (sink()) {
        sink()({kind, caption, text});
        return;
    }
    // With no active window the parent is null and the box stands on its own. exec() returns only
    // after the user has closed it.
    QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                    QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

} // namespace

void SetApplicationTitle(const QString& t)
{
    title() = t;
}

QString ApplicationTitle()
{
    return title();
}

int StrToInt(const QString& text)
{
    // \z, not $: a $ would also match before a final line feed.
    static const QRegularExpression pattern(QStringLiteral("^\\s*[+-]?[0-9]+\\z"));
    // Built before the checks because both failures report it: text of the wrong form, and digits
    // that do not fit.
    const QString error = QStringLiteral("'%1' is not a valid integer value").arg(text);
    if (!pattern.match(text).hasMatch())
        throw Exception(error);
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    // The pattern limits the form, not the size: "2147483648" matches it, converts as a 64-bit
    // number and is rejected here as one above INT_MAX. A number too long even for 64 bits leaves
    // ok false.
    if (!ok || v < INT_MIN || v > INT_MAX)
        throw Exception(error);
    return static_cast<int>(v);
}

double StrToFloat(const QString& text)
{
    // Escaped because a separator such as "." would otherwise match any character in the pattern.
    const QString sep = QRegularExpression::escape(QLocale::system().decimalPoint());
    // Digits are required on at least one side of the separator: with ".", the texts "5", "5.",
    // ".5" and "1e3" pass, while "." alone, "inf" and hexadecimal forms do not.
    const QRegularExpression pattern(
        QStringLiteral("^\\s*([+-]?)([0-9]+(%1[0-9]*)?|%1[0-9]+)([eE][+-]?[0-9]+)?\\s*$").arg(sep));
    const QString error = QStringLiteral("'%1' is not a valid floating point value").arg(text);
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        throw Exception(error);
    QString c = text.trimmed();
    c.replace(QLocale::system().decimalPoint(), QStringLiteral("."));
    const QByteArray bytes = c.toLatin1();
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(bytes.constData(), &end);
    // "1e400" becomes infinite and is an error; "1e-400" comes back as 0 and is accepted as 0.
    if (std::isinf(v) || (errno == ERANGE && v != 0.0))
        throw Exception(error);
    return v;
}

float ToSingle(double value)
{
    // Only a finite value can overflow: 1e39 is above FLT_MAX and throws, while an infinity or NaN
    // passes through unchanged.
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        throw Exception(QStringLiteral("Floating point overflow"));
    return static_cast<float>(value);
}

void RaiseDivisionByZero()
{
    throw Exception(QStringLiteral("Division by zero"));
}

void RaiseFloatDivisionByZero()
{
    throw Exception(QStringLiteral("Floating point division by zero"));
}

void RaiseInvalidFloatOperation()
{
    throw Exception(QStringLiteral("Invalid floating point operation"));
}

double FloatDivide(double a, double b)
{
    // NaN is tested first because it compares unequal to 0 and would otherwise slip past the zero
    // test into the quotient.
    if (std::isnan(a) || std::isnan(b))
        RaiseInvalidFloatOperation();
    // Negative zero also equals 0.0, so it counts as a zero divisor: 5 / -0.0 raises division by
    // zero, 0 / -0.0 the invalid operation.
    if (b == 0.0) {
        if (a == 0.0)
            RaiseInvalidFloatOperation();
        RaiseFloatDivisionByZero();
    }
    return a / b;
}

// The result stays a double, -2.7 giving -2.0, so its range is still the caller's concern before
// storing it in an integer. Infinities pass through.
double CheckedTrunc(double value)
{
    if (std::isnan(value))
        RaiseInvalidFloatOperation();
    return std::trunc(value);
}

double AcosReported(double x)
{
    // NaN needs its own test, since both comparisons are false for it. The box appears at once and
    // the calculation then goes on with NaN, which FloatDivide and CheckedTrunc turn into an error
    // of their own.
    if (std::isnan(x) || x < -1.0 || x > 1.0) {
        showBox(BoxKind::Error, QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                QStringLiteral("%1: %2 error").arg(QStringLiteral("acos"), QStringLiteral("DOMAIN")));
        return std::nan("");
    }
    return std::acos(x);
}

// An empty sink brings the message boxes back.
void SetMessageSink(MessageSink s)
{
    sink() = std::move(s);
}

void ShowMessage(const QString& text)
{
    showBox(BoxKind::Information, ApplicationTitle(), text);
}

// Adds a full stop when the last character sorts after "." in Unicode, as letters and digits do:
// "Division by zero" becomes "Division by zero.". A text ending in ".", "!" or ")" stays as it is,
// and so does an empty one.
QString ErrorDisplayText(const QString& text)
{
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

void ShowError(const QString& text)
{
    showBox(BoxKind::Error, ApplicationTitle(), ErrorDisplayText(text));
}

// Nothing the handler throws leaves this function; what the handler did before throwing is not
// undone.
void RunHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Exception& e) {
        // An Exception carries its message as a QString, so it is shown without the byte decoding
        // the next branch needs.
        ShowError(e.message());
    } catch (const std::exception& e) {
        ShowError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        ShowError(QString());
    }
}

void RepaintNow(QWidget* w)
{
    // repaint() paints before it returns, whereas update() would wait for the event loop.
    w->repaint();
}

QColor SkyBlue()
{
    return QColor(166, 202, 240);
}

QColor MoneyGreen()
{
    return QColor(192, 220, 192);
}

QColor TooltipBackground()
{
    return QPalette().color(QPalette::ToolTipBase);
}

namespace {

// The forms were laid out for "MS Sans Serif" 8 point. Where it is missing, fontconfig
// falls back to a much wider face and texts overflow their boxes; Liberation Sans has
// nearly its widths, and the CJK face draws the Chinese texts.
void substituteMissingFormFont()
{
    // The static's initialiser runs the lambda once, however many forms are set up. The
    // substitution holds for the whole application.
    static const bool done = [] {
        const QString family = QStringLiteral("MS Sans Serif");
        if (!QFontDatabase::hasFamily(family))
            QFont::insertSubstitutions(family, {QStringLiteral("Liberation Sans"), QStringLiteral("WenQuanYi Zen Hei")});
        return true;
    }();
    (void)done;
}

} // namespace

void SetupFixedForm(QWidget* form, const QString& name, const QString& caption, const QSize& clientSize,
                    const QFont& font)
{
    substituteMissingFormFont();
    form->setObjectName(name);
    form->setWindowTitle(caption);
    // Only the window type survives from the old flags. CustomizeWindowHint switches off the
    // default decorations, so just the listed ones appear and there is no maximise box. Changing
    // the flags hides a visible window, so call this before showing the form.
    form->setWindowFlags((form->windowFlags() & Qt::WindowType_Mask) | Qt::MSWindowsFixedSizeDialogHint
                         | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                         | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    form->setFixedSize(clientSize);
    form->setFont(font);
    // Child widgets inherit the form's palette, so these colours reach controls that set none of
    // their own.
    SetBackground(form, SkyBlue());
    SetTextColor(form, QColor(0, 0, 255));
}

// As with the other Make functions, the parent owns the new control and deletes it; the returned
// pointer is for access only.
QGroupBox* MakeGroupBox(QWidget* parent, const QString& name, const QString& caption, const QRect& place)
{
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(name);
    g->setGeometry(place);
    return g;
}

QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& place)
{
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    l->setGeometry(place);
    return l;
}

namespace {

// Qt clicks a focused button on Enter only when it may become a dialog's default button;
// these never do, yet Enter clicks them as Space does.
class TButton : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        // Enter on the numeric keypad carries KeypadModifier, which is masked out so that both
        // keys count. With Ctrl, Shift or Alt held the key goes to QPushButton.
        if (enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // One click per key press: a held key must not queue the command again and again.
            if (!e->isAutoRepeat())
                click();
            return;
        }
        QPushButton::keyPressEvent(e);
    }
};

} // namespace

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& place)
{
    auto* b = new TButton(caption, parent);
    b->setObjectName(name);
    b->setGeometry(place);
    // In a dialog, push buttons are auto-default unless told otherwise, and Enter could then click
    // one that lacks the focus.
    b->setAutoDefault(false);
    return b;
}

QProgressBar* MakeProgressBar(QWidget* parent, const QString& name, const QRect& place, int maximum)
{
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setGeometry(place);
    // A maximum of 0 would make Qt show a busy indicator instead of progress.
    bar->setRange(0, maximum);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->hide();
    return bar;
}

// Disabled controls keep the platform's greyed look, so a technician sees what is locked.
void SetTextColor(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    // The three roles cover labels, input fields and buttons, so one function serves each kind of
    // control.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(g, QPalette::WindowText, c);
        p.setColor(g, QPalette::Text, c);
        p.setColor(g, QPalette::ButtonText, c);
    }
    w->setPalette(p);
}

void SetBaseColor(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setColor(g, QPalette::Base, c);
    w->setPalette(p);
}

void SetBackground(QWidget* w, const QColor& c)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
    // A child widget does not fill its own background by default; without this the new colour
    // might not show.
    w->setAutoFillBackground(true);
}

// Drops spaces and both the ASCII and the full-width colon: "Baud rate:" gives "Baudrate".
QString AccessibleNameOfLabel(const QString& labelText)
{
    QString name;
    for (const QChar c : labelText)
        if (!c.isSpace() && c != QLatin1Char(':') && c != QChar(0xFF1A))
            name += c;
    return name;
}

void NameAfterLabel(QWidget* control, QLabel* label)
{
    label->setBuddy(control);
    // The name is a copy taken now; a later change of the label's text needs another call.
    control->setAccessibleName(AccessibleNameOfLabel(label->text()));
}

void TModalForm::keyPressEvent(QKeyEvent* e)
{
    // QDialog would reject the form on Escape and click a default button on Enter, so neither key
    // reaches it.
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
        // In a box 74 wide the inner area is 70: the edit part gets 57 and the button 13, starting
        // at x = 59. The + 1 is there because QRect::right() is the last pixel inside. visualRect
        // mirrors the result for right-to-left layouts.
        const QRect inner = option->rect.adjusted(2, 2, -2, -2);
        const int button = 13;
        const QRect r = sub == SC_ComboBoxEditField ? inner.adjusted(0, 0, -button, 0)
                                                    : QRect(inner.right() + 1 - button, inner.top(), button, inner.height());
        return visualRect(option->direction, option->rect, r);
    }
};

QStyle* dropDownStyle()
{
    // setStyle() does not take ownership, so one shared style belongs to the application object.
    // The QPointer becomes null when that object deletes it, and the next call makes a new one.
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
    // Must come before the completer is removed and before lineEdit() is used, as the line edit
    // exists only in an editable box.
    setEditable(true);
    // Keeps Enter from adding typed text to the list.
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
    // Connected ahead of the handler, so the text is already scrolled to its start when onChange
    // runs. Both signals come from user actions only; changes made by code do not raise them.
    connect(this, &QComboBox::activated, this, [this] { showStart(); });
    connect(this, &QComboBox::activated, this, changed);
    connect(lineEdit(), &QLineEdit::textEdited, this, changed);
}

int TComboBox::ItemIndex() const
{
    // Searches by text because typing does not move the box's current index. Of items with equal
    // texts the first is found.
    return findText(currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TComboBox::SetItemIndex(int index)
{
    // Silences the box's own signals until the function returns.
    const QSignalBlocker quiet(this);
    // An index out of range, such as 3 in a list of three, clears both selection and text.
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
    // A held key sends repeated releases; only the final, real one is reported.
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
    // Qt may hold back the move event of a widget not yet shown, so the label is placed here
    // directly.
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
    // An edit at x = 100, 21 high, with a label of 40 by 13 puts the label at x = 57, four pixels
    // below the edit's top.
    EditLabel->setGeometry(x() - 3 - s.width(), y() + (height() - s.height()) / 2, s.width(), s.height());
}

TUpDown::TUpDown(QWidget* parent, const QString& name, QLineEdit* buddy, int min, int max, int position)
    : QWidget(parent), UpButton(new QToolButton(this)), DownButton(new QToolButton(this)), buddy_(buddy),
      min_(min), max_(max), position_(position)
{
    setObjectName(name);
    UpButton->setArrowType(Qt::UpArrow);
    // Holding an arrow repeats its click, and each repeat is a full Step with its callback.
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
    // The lower arrow takes the odd pixel: a height of 21 splits into 10 and 11.
    DownButton->setGeometry(0, half, width(), height() - half);
}

// Stores the value as given, without clamping or calling onClick; the caller keeps it within the
// limits, as Step does.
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
    // Text that is no integer leaves the last position as the start. With limits 0 to 10, a typed
    // 50 first becomes 10, and a step down then gives 9.
    if (ok)
        position_ = std::clamp(typed, min_, max_);
    SetPosition(std::clamp(position_ + delta, min_, max_));
    // Runs even when a limit kept the position unchanged. The buddy already shows the new value.
    if (onClick)
        RunHandler(onClick);
}

} // namespace kv
