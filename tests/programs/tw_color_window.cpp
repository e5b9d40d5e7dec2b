// An ordinary X window of one colour, for tests of embedding, coverage and screenshots.
//   tw_color_window CLASS TITLE RRGGBB X Y WIDTH HEIGHT [--maximized] [--desktop]
// Sets WM_CLASS (CLASS, CLASS), the title and _NET_WM_PID, maps the window and stays until killed.
// --desktop makes it a desktop program's own desktop window (EWMH type desktop), as pcmanfm's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fputs("usage: tw_color_window CLASS TITLE RRGGBB X Y WIDTH HEIGHT [--maximized] [--desktop]\n", stderr);
        return 2;
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    unsigned long color = std::strtoul(argv[3], nullptr, 16);
    XSetWindowAttributes a{};
    a.background_pixel = color;
    Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                             std::atoi(argv[7]), 0, CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
    XClassHint hint{argv[1], argv[1]};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, argv[2]);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<unsigned char*>(argv[2]), static_cast<int>(std::strlen(argv[2])));
    long pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    bool maximized = false, desktop = false;
    for (int i = 8; i < argc; ++i) {
        maximized = maximized || std::string(argv[i]) == "--maximized";
        desktop = desktop || std::string(argv[i]) == "--desktop";
    }
    if (desktop) {
        long type = static_cast<long>(XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False));
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
    }
    if (maximized) {
        long states[] = {static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
                         static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False))};
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(states), 2);
    }
    XMapWindow(dpy, w);
    XFlush(dpy);
    for (;;) {
        XEvent e;
        XNextEvent(dpy, &e);
    }
}
