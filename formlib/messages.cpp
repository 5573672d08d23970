/*
 * Funnels information, error and domain-report boxes through one function, which hands each to the
 * installed sink or, without one, blocks in a modal dialog. Handlers run inside a catch-all that
 * turns exceptions into such boxes. Title and sink are process-wide state, read anew for each box.
 */
#include "formlib/messages.h"

#include <QApplication>
#include <QMessageBox>

#include "formlib/conversions.h"

namespace kv {

namespace {

QString& title()
{
    // Built on first call, so other static initialisers may use it.
    static QString t;
    return t;
}

MessageSink& sink()
{
    static MessageSink s;
    return s;
}

void showBox(BoxKind kind, const QString& caption, const QString& text)
{
    // An empty std::function tests false, so setting an empty sink brings the real boxes back.
    if (sink()) {
        sink()({kind, caption, text});
        return;
    }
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

void SetMessageSink(MessageSink s)
{
    sink() = std::move(s);
}

void ShowMessage(const QString& text)
{
    showBox(BoxKind::Information, ApplicationTitle(), text);
}

QString ErrorDisplayText(const QString& text)
{
    // "Disk full" gains a stop; "Done." and "Stop!" stay, as "!" sorts before "."; empty text
    // skips back().
    if (!text.isEmpty() && text.back() > QLatin1Char('.'))
        return text + QLatin1Char('.');
    return text;
}

void ShowError(const QString& text)
{
    showBox(BoxKind::Error, ApplicationTitle(), ErrorDisplayText(text));
}

namespace {

void showDomainReports()
{
    for (const DomainReport& r : TakeDomainReports())
        showBox(BoxKind::Error, r.caption, r.text);
}

} // namespace

void RunHandler(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Exception& e) {
        showDomainReports();
        ShowError(e.message());
        return;
    } catch (const std::exception& e) {
        showDomainReports();
        ShowError(QString::fromLocal8Bit(e.what()));
        return;
    } catch (...) {
        showDomainReports();
        ShowError(QString());
        return;
    }
    // Reports can be pending after a normal return too.
    showDomainReports();
}

} // namespace kv
