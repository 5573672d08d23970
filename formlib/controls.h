#pragma once

// The few controls Qt lacks as such, and the modal form.

#include <functional>
#include <set>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QWidget>

class QStyle;
class QToolButton;

namespace kv {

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
    // Called as the list of items opens, before it shows.
    std::function<void()> onPopup;
    void showPopup() override;

private:
    void showStart();
};

// An edit that tells when a key is released in it, only for a key pressed in it: the release
// of the Enter that closed an error box is no typing, and the handler would bring the box back.
class TEdit : public QLineEdit {
public:
    TEdit(QWidget* parent, const QString& name, const QString& text);
    std::function<void()> onKeyUp;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    std::set<quint64> pressed_;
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
    // Names the spinner and its arrows after the value they step ("地址": "地址加一", "地址减一").
    void NameAfter(const QString& value);
    std::function<void()> onClick;
    QToolButton* UpButton;
    QToolButton* DownButton;

protected:
    void resizeEvent(QResizeEvent* e) override;

private:
    QLineEdit* buddy_;
    int min_, max_, position_;
};

// A list box of text lines: single selection, every line the same height and never
// shortened. A line wider than the list is clipped at its edge and the list scrolls
// sideways to it. Ctrl+C copies the selected line, after Ctrl+A every line, as plain text,
// one a line.
class TListBox : public QListWidget {
public:
    TListBox(QWidget* parent, const QString& name, int itemHeight);
    QStringList SelectedLines() const;

protected:
    void keyPressEvent(QKeyEvent* e) override;
};

// The style the forms' own controls are drawn with: the drop-down boxes' proportions, and
// group boxes as the forms were laid out for them, the frame's top edge through the middle
// of the caption line and the caption on it.
QStyle* FormStyle();

} // namespace kv
