#pragma once

// Message boxes and the handler boundary: every control-to-handler connection goes
// through RunHandler, so nothing is ever thrown into Qt.

#include <functional>

#include <QAbstractButton>
#include <QString>

namespace kv {

void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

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

// Runs one event handler; an error escaping it goes to the standard error display, after
// the domain reports the arithmetic left pending (each in a box of its own).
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

} // namespace kv
