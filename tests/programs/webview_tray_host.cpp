// A minimal freedesktop system-tray host for tests: owns _NET_SYSTEM_TRAY_S0, docks every icon
// that asks into its own strip at the top-left of the screen, and prints "docked ID" per icon.
#include <cstdio>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    Window root = DefaultRootWindow(d);
    Window strip = XCreateSimpleWindow(d, root, 0, 0, 240, 40, 0, 0, 0x202020);
    XMapWindow(d, strip);
    Atom tray = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(d, tray, strip, CurrentTime);
    if (XGetSelectionOwner(d, tray) != strip) return 1;
    XEvent m{};
    m.xclient.type = ClientMessage;
    m.xclient.window = root;
    m.xclient.message_type = XInternAtom(d, "MANAGER", False);
    m.xclient.format = 32;
    m.xclient.data.l[0] = CurrentTime;
    m.xclient.data.l[1] = static_cast<long>(tray);
    m.xclient.data.l[2] = static_cast<long>(strip);
    XSendEvent(d, root, False, StructureNotifyMask, &m);
    XFlush(d);
    int next_x = 8;
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) {
            Window icon = static_cast<Window>(e.xclient.data.l[2]);
            XReparentWindow(d, icon, strip, next_x, 8);
            XResizeWindow(d, icon, 24, 24);
            XMapWindow(d, icon);
            XFlush(d);
            std::printf("docked %lu at %d,8\n", icon, next_x);
            std::fflush(stdout);
            next_x += 32;
        }
    }
}
