/*
 * Watches and drives one X display so that paints can be timed against clicks. open() subscribes
 * to map notices and damage on the root window; next() turns them into events stamped on the same
 * steady clock as release(), so the two can be subtracted. Every other call uses the connection or
 * the xdo handle unchecked, so open() must have returned true first.
 */
#include "tests/screen_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
extern "C" {
#include <xdo.h>
}
#include <poll.h>

#include <chrono>
#include <thread>

namespace kv::test {

double NowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

struct XServer::State {
    Display* dpy = nullptr;
    Window root = 0;
    // The server assigns extension event numbers at run time, so next() adds XDamageNotify to this
    // base.
    int damageEvent = 0;
    Atom pidAtom = 0;
    xdo_t* xdo = nullptr;
};

XServer::XServer() : s_(new State) {}

XServer::~XServer()
{
    if (s_->xdo)
        xdo_free(s_->xdo);
    if (s_->dpy)
        XCloseDisplay(s_->dpy);
}

bool XServer::open()
{
    s_->dpy = XOpenDisplay(nullptr);
    int error = 0;
    if (!s_->dpy || !XDamageQueryExtension(s_->dpy, &s_->damageEvent, &error))
        return false;
    s_->root = DefaultRootWindow(s_->dpy);
    XSelectInput(s_->dpy, s_->root, SubstructureNotifyMask);
    // The root's damage covers every window on it: nothing can paint before it is watched.
    XDamageCreate(s_->dpy, s_->root, XDamageReportRawRectangles);
    s_->pidAtom = XInternAtom(s_->dpy, "_NET_WM_PID", False);
    s_->xdo = xdo_new(nullptr);
    // The round trip makes the server process the subscriptions above before open() returns, so a
    // program started afterwards cannot map or paint unseen.
    XSync(s_->dpy, False);
    return s_->xdo != nullptr;
}

XServer::Event XServer::next(double untilMs)
{
    for (;;) {
        // Xlib may already have read events into its own queue, where poll() would not see them,
        // so the queue is checked before each wait.
        while (!XPending(s_->dpy)) {
            const double left = untilMs - NowMs();
            if (left <= 0)
                return {};
            pollfd p{ConnectionNumber(s_->dpy), POLLIN, 0};
            // Rounds up: with 0.4 ms left, a plain cast would give 0 and spin until the deadline.
            poll(&p, 1, static_cast<int>(left) + 1);
        }
        XEvent ev;
        XNextEvent(s_->dpy, &ev);
        Event out;
        out.ms = NowMs();
        if (ev.type == s_->damageEvent + XDamageNotify) {
            const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&ev);
            out.kind = Event::Damage;
            out.area = {d->area.x, d->area.y, d->area.width, d->area.height};
            return out;
        }
        if (ev.type == MapNotify) {
            out.kind = Event::Mapped;
            out.window = ev.xmap.window;
            return out;
        }
    }
}

void XServer::drain(int quietMs)
{
    // Each event restarts the quiet period; with 0, only what has already arrived is taken.
    while (next(NowMs() + quietMs).kind != Event::Nothing) {
    }
}

pid_t XServer::windowPid(unsigned long window)
{
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    // Xlib hands back 32-bit items as C longs, hence the unsigned long read below. A window
    // without the property gives -1.
    if (XGetWindowProperty(s_->dpy, window, s_->pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success
        && data && count == 1)
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

Box XServer::geometry(unsigned long window)
{
    XWindowAttributes a{};
    XGetWindowAttributes(s_->dpy, window, &a);
    int x = 0, y = 0;
    Window child;
    // The attributes' own x and y are relative to the parent, which a window manager may have made
    // a frame, so the origin is translated to the root instead.
    XTranslateCoordinates(s_->dpy, window, s_->root, 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
}

bool XServer::inked(unsigned long window, const Box& r, unsigned long background)
{
    XImage* img = XGetImage(s_->dpy, window, r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!img)
        return false;
    bool ink = false;
    // Stops at the first differing pixel; the mask drops any bits above the 24 colour bits.
    for (int y = 0; y < r.height && !ink; ++y)
        for (int x = 0; x < r.width && !ink; ++x)
            ink = (XGetPixel(img, x, y) & 0xFFFFFF) != background;
    XDestroyImage(img);
    return ink;
}

void XServer::point(int x, int y)
{
    xdo_move_mouse(s_->xdo, x, y, 0);
    XSync(s_->dpy, False);
}

void XServer::press()
{
    // With CURRENTWINDOW libxdo injects through XTest, so the press lands wherever the pointer is;
    // point() must come first.
    xdo_mouse_down(s_->xdo, CURRENTWINDOW, 1);
}

double XServer::release()
{
    xdo_mouse_up(s_->xdo, CURRENTWINDOW, 1);
    return NowMs();
}

void XServer::click(int x, int y)
{
    point(x, y);
    SleepMs(50);
    press();
    SleepMs(30);
    release();
}

} // namespace kv::test
