// A freedesktop tray icon of one colour: asks the tray (the _NET_SYSTEM_TRAY_S0 owner) to dock a
// 24x24 window with XEMBED, then stays until killed.
//   tw_tray_icon RRGGBB
// Exits 3 when no tray runs.
#include <cstdio>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    Window tray = XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False));
    if (!tray) return 3;
    XSetWindowAttributes a{};
    a.background_pixel = argc > 1 ? std::strtoul(argv[1], nullptr, 16) : 0xFF8800;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 24, 24, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel, &a);
    XClassHint hint{const_cast<char*>("tw_tray_icon"), const_cast<char*>("TwTrayIcon")};
    XSetClassHint(dpy, w, &hint);
    Atom info = XInternAtom(dpy, "_XEMBED_INFO", False);
    long flags[2] = {0, 1};  // version 0, XEMBED_MAPPED
    XChangeProperty(dpy, w, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(flags), 2);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = tray;
    e.xclient.message_type = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    e.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy, tray, False, NoEventMask, &e);
    XFlush(dpy);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
    }
}
