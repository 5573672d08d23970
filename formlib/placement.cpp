#include "formlib/placement.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

namespace kv {

BesidePlacement PlaceBeside(const QRect& screen, const QRect& taken, const QSize& frame, int gap, bool sideBySide)
{
    BesidePlacement p;
    const int rowWidth = taken.width() + gap + frame.width();
    if (taken.right() + gap + frame.width() <= screen.right()) {
        p.at = {taken.right() + 1 + gap, taken.top()};
    } else if (taken.left() - gap - frame.width() >= screen.left()) {
        p.at = {taken.left() - gap - frame.width(), taken.top()};
    } else if (sideBySide && rowWidth <= screen.width()) {
        const int left = screen.left() + (screen.width() - rowWidth) / 2;
        p.shift = taken.left() - left;
        p.at = {left + taken.width() + gap, taken.top()};
    } else {
        p.at = {taken.left(), taken.bottom() + 1 + gap};
        // The others move up as far as the screen lets them, rather than be covered.
        const int over = p.at.y() + frame.height() - (screen.bottom() + 1);
        p.raise = std::clamp(over, 0, std::max(0, taken.top() - screen.top()));
        p.at.ry() -= p.raise;
    }
    p.at.setX(std::clamp(p.at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - frame.width())));
    p.at.setY(std::clamp(p.at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - frame.height())));
    return p;
}

void ShowBeside(QWidget* window, std::initializer_list<QWidget*> others, bool sideBySide)
{
    QWidget* main = others.size() ? *others.begin() : nullptr;
    const QScreen* screen = main && main->screen() ? main->screen() : QGuiApplication::primaryScreen();
    if (main && screen) {
        QRect taken;
        for (QWidget* w : others)
            if (w)
                taken |= w->frameGeometry();
        // Not shown yet, the window has no frame; it gets one like the main window's.
        const QSize frame = window->size() + (main->frameGeometry().size() - main->size());
        const QRect available = screen->availableGeometry();
        BesidePlacement p = PlaceBeside(available, taken, frame, 8, sideBySide);
        for (QWidget* w : others)
            if (w && (p.raise || p.shift))
                w->move(w->pos() - QPoint(p.shift, p.raise));
        // Below others that the screen could not raise far enough: in the room left under
        // them, where that still holds the window, rather than on top of them.
        const QRect moved = taken.translated(-p.shift, -p.raise);
        const int top = moved.bottom() + 1 + 8;
        const int room = available.bottom() + 1 - top - (frame.height() - window->height());
        if (QRect(p.at, frame).intersects(moved) && room >= window->minimumSizeHint().height()) {
            window->resize(window->width(), room);
            p.at.setY(top);
        }
        window->move(p.at);
    }
    window->show();
}

namespace {

long long overlap(const QRect& a, const QRect& b)
{
    const QRect i = a.intersected(b);
    return i.isEmpty() ? 0 : static_cast<long long>(i.width()) * i.height();
}

QRect inside(QRect r, const QRect& screen)
{
    r.moveLeft(std::clamp(r.left(), screen.left(), std::max(screen.left(), screen.right() + 1 - r.width())));
    r.moveTop(std::clamp(r.top(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - r.height())));
    return r;
}

// Shrinks r (down to minimum), from whichever edge keeps most of it, so that it stops short of
// the frames that it covers.
QRect shrunk(QRect r, const QSize& minimum, const std::vector<QRect>& placed, int gap)
{
    for (bool changed = true; changed;) {
        changed = false;
        for (const QRect& p : placed) {
            if (!r.intersects(p))
                continue;
            QRect cuts[4] = {r, r, r, r};
            cuts[0].setRight(p.left() - gap - 1);   // stop left of it
            cuts[1].setBottom(p.top() - gap - 1);   // stop above it
            cuts[2].setLeft(p.right() + gap + 1);   // start right of it
            cuts[3].setTop(p.bottom() + gap + 1);   // start below it
            const QRect* best = nullptr;
            for (const QRect& c : cuts)
                if (c.width() >= minimum.width() && c.height() >= minimum.height() && c.width() <= r.width()
                    && c.height() <= r.height()
                    && (!best || static_cast<long long>(c.width()) * c.height()
                                     > static_cast<long long>(best->width()) * best->height()))
                    best = &c;
            if (best) {
                r = *best;
                changed = true;
            }
        }
    }
    return r;
}

} // namespace

long long CoveredArea(const std::vector<QRect>& frames)
{
    long long covered = 0;
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            covered += overlap(frames[i], frames[j]);
    return covered;
}

std::vector<QRect> ArrangeWindows(const QRect& screen, const std::vector<WindowFrame>& windows, int gap)
{
    std::vector<QRect> placed;
    for (const WindowFrame& w : windows) {
        // A resizable window larger than the screen is made to fit it.
        const QSize minimum = w.minimum.boundedTo(w.size);
        const QSize size(std::max(minimum.width(), std::min(w.size.width(), screen.width())),
                         std::max(minimum.height(), std::min(w.size.height(), screen.height())));
        if (placed.empty()) {
            placed.push_back(inside(QRect(screen.topLeft(), size), screen));
            continue;
        }
        // Each spot beside a placed frame or in a corner, at its size and at its smallest.
        std::vector<QRect> tries;
        for (const QSize& at : {size, minimum}) {
            std::vector<QPoint> spots = {screen.topLeft(), {screen.right() + 1 - at.width(), screen.top()},
                                         {screen.left(), screen.bottom() + 1 - at.height()},
                                         {screen.right() + 1 - at.width(), screen.bottom() + 1 - at.height()}};
            for (const QRect& p : placed) {
                spots.push_back({p.right() + 1 + gap, p.top()});
                spots.push_back({p.left() - gap - at.width(), p.top()});
                spots.push_back({p.left(), p.bottom() + 1 + gap});
                spots.push_back({p.left(), p.top() - gap - at.height()});
                spots.push_back({p.right() + 1 - at.width(), p.bottom() + 1 + gap});
                spots.push_back({p.right() + 1 + gap, p.bottom() + 1 - at.height()});
            }
            for (const QPoint& spot : spots) {
                tries.push_back(inside(QRect(spot, at), screen));
                // Or where it is put, cut to the screen, when it may be that small.
                const QRect cut = QRect(spot, at) & screen;
                if (cut.topLeft() == spot && cut.width() >= minimum.width() && cut.height() >= minimum.height())
                    tries.push_back(cut);
            }
        }
        // Least covered first, then the largest (least shrunk), then the tightest group.
        QRect best;
        long long bestCovered = 0, bestArea = 0, bestBox = 0;
        for (const QRect& at : tries) {
            const QRect r = shrunk(at, minimum, placed, gap);
            long long covered = 0;
            QRect box = r;
            // Covering the main window, whose controls every command needs, weighs more.
            for (size_t i = 0; i < placed.size(); ++i) {
                covered += overlap(r, placed[i]) * (i == 0 ? 4 : 1);
                box |= placed[i];
            }
            const long long area = static_cast<long long>(r.width()) * r.height();
            const long long boxArea = static_cast<long long>(box.width()) * box.height();
            if (best.isNull() || covered < bestCovered || (covered == bestCovered && area > bestArea)
                || (covered == bestCovered && area == bestArea && boxArea < bestBox)) {
                best = r;
                bestCovered = covered;
                bestArea = area;
                bestBox = boxArea;
            }
        }
        placed.push_back(best);
    }
    // The group centred on the screen, as the main window alone is.
    QRect box;
    for (const QRect& r : placed)
        box |= r;
    const QPoint shift(std::max(0, (screen.width() - box.width()) / 2) + screen.left() - box.left(),
                       std::max(0, (screen.height() - box.height()) / 2) + screen.top() - box.top());
    for (QRect& r : placed)
        r.translate(shift);
    return placed;
}

namespace {

QSize FrameMargins(const QWidget* w)
{
    return w->frameGeometry().size() - w->size();
}

void Arrange(const std::vector<QWidget*>& shown)
{
    const QScreen* screen = shown.front()->screen() ? shown.front()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    std::vector<WindowFrame> frames;
    for (QWidget* w : shown) {
        const QSize margins = FrameMargins(w);
        const QSize minimum = w->minimumSize() == w->maximumSize() ? w->size()
                                                                   : w->minimumSizeHint().expandedTo(w->minimumSize());
        frames.push_back({w->frameGeometry().size(), minimum + margins});
    }
    const std::vector<QRect> placed = ArrangeWindows(screen->availableGeometry(), frames, 8);
    for (size_t i = 0; i < shown.size(); ++i) {
        const QSize margins = FrameMargins(shown[i]);
        if (placed[i].size() != frames[i].size)
            shown[i]->resize(placed[i].size() - margins);
        shown[i]->move(placed[i].topLeft());
    }
}

// A window manager frames the windows only after they are shown, and Qt learns the title bars'
// height from it later still: arranged without them, a title bar lay above the screen or over
// another window, and the lowest window's last rows below the screen's edge. Once the frames
// change, the windows are arranged again, once; without a window manager nothing changes.
void ArrangeAgainWhenFramed(const std::vector<QWidget*>& shown)
{
    std::vector<QPointer<QWidget>> windows(shown.begin(), shown.end());
    std::vector<QSize> margins;
    for (QWidget* w : shown)
        margins.push_back(FrameMargins(w));
    auto* timer = new QTimer(shown.front());
    timer->setInterval(50);
    int ticks = 0;
    QObject::connect(timer, &QTimer::timeout, timer, [timer, windows, margins, ticks]() mutable {
        std::vector<QWidget*> alive;
        bool framed = false;
        for (size_t i = 0; i < windows.size(); ++i) {
            if (!windows[i] || !windows[i]->isVisible())
                continue;
            alive.push_back(windows[i]);
            framed = framed || FrameMargins(windows[i]) != margins[i];
        }
        if (framed && alive.size() >= 2)
            Arrange(alive);
        if (framed || ++ticks >= 60) // framed within 3 s, or no window manager frames them
            timer->deleteLater();
    });
    timer->start();
}

// A window that grows by itself (the monitor's counters widen it) is moved back inside the
// screen rather than run past its edge with its last rows and scroll bar.
class KeepInside final : public QObject {
public:
    explicit KeepInside(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == window_ && event->type() == QEvent::Resize && !pending_) {
            pending_ = true;
            QTimer::singleShot(0, this, [this] {
                pending_ = false;
                MoveInside();
            });
        }
        return false;
    }

private:
    void MoveInside()
    {
        const QScreen* screen = window_->screen();
        if (!screen || !window_->isVisible())
            return;
        const QRect available = screen->availableGeometry();
        const QRect frame = window_->frameGeometry();
        const QRect moved = inside(frame, available);
        if (moved.topLeft() != frame.topLeft() && available.contains(moved))
            window_->move(moved.topLeft());
    }
    QWidget* window_;
    bool pending_ = false;
};

} // namespace

void ArrangeOnScreen(std::initializer_list<QWidget*> windows)
{
    std::vector<QWidget*> shown;
    for (QWidget* w : windows)
        if (w)
            shown.push_back(w);
    if (shown.size() < 2)
        return;
    Arrange(shown);
    ArrangeAgainWhenFramed(shown);
    for (QWidget* w : shown)
        new KeepInside(w);
}

void ShowAgain(QWidget* window)
{
    if (window->isMinimized())
        window->showNormal();
    else
        window->show();
    window->raise();
    window->activateWindow();
}

} // namespace kv
