#pragma once

// The small form library the windows are built on: conversions with their error texts,
// the standard error display, message boxes, and the few controls Qt lacks as such.

#include <exception>
#include <functional>
#include <string>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QWidget>

class QGroupBox;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kv {

// An error that ends a command and reaches the standard error display.
class Exception : public std::exception {
public:
    explicit Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
    const QString& message() const { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// Decimal integer with an optional sign (32-bit); otherwise "'%s' is not a valid integer value".
int StrToInt(const QString& text);
// Decimal number with the user's decimal separator and an optional exponent;
// otherwise "'%s' is not a valid floating point value".
double StrToFloat(const QString& text);
// A value stored into a 32-bit float field; too large for one is an overflow error.
float ToSingle(double value);

[[noreturn]] void RaiseDivisionByZero();      // integer division by zero
[[noreturn]] void RaiseFloatDivisionByZero(); // x / 0 with x not 0
[[noreturn]] void RaiseInvalidFloatOperation(); // 0 / 0, NaN turned into an integer
// a / b as the arithmetic unit raises it: 0/0 invalid, x/0 division by zero.
double FloatDivide(double a, double b);
// Truncation toward zero; NaN raises the invalid-operation error.
double CheckedTrunc(double value);
// acos with the math library's domain report ("acos: DOMAIN error", captioned with the
// program file's name) for an argument outside -1..1; then returns NaN.
double AcosReported(double x);

// Message boxes. Tests put a sink here to answer them; the default shows them modally.
enum class BoxKind { Information, Error };
struct BoxShown {
    BoxKind kind;
    QString caption;
    QString text;
};
using MessageSink = std::function<void(const BoxShown&)>;
void SetMessageSink(MessageSink sink);

// A message box with the application title as caption and one OK button.
void ShowMessage(const QString& text);
// The standard error display: the text, a full stop added when its last character sorts
// after ".", the application title as caption, an error icon.
void ShowError(const QString& text);
QString ErrorDisplayText(const QString& text);

// Runs one event handler; an error escaping it goes to the standard error display.
void RunHandler(const std::function<void()>& handler);
// Wraps a handler for a signal connection, so nothing is ever thrown into Qt.
template <class F>
auto Handler(F f)
{
    return [f] { RunHandler(f); };
}

// Connects a button's click to its handler through the handler boundary.
template <class F>
void OnClick(QAbstractButton* button, F f)
{
    QObject::connect(button, &QAbstractButton::clicked, button, Handler(f));
}

// Paints a widget now: while a command blocks the window this is the only feedback.
void RepaintNow(QWidget* w);

// Colours of the forms.
QColor SkyBlue();
QColor MoneyGreen();
QColor TooltipBackground(); // the system's, behind edits and combo boxes
void SetTextColor(QWidget* w, const QColor& c);
void SetBaseColor(QWidget* w, const QColor& c);
void SetBackground(QWidget* w, const QColor& c);

// A form of fixed client size with system menu and minimise box only, sky blue, blue texts.
void SetupFixedForm(QWidget* form, const QString& name, const QString& caption, const QSize& clientSize,
                    const QFont& font);
// Controls placed at absolute positions in their parent.
QGroupBox* MakeGroupBox(QWidget* parent, const QString& name, const QString& caption, const QRect& place);
QLabel* MakeLabel(QWidget* parent, const QString& name, const QString& text, const QRect& place);
// A push button that Enter or Space clicks while it has the focus; it is never a default button.
QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption, const QRect& place);
// A progress bar from 0 to `maximum` without text, hidden until a command shows it.
QProgressBar* MakeProgressBar(QWidget* parent, const QString& name, const QRect& place, int maximum);

// Names a control for assistive technology after its label: the label's text without colons
// and blanks ("额定电压：  " gives "额定电压"). The label becomes the control's buddy.
void NameAfterLabel(QWidget* control, QLabel* label);
QString AccessibleNameOfLabel(const QString& labelText);

// A form shown modally. It has no default and no cancel key: Enter and Escape close
// nothing; its own buttons and the close box end it.
class TModalForm : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent* e) override;
};

// An editable drop-down box whose item index is -1 while its text matches no item. Its
// text shows from the first character whenever an item is set or chosen.
class TComboBox : public QComboBox {
public:
    TComboBox(QWidget* parent, const QString& name, const QStringList& items, int selected);
    int ItemIndex() const;
    // Selects an item from code; raises no change event.
    void SetItemIndex(int index);
    // Called on changes the user makes: a chosen item or typed text.
    std::function<void()> onChange;

private:
    void showStart();
};

// An edit that tells when a key is released in it.
class TEdit : public QLineEdit {
public:
    TEdit(QWidget* parent, const QString& name, const QString& text);
    std::function<void()> onKeyUp;

protected:
    void keyReleaseEvent(QKeyEvent* e) override;
};

// An edit with its label on the left, three pixels away.
class TLabeledEdit : public TEdit {
public:
    TLabeledEdit(QWidget* parent, const QString& name, const QString& label, const QString& text,
                 const QRect& place);
    QLabel* EditLabel;

protected:
    void moveEvent(QMoveEvent* e) override;

private:
    void placeLabel();
};

// An up-down spinner bound to a buddy edit that shows its position. It stops at its
// limits; the click handler sees the position after the step.
class TUpDown : public QWidget {
public:
    TUpDown(QWidget* parent, const QString& name, QLineEdit* buddy, int min, int max, int position);
    int Position() const { return position_; }
    void SetPosition(int position);
    void Step(int delta); // what a click on an arrow does
    std::function<void()> onClick;
    QToolButton* UpButton;
    QToolButton* DownButton;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QLineEdit* buddy_;
    int min_, max_, position_;
};

} // namespace kv
