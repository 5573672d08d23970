/*
 * Explains in one line why the windows cannot open, in place of Qt's abort. While a
 * PlatformStartGuard is active, keepOrEnd is the Qt message handler: it stores ordinary messages
 * in the shared GuardState and watches for the fatal one about the platform plugin, on which it
 * prints NoDisplayLine and ends the process. Started() or the destructor calls release, which
 * restores the earlier handler and replays what was stored.
 */
#include "app/platform_start.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QByteArray>

namespace kv {

QString NoDisplayLine(const QString& program, const QString& platform, const QString& display,
                      const QString& waylandDisplay)
{
    // The platform is blamed first, but a value such as xcb or wayland;xcb falls through to the
    // displays it needs. An empty variable counts as unset.
    QString why;
    if (!platform.isEmpty() && !platform.contains(QLatin1String("xcb")) && !platform.contains(QLatin1String("wayland")))
        why = QStringLiteral("the window platform QT_QPA_PLATFORM=%1 does not start").arg(platform);
    else if (!display.isEmpty() && !waylandDisplay.isEmpty())
        why = QStringLiteral("nothing answers at DISPLAY=%1 or WAYLAND_DISPLAY=%2").arg(display, waylandDisplay);
    else if (!display.isEmpty())
        why = QStringLiteral("no X server answers at DISPLAY=%1").arg(display);
    else if (!waylandDisplay.isEmpty())
        why = QStringLiteral("no Wayland compositor answers at WAYLAND_DISPLAY=%1").arg(waylandDisplay);
    else
        why = QStringLiteral("DISPLAY and WAYLAND_DISPLAY are not set");
    return QStringLiteral("%1: no display found (%2); run it on a desktop, under xvfb-run -a (a virtual X "
                          "server), or with QT_QPA_PLATFORM=offscreen (no window shown) or "
                          "QT_QPA_PLATFORM=xcb and DISPLAY naming an X server (%3/README.md).\n")
        .arg(program, why, QStringLiteral(KV3370_DOC_DIR));
}

namespace {

struct KeptMessage {
    QtMsgType type;
    // Copies, because the context's pointers need not outlive the handler call.
    QByteArray file, function, category;
    int line;
    QString text;
};

// One guard at a time: the message handler has no other way to reach it.
struct GuardState {
    QtMessageHandler previous = nullptr;
    QString program;
    std::vector<KeptMessage> kept;
};
GuardState* current = nullptr;

// Puts the previous handler back and passes it what was kept.
void release(GuardState* state)
{
    // Cleared first, so a later Started() or the destructor finds nothing to do. The handler is
    // changed before the replay, since keepOrEnd must not run without a state.
    current = nullptr;
    qInstallMessageHandler(state->previous);
    for (const KeptMessage& m : state->kept) {
        const QMessageLogContext c(m.file.constData(), m.line, m.function.constData(), m.category.constData());
        state->previous(m.type, c, m.text);
    }
    delete state;
}

void keepOrEnd(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        current->kept.push_back({type, context.file, context.function, context.category, context.line, text});
        return;
    }
    // Qt gives up on the window platform with this fatal message, then aborts.
    if (text.contains(QLatin1String("platform plugin"))) {
        const QString line = NoDisplayLine(current->program, qEnvironmentVariable("QT_QPA_PLATFORM"),
                                           qEnvironmentVariable("DISPLAY"), qEnvironmentVariable("WAYLAND_DISPLAY"));
        std::fputs(line.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        // Ends at once, without destructors or Qt's abort; the kept messages are dropped.
        std::_Exit(1);
    }
    // Not ours to explain: the kept messages go out first, then Qt ends as it would.
    const QtMessageHandler previous = current->previous;
    // previous was copied out above because release deletes the state that holds it.
    release(current);
    previous(type, context, text);
}

} // namespace

PlatformStartGuard::PlatformStartGuard(const QString& program)
{
    current = new GuardState;
    current->program = program;
    // The state must exist before the handler is installed, as keepOrEnd uses current without a
    // test.
    current->previous = qInstallMessageHandler(keepOrEnd);
}

PlatformStartGuard::~PlatformStartGuard()
{
    Started();
}

void PlatformStartGuard::Started()
{
    if (current)
        release(current);
}

} // namespace kv
