#pragma once

// The bench's view of the X server: damage reports of the whole screen, the top-level
// windows that appear, pixels, and the pointer through XTest (xdotool's library). Kept apart
// from Qt, whose headers clash with Xlib's macros.

#include <sys/types.h>

#include <memory>

namespace kv::test {

double NowMs(); // steady clock

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool intersects(const Box& o) const
    {
        return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
    }
    bool contains(const Box& o) const
    {
        return o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
    }
    Box moved(int dx, int dy) const { return {x + dx, y + dy, width, height}; }
};

class XServer {
public:
    XServer();
    ~XServer();
    // DISPLAY, with the DAMAGE extension and XTest; false when either is missing.
    bool open();

    struct Event {
        enum Kind { Nothing, Mapped, Damage } kind = Nothing;
        unsigned long window = 0; // Mapped: the top-level window
        Box area;                 // Damage: in root coordinates
        double ms = 0;            // when it was read
    };
    // The next event of interest, or Nothing once `untilMs` has passed.
    Event next(double untilMs);
    // Reads events until none came for `quietMs`.
    void drain(int quietMs);

    pid_t windowPid(unsigned long window);
    Box geometry(unsigned long window); // in root coordinates
    // Whether any pixel of `r` (window coordinates) differs from `background` (0xRRGGBB).
    bool inked(unsigned long window, const Box& r, unsigned long background);

    void point(int x, int y);
    void press();
    double release(); // the time of the release
    void click(int x, int y);

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace kv::test
