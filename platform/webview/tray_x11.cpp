// Tray icons as freedesktop system-tray (XEmbed) clients, with a popup menu drawn here. An icon
// asks the tray host (the owner of _NET_SYSTEM_TRAY_Sn) to dock it; without a host it waits for
// one to announce itself, and docks again when a new host replaces a vanished one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/webview/png_image.hpp"

#include "base/log.hpp"
#include "platform/webview/internal.hpp"
#include "platform/webview/popup_place.hpp"
#include "platform/webview/x11_frames.hpp"
#include "platform/win/desktop_protocol.hpp"
#include "platform/win/window_x11.hpp"
#include "platform/win/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef None

namespace webview {

namespace {

namespace wlog = base::log;
using XWindow = ::Window;
// The X headers define None as a macro, which is undefined above to keep the name usable; this
// stands in for it and is cast to the id type each call needs.
constexpr long x_none = 0L;
constexpr int icon_size = 24;
// Row height shared by the drawing, the popup's size and the search for the row under the pointer,
// which must agree.
constexpr int item_height = 24;

// One tray icon and its popup, as two X windows: icon_ is given to the tray host, menu_ is placed
// by this class. Public calls come from the application's threads and on_event from the
// connection's event thread, with mutex_ between them. open() must succeed before other calls,
// since they use the connection it sets. The application's callbacks are posted to it rather than
// called while the locks are held.
class X11Tray : public TrayIcon, public std::enable_shared_from_this<X11Tray> {
public:
    X11Tray(std::weak_ptr<AppCore> app, TrayBuilder b) : app_(std::move(app)), b_(std::move(b)) {}
    // Unsubscribes first and without the lock: the handler takes the same mutex and uses the
    // windows and the font freed below. After an open() that failed part way, the null checks free
    // only what was made. The Xft drawing goes before the menu window it draws on.
    ~X11Tray() override {
        if (!conn_) return;
        events_.reset();
        Guard lock(*this);
        if (draw_) XftDrawDestroy(draw_);
        if (font_) XftFontClose(dpy_, font_);
        if (menu_) XDestroyWindow(dpy_, menu_);
        if (icon_) XDestroyWindow(dpy_, icon_);
        XSync(dpy_, False);
    }

    // The icon image is decoded before any window is created, so a bad PNG fails with no window
    // made.
    base::Status open() {
        conn_ = win::X11Connection::shared();
        if (!conn_) return base::fail("no X display for the tray");
        dpy_ = conn_->display();
        Guard lock(*this);
        int screen = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen);
        // Each screen has its own tray selection; for screen 0 the name is _NET_SYSTEM_TRAY_S0.
        tray_atom_ = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
        manager_ = XInternAtom(dpy_, "MANAGER", False);
        xembed_info_ = XInternAtom(dpy_, "_XEMBED_INFO", False);
        net_wm_name_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
        // An empty icon is allowed: draw_icon then paints a plain square.
        if (!b_.icon_png.empty()) {
            auto image = webview::decode_png_rgba(b_.icon_png);
            if (!image) return base::fail("the tray icon is not a PNG image");
            image_ = std::move(image->rgba);
            image_w_ = image->width, image_h_ = image->height;
        }
        XSetWindowAttributes a{};
        // The same grey that draw_icon blends the image with, so transparent parts match the
        // window.
        a.background_pixel = 0x303030;
        a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask |
                       PointerMotionMask | StructureNotifyMask;
        icon_ = XCreateWindow(dpy_, root_, 0, 0, icon_size, icon_size, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixel | CWEventMask, &a);
        // Xlib takes format 32 data as an array of C long, even where long has 64 bits; an array
        // of int would be misread.
        long info[2] = {0, 1};  // XEmbed version 0, mapped
        XChangeProperty(dpy_, icon_, xembed_info_, xembed_info_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = icon_size;
        hints->min_height = hints->base_height = icon_size;
        XSetWMNormalHints(dpy_, icon_, hints);
        XFree(hints);
        set_name(icon_, b_.tooltip);

        XSetWindowAttributes m{};
        // Keeps the window manager from placing or decorating the popup, so it appears exactly
        // where open_menu puts it.
        m.override_redirect = True;
        m.background_pixel = 0xf4f4f4;
        m.event_mask =
            ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask | KeyPressMask;
        // The 10x10 size only satisfies X, which refuses an empty window; open_menu sets the real
        // one.
        menu_ = XCreateWindow(dpy_, root_, 0, 0, 10, 10, 1, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWEventMask, &m);
        draw_ = XftDrawCreate(dpy_, menu_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen));
        // MANAGER messages reach clients that select this on the root window. It comes before
        // dock(), so a host that appears between the two steps is not missed.
        conn_->select_input(root_, StructureNotifyMask);
        dock();
        XFlush(dpy_);
        // Last, since the handler uses the windows and atoms set above and may be called from the
        // event thread at once.
        events_ = conn_->subscribe([this](XEvent& e) { on_event(e); });
        return {};
    }

    const std::string& id() const override { return b_.id; }
    // Hiding takes the icon out of the host's window and parks it off screen under the root. With
    // visible_ false, dock() also ignores hosts that appear later; showing the icon asks the
    // current host again.
    base::Status set_visible(bool visible) override {
        Guard lock(*this);
        visible_ = visible;
        long info[2] = {0, visible ? 1 : 0};
        XChangeProperty(dpy_, icon_, xembed_info_, xembed_info_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
        if (visible) {
            dock();
        } else {
            XUnmapWindow(dpy_, icon_);
            XReparentWindow(dpy_, icon_, root_, -100, -100);
            embedded_ = false;
        }
        XFlush(dpy_);
        return {};
    }
    base::Status set_tooltip(std::string tooltip) override {
        Guard lock(*this);
        b_.tooltip = std::move(tooltip);
        set_name(icon_, b_.tooltip);
        XFlush(dpy_);
        return {};
    }
    // Touches nothing of X, so the connection is not locked. The new items are read when the menu
    // is next drawn or opened.
    base::Status set_menu(std::vector<MenuItem> menu) override {
        std::lock_guard lock(mutex_);
        b_.menu = std::move(menu);
        return {};
    }
    std::vector<MenuItem> menu() const override {
        std::lock_guard lock(mutex_);
        return b_.menu;
    }
    // Atomic, so it can be read without waiting for the lock.
    bool embedded() const override { return embedded_; }
    std::uint64_t native_handle() const override { return icon_; }

private:
    // What an X operation holds: the tray's state, then the connection.
    struct Guard {
        // Members are built in the order they are declared, so mutex_ is taken first and released
        // last; swapping the two declarations would reverse the lock order. mutex_ is not
        // recursive: the private helpers expect a Guard to be held and must not take another.
        explicit Guard(X11Tray& t) : state(t.mutex_), x(*t.conn_) {}
        std::lock_guard<std::mutex> state;
        win::X11Connection::Lock x;
    };

    // Sets the old WM_NAME and the UTF-8 _NET_WM_NAME, since a tray host may read either as the
    // tooltip.
    void set_name(XWindow w, const std::string& text) {
        XStoreName(dpy_, w, text.c_str());
        XChangeProperty(dpy_, w, net_wm_name_, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }

    // Asks the current tray host, if any, to take the icon.
    void dock() {
        if (!visible_) return;
        XWindow owner = XGetSelectionOwner(dpy_, tray_atom_);
        if (owner == static_cast<XWindow>(x_none)) return;  // waits for a MANAGER announcement
        // Asks for the host's structure events, so that its DestroyNotify arrives and handle() can
        // forget it.
        conn_->select_input(owner, StructureNotifyMask);
        constexpr long request_dock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
        // The third value names the window to embed. This is only a request: embedded_ stays as it
        // is until a ReparentNotify shows that the host took the icon.
        win::send_client_message(dpy_, owner, owner, opcode_, {CurrentTime, request_dock, static_cast<long>(icon_)});
        host_ = owner;
    }

    // Paints at the window's present size, as the host may have made it larger or smaller than
    // icon_size.
    void draw_icon() {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, icon_, &a);
        // At least 1, so the scaling below never divides by zero.
        int w = std::max(1, a.width), h = std::max(1, a.height);
        GC gc = XCreateGC(dpy_, icon_, 0, nullptr);
        if (image_.empty()) {
            XSetForeground(dpy_, gc, 0x4a90d9);
            // The pixels are packed with 8 bits per colour, which needs a depth of 24 or more; on
            // a shallower window only the background shows.
            XFillRectangle(dpy_, icon_, gc, 2, 2, static_cast<unsigned>(w - 4), static_cast<unsigned>(h - 4));
        } else if (a.depth >= 24) {
            // Must come from malloc, because XDestroyImage below frees the pixels along with the
            // image.
            auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
            XImage* img = XCreateImage(dpy_, a.visual, static_cast<unsigned>(a.depth), ZPixmap, 0, data,
                                       static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Takes the nearest source pixel without smoothing: for a 48 pixel high image
                    // in a 24 pixel window, row 5 reads source row 5 * 48 / 24 = 10.
                    const unsigned char* p = &image_[(static_cast<std::size_t>(y * image_h_ / h) * image_w_ + x * image_w_ / w) * 4];
                    // Blends by alpha over the grey background, since the window itself has no
                    // transparency here. A value of 200 with alpha 128 gives (200 * 128 + 48 *
                    // 127) / 255 = 124; alpha 0 gives the background's 48.
                    auto mix = [&](int c, int bg) { return (c * p[3] + bg * (255 - p[3])) / 255; };
                    XPutPixel(img, x, y, (mix(p[0], 0x30) << 16) | (mix(p[1], 0x30) << 8) | mix(p[2], 0x30));
                }
            XPutImage(dpy_, icon_, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
            XDestroyImage(img);
        }
        XFreeGC(dpy_, gc);
    }

    // A font that has every character of the menu's labels (a CJK font for Chinese and
    // Japanese), matched again when the labels change.
    void match_font() {
        std::string all;
        for (auto& item : b_.menu) all += item.label;
        // The optional tells "never matched" from "matched for empty labels", so the first call
        // always looks for a font. A failed match is remembered too and is not tried again at
        // every redraw.
        if (font_text_ && all == *font_text_) return;
        if (font_) XftFontClose(dpy_, font_);
        font_ = nullptr;
        font_text_ = all;
        FcPattern* want = FcPatternCreate();
        FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddDouble(want, FC_PIXEL_SIZE, 14);
        FcCharSet* chars = FcCharSetCreate();
        const auto* p = reinterpret_cast<const FcChar8*>(all.data());
        for (int left = static_cast<int>(all.size()); left > 0;) {
            FcChar32 c = 0;
            const int n = FcUtf8ToUcs4(p, &c, left);
            if (n <= 0) break;  // not UTF-8: the rest is drawn with whatever the font has
            FcCharSetAddChar(chars, c);
            p += n;
            left -= n;
        }
        FcPatternAddCharSet(want, FC_CHARSET, chars);
        // The pattern holds its own reference to the set, so this one can be dropped now.
        FcCharSetDestroy(chars);
        FcResult result;
        if (FcPattern* found = XftFontMatch(dpy_, DefaultScreen(dpy_), want, &result)) {
            font_ = XftFontOpenPattern(dpy_, found);
            // An opened font owns the pattern and frees it on close; it is destroyed here only
            // when opening failed.
            if (!font_) FcPatternDestroy(found);
        }
        FcPatternDestroy(want);
        if (!font_) wlog::warn(kLogTarget, "no font for the tray menu: its texts are drawn with the server's font");
    }

    // Gives the pen's advance, which counts trailing blanks. Without a font it guesses 8 pixels a
    // byte: "Quit" counts as 32, and a character of three UTF-8 bytes as 24.
    int text_width(const std::string& text) {
        if (!font_) return static_cast<int>(text.size()) * 8;
        XGlyphInfo ext{};
        XftTextExtentsUtf8(dpy_, font_, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()), &ext);
        return ext.xOff;
    }

    // Matches the font before measuring, so the callers rely on this to refresh font_ as well. The
    // 32 is a margin of 16 on each side: a text of 100 pixels gives 132, one of 60 stays at the
    // minimum of 120.
    int menu_width() {
        match_font();
        int w = 120;
        for (auto& item : b_.menu) w = std::max(w, text_width(item.label) + 32);
        return w;
    }

    // Repaints every row, background included, which also wipes the highlight of the row the
    // pointer has left.
    void draw_menu() {
        GC gc = XCreateGC(dpy_, menu_, 0, nullptr);
        int w = menu_width();
        // Centres the text in its row: with ascent 14 and descent 4 the baseline is (24 + 14 - 4)
        // / 2 = 17. It must follow menu_width(), which may have replaced the font.
        const int baseline = font_ ? (item_height + font_->ascent - font_->descent) / 2 : 17;
        for (std::size_t i = 0; i < b_.menu.size(); ++i) {
            auto& item = b_.menu[i];
            int y = static_cast<int>(i) * item_height;
            // A disabled row is not highlighted under the pointer, and its text stays grey.
            XSetForeground(dpy_, gc, static_cast<int>(i) == hover_ && item.enabled ? 0x3874d8 : 0xf4f4f4);
            XFillRectangle(dpy_, menu_, gc, 0, y, static_cast<unsigned>(w), item_height);
            const unsigned long ink = !item.enabled ? 0x9a9a9a : static_cast<int>(i) == hover_ ? 0xffffff : 0x202020;
            if (font_ && draw_) {
                // XRender colours have 16 bits a channel; multiplying by 0x101 repeats the byte,
                // so 0xff becomes 0xffff and 0x20 becomes 0x2020.
                XRenderColor rc{static_cast<unsigned short>(((ink >> 16) & 0xff) * 0x101),
                                static_cast<unsigned short>(((ink >> 8) & 0xff) * 0x101),
                                static_cast<unsigned short>((ink & 0xff) * 0x101), 0xffff};
                XftColor color;
                const int screen = DefaultScreen(dpy_);
                if (XftColorAllocValue(dpy_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen), &rc, &color)) {
                    XftDrawStringUtf8(draw_, &color, font_, 16, y + baseline,
                                      reinterpret_cast<const FcChar8*>(item.label.data()), static_cast<int>(item.label.size()));
                    XftColorFree(dpy_, DefaultVisual(dpy_, screen), DefaultColormap(dpy_, screen), &color);
                }
            } else {
                XSetForeground(dpy_, gc, ink);
                XDrawString(dpy_, menu_, gc, 16, y + baseline, item.label.c_str(), static_cast<int>(item.label.size()));
            }
        }
        XFreeGC(dpy_, gc);
    }

    // Takes root window coordinates, as the click reports them. An empty menu opens nothing and
    // grabs nothing.
    void open_menu(int x, int y) {
        if (b_.menu.empty()) return;
        int w = menu_width(), h = static_cast<int>(b_.menu.size()) * item_height;
        // The border (1 px each side) is part of what must show.
        const PopupRect placed = place_popup(x, y, w + 2, h + 2, work_area(x, y));
        // Nothing is highlighted until the pointer moves over a row, whatever the last menu left
        // behind.
        hover_ = -1;
        XMoveResizeWindow(dpy_, menu_, placed.x, placed.y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XMapRaised(dpy_, menu_);
        // Comes after the map, since X refuses a grab on a window that is not viewable. The grab
        // also brings clicks on other programs' windows to the menu, where they hit no row and
        // close it.
        XGrabPointer(dpy_, menu_, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                     GrabModeAsync, static_cast<XWindow>(x_none), static_cast<Cursor>(x_none), CurrentTime);
        // The window manager gives the popup no focus, so Escape arrives only through this grab.
        XGrabKeyboard(dpy_, menu_, True, GrabModeAsync, GrabModeAsync, CurrentTime);
        menu_open_ = true;
        menu_opened_at_ = std::chrono::steady_clock::now();
    }

    // What panels and taskbars leave of the monitor under (x, y): the window layer's monitors
    // with their work areas (the window manager's work area and the panels' struts, per
    // monitor), else the whole screen.
    PopupRect work_area(int x, int y) {
        PopupRect screen{0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
        // Turns edges into a size: left 1920 and right 3840 become x 1920 and width 1920.
        const auto rect = [](const win::RECT& r) {
            return PopupRect{static_cast<int>(r.left), static_cast<int>(r.top), static_cast<int>(r.right - r.left),
                             static_cast<int>(r.bottom - r.top)};
        };
        std::vector<MonitorArea> monitors;
        for (auto& m : win::x11_monitors(*conn_)) monitors.push_back({rect(m.monitor), rect(m.work)});
        return work_area_at(x, y, monitors, screen);
    }

    // Gives the pointer and keyboard back to other programs. Clearing menu_open_ makes handle()
    // drop popup events that are still queued.
    void close_menu() {
        XUngrabKeyboard(dpy_, CurrentTime);
        XUngrabPointer(dpy_, CurrentTime);
        XUnmapWindow(dpy_, menu_);
        menu_open_ = false;
    }

    // Once the application is gone, the job is dropped silently.
    void post(std::function<void()> f) {
        if (auto app = app_.lock()) app->post(std::move(f));
    }

    void icon_event(TrayIconEvent e) {
        if (!b_.on_icon_event) return;
        // The job holds copies of the callback and the event, so it does not need this tray to
        // exist when it runs.
        post([cb = b_.on_icon_event, e] { cb(e); });
    }

    // On the connection's event thread.
    void on_event(XEvent& e) {
        // Held for the whole event, so handle() and its helpers need no locks of their own. The
        // flush matters because Xlib buffers requests, and a redraw could otherwise wait for later
        // traffic.
        Guard lock(*this);
        handle(e);
        XFlush(dpy_);
    }

    // Everything but buttons 2 and 3 counts as left; handle() drops the numbers above 3 before it
    // calls this.
    static TrayIconEvent::Button button_of(unsigned b) {
        return b == Button3 ? TrayIconEvent::Button::Right
                            : b == Button2 ? TrayIconEvent::Button::Middle : TrayIconEvent::Button::Left;
    }

    // Sorts an event by its window: the root for new hosts, the host for its end, then the icon,
    // then the popup. Events for other windows fall through untouched.
    void handle(XEvent& e) {
        // MANAGER announces other selections too, so the second value must name this screen's
        // tray.
        if (e.type == ClientMessage && e.xclient.window == root_ && e.xclient.message_type == manager_ &&
            static_cast<Atom>(e.xclient.data.l[1]) == tray_atom_) {
            dock();  // a tray host appeared
            return;
        }
        // Without a host the icon waits; the next MANAGER message docks it again.
        if (e.type == DestroyNotify && e.xdestroywindow.window == host_) {
            host_ = 0;
            embedded_ = false;
            return;
        }
        if (e.xany.window == icon_) {
            switch (e.type) {
            case ReparentNotify:
                // The real parent decides: any window but the root means that a host has taken the
                // icon, which is then mapped. The move back to the root in set_visible ends up
                // here as false.
                embedded_ = e.xreparent.parent != root_;
                if (embedded_) XMapWindow(dpy_, icon_);
                break;
            case Expose:
                // Exposes come in runs that count down to 0, so one redraw covers the whole run.
                if (e.xexpose.count == 0) draw_icon();
                break;
            case ButtonPress:
            case ButtonRelease: {
                // Higher button numbers are the scroll wheel and extra buttons, which are not
                // clicks here.
                if (e.xbutton.button > Button3) break;
                TrayIconEvent ev{TrayIconEvent::Kind::Click, button_of(e.xbutton.button),
                                 e.type == ButtonPress ? TrayIconEvent::State::Down : TrayIconEvent::State::Up,
                                 {static_cast<double>(e.xbutton.x_root), static_cast<double>(e.xbutton.y_root)}};
                icon_event(ev);
                if (e.type == ButtonRelease) {
                    auto now = std::chrono::steady_clock::now();
                    // Two left releases less than 400 ms apart make a double click, sent in
                    // addition to the second plain click. Clearing last_click_ starts afresh, so a
                    // quick third click does not make another double with the second.
                    if (ev.button == TrayIconEvent::Button::Left && now - last_click_ < std::chrono::milliseconds(400)) {
                        ev.kind = TrayIconEvent::Kind::DoubleClick;
                        icon_event(ev);
                        last_click_ = {};
                    } else if (ev.button == TrayIconEvent::Button::Left) {
                        last_click_ = now;
                    }
                    // The right button always asks for the menu, the left only when the builder
                    // says so.
                    bool wants_menu = ev.button == TrayIconEvent::Button::Right ||
                                      (ev.button == TrayIconEvent::Button::Left && b_.menu_on_left_click);
                    if (wants_menu) open_menu(e.xbutton.x_root, e.xbutton.y_root);
                }
                break;
            }
            case EnterNotify:
            case LeaveNotify:
            case MotionNotify: {
                auto kind = e.type == EnterNotify   ? TrayIconEvent::Kind::Enter
                            : e.type == LeaveNotify ? TrayIconEvent::Kind::Leave
                                                    : TrayIconEvent::Kind::Move;
                // A motion event is read through xcrossing too: both structures have the same
                // layout up to the root coordinates. Left and Up only fill the fields, as no
                // button is involved.
                icon_event({kind, TrayIconEvent::Button::Left, TrayIconEvent::State::Up,
                            {static_cast<double>(e.xcrossing.x_root), static_cast<double>(e.xcrossing.y_root)}});
                break;
            }
            default:
                break;
            }
            return;
        }
        if (e.xany.window != menu_ || !menu_open_) return;
        // Finds the row under a point, or -1. For y = 50 it is 50 / 24 = 2, which exists only with
        // three items or more. Negative values are refused first, because -5 / 24 rounds to 0 and
        // would pick the first row.
        auto item_at = [&](int x, int y) {
            if (x < 0 || y < 0 || x >= menu_width()) return -1;
            int i = y / item_height;
            return i < static_cast<int>(b_.menu.size()) ? i : -1;
        };
        switch (e.type) {
        case Expose:
            if (e.xexpose.count == 0) draw_menu();
            break;
        case KeyPress:
            // The grab sends all keys here, so the others have no effect anywhere while the menu
            // is open.
            if (XLookupKeysym(&e.xkey, 0) == XK_Escape) close_menu();
            break;
        case MotionNotify: {
            int h = item_at(e.xmotion.x, e.xmotion.y);
            // Redraws only when the pointer changes rows, not at every movement.
            if (h != hover_) {
                hover_ = h;
                draw_menu();
            }
            break;
        }
        case ButtonRelease: {
            // The release of the click that opened the menu is not a choice.
            if (std::chrono::steady_clock::now() - menu_opened_at_ < std::chrono::milliseconds(150)) break;
            int i = item_at(e.xbutton.x, e.xbutton.y);
            // Any release past the check above closes the menu, also one outside the rows or on a
            // disabled item; only an enabled item sends an event.
            close_menu();
            if (i >= 0 && b_.menu[static_cast<std::size_t>(i)].enabled && b_.on_menu_event) {
                // The job keeps the application alive because it needs its handle when it runs.
                // The id is copied, since set_menu may replace the items before then.
                auto app = app_.lock();
                if (app)
                    app->post([cb = b_.on_menu_event, app, id = b_.menu[static_cast<std::size_t>(i)].id] {
                        cb(app->handle(), TrayMenuEvent{id});
                    });
            }
            break;
        }
        default:
            break;
        }
    }

    // Weak because the application's core holds the trays in its own list; a strong pointer back
    // would keep both alive for good.
    std::weak_ptr<AppCore> app_;
    TrayBuilder b_;
    std::shared_ptr<win::X11Connection> conn_;
    Display* dpy_ = nullptr;
    mutable std::mutex mutex_;  // guards the builder's menu and tooltip; taken before the connection's lock
    win::X11Connection::Subscription events_;
    // host_ is the tray host last asked to dock, or 0 when there is none; it is set before the
    // host has accepted.
    XWindow root_ = 0, icon_ = 0, menu_ = 0, host_ = 0;
    Atom tray_atom_ = 0, opcode_ = 0, manager_ = 0, xembed_info_ = 0, net_wm_name_ = 0, utf8_ = 0;
    XftFont* font_ = nullptr;
    XftDraw* draw_ = nullptr;
    std::optional<std::string> font_text_;  // the labels font_ was matched for
    std::vector<unsigned char> image_;
    int image_w_ = 0, image_h_ = 0;
    std::atomic<bool> embedded_{false};
    bool visible_ = true;
    bool menu_open_ = false;
    int hover_ = -1;
    // last_click_ is the left release that a next one may pair with; the clock's zero point means
    // there is none.
    std::chrono::steady_clock::time_point menu_opened_at_, last_click_;
};

}  // namespace

// The tray enters the list only after open() succeeds; on failure the only pointer to it is
// dropped here and its destructor cleans up. A builder without an icon uses the application's.
Result<std::shared_ptr<TrayIcon>> AppHandle::build_tray(TrayBuilder builder) const {
    if (builder.id.empty()) return base::fail("a tray icon needs an id");
    if (builder.icon_png.empty()) builder.icon_png = core_->context.icon_png;
    if (tray_by_id(builder.id)) return base::failf("a tray icon with the id {} already exists", builder.id);
    auto tray = std::make_shared<X11Tray>(core_, std::move(builder));
    if (auto st = tray->open(); !st) return std::unexpected(st.error());
    // Locked this late because tray_by_id above takes the same mutex itself, and so that the X
    // calls in open() do not hold up other lookups.
    std::lock_guard lock(core_->tray_mutex);
    core_->trays.push_back(tray);
    return std::shared_ptr<TrayIcon>(tray);
}

// Gives shared ownership, so the tray stays usable even if it is removed from the list meanwhile;
// null when no tray has the id.
std::shared_ptr<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    std::lock_guard lock(core_->tray_mutex);
    for (auto& t : core_->trays)
        if (t->id() == id) return t;
    return nullptr;
}

// Only takes the tray off the list. Its icon goes when the last pointer is dropped, so a caller
// that keeps the result keeps the icon on screen.
std::shared_ptr<TrayIcon> AppHandle::remove_tray_by_id(std::string_view id) const {
    std::lock_guard lock(core_->tray_mutex);
    auto it = std::find_if(core_->trays.begin(), core_->trays.end(), [&](auto& t) { return t->id() == id; });
    if (it == core_->trays.end()) return nullptr;
    // Copied before the erase, so the tray's destructor, which talks to the X server, does not run
    // under tray_mutex.
    auto t = *it;
    core_->trays.erase(it);
    return t;
}

}  // namespace webview
