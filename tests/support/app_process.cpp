/*
 * Drives and observes a running desktop program from outside, through xdotool, /proc, X11 and its
 * control socket. The window queries each open an X connection and close it again, while
 * RootGrabber holds one for its whole life. Captures pass through rgb_of into 0xRRGGBB pixels,
 * which changed_pixels compares and save_png writes out. Choosing a tray item builds on the popup
 * query, and the process lookups share one /proc reader. A failed lookup mostly gives an empty
 * value, so tests can poll; RootGrabber's constructor throws instead.
 */
#include "tests/support/app_process.hpp"

// Before Xlib, whose Status macro would clash with ours.
#include "platform/win/named_pipe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace tw_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() { return build_dir() / "app/tirvane-wallpaper"; }
fs::path program_data_dir(const TempHome& home) { return home.data_home() / "Murawell4"; }

// A /proc file of a process that ends while it is read fails the read (ESRCH): what was read
// is kept, the process was just gone.
std::string slurp(const fs::path& p) {
    // A file that cannot be opened gives "", in which children_of and process_alive find no ')'
    // and so take the process as gone.
    std::ifstream in(p);
    std::string out;
    try {
        out.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
    }
    return out;
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs the command through the shell and waits for it to end. Only its standard output is
// returned, line ends included; the exit status is dropped, and a failed popen gives "".
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

std::string tray_icon_window() {
    std::istringstream ids(run_output("xdotool search --name '^TirvaneWallpaper$' 2>/dev/null"));
    // Several windows can carry this name, so the size picks the docked icon. getline strips the
    // line end, which lets the id be appended to the next command.
    for (std::string id; std::getline(ids, id);) {
        auto geo = run_output("xdotool getwindowgeometry " + id);
        if (geo.find("Geometry: 24x24") != std::string::npos) return id;
    }
    return {};
}

// The menu opens where all of it shows (above the taskbar, whose icon is clicked): the item is
// clicked where the menu's window is.
void choose_tray_item(const std::string& icon, int index) {
    // 12,12 is the middle of the 24x24 icon; button 3 opens its menu.
    run_output("xdotool mousemove --window " + icon + " 12 12 click 3");
    // The menu is known by its height alone, 5 * 24 = 120 pixels, so these numbers must follow the
    // program's menu. With another height nothing matches, and the function returns after 10
    // seconds without a click.
    constexpr int items = 5, item_height = 24;
    const char* display = std::getenv("DISPLAY");
    WindowBox menu;
    wait_until([&] {
        for (auto& w : popup_windows(display ? display : ""))
            if (w.height == items * item_height) menu = w;
        return menu.id != 0;
    }, 10s);
    if (!menu.id) return;
    // A release within 150 ms of the opening counts as the opening click's own.
    std::this_thread::sleep_for(300ms);
    // index counts from 0. With the menu at 100,500, item 2 is clicked at x = 140 and y = 500 + 1
    // + 48 + 12 = 561, the middle of its row.
    run_output("xdotool mousemove " + std::to_string(menu.x + 40) + " " +
               std::to_string(menu.y + 1 + index * item_height + item_height / 2) + " click 1");
}

// Finds direct children only, leaving out zombies; an empty comm matches any name. The kernel cuts
// the name in stat to 15 bytes, so a longer comm never matches.
std::vector<pid_t> children_of(pid_t parent, const std::string& comm) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const auto name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ..."; the name may hold blanks, the last ')' ends it.
        auto stat = slurp(e.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        // Reading starts after the last ')': "42 (a b) c) S 7" gives state S and parent 7, though
        // the name itself holds a blank and a ')'.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid == parent && state != 'Z' && (comm.empty() || stat.substr(open + 1, close - open - 1) == comm))
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::vector<pid_t> children_named(pid_t parent, const std::string& comm) { return children_of(parent, comm); }

bool process_alive(pid_t pid) {
    // Also shields Reaper: kill() with 0 or a negative pid would signal a whole group of
    // processes.
    if (pid <= 0) return false;
    auto stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    // The state letter stands two places after the ')'. A zombie keeps its /proc entry until its
    // parent reaps it, yet counts as ended here.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

Reaper::~Reaper() {
    for (auto pid : pids)
        if (process_alive(pid)) ::kill(pid, SIGKILL);
}

// Compares every fourth pixel in both directions, with x1 and y1 left out, so the result counts
// samples: a 40x20 area gives at most 10 * 5 = 50.
int changed_pixels(const Screenshot& a, const Screenshot& b, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; y += 4)
        for (int x = x0; x < x1; x += 4) n += a.at(x, y) != b.at(x, y);
    return n;
}

// Menus and the like set override_redirect to bypass the window manager, so they stay direct
// children of the root and their x and y are already screen positions. XQueryTree lists from
// bottom to top, so the topmost popup comes last.
std::vector<WindowBox> popup_windows(const std::string& display) {
    std::vector<WindowBox> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect)
                out.push_back({children[i], a.x, a.y, a.width, a.height});
        }
        if (children) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

WindowBox window_on_root(const std::string& display, unsigned long id) {
    WindowBox out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    XWindowAttributes a{};
    Window child = 0;
    int x = 0, y = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own 0,0 to the root gives the screen position.
    if (XGetWindowAttributes(d, id, &a) && XTranslateCoordinates(d, id, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        out = {id, x, y, a.width, a.height};
    XCloseDisplay(d);
    return out;
}

bool browser_takes_pointer_at(const std::string& display, unsigned long frame, int x, int y) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    // Down from the root to the deepest window at the point: through the frame, and below its
    // own children.
    Window parent = 0, cur = DefaultRootWindow(d);
    bool through_frame = false;
    // Each round asks which child of cur holds the point and steps into it, until there is none; x
    // and y stay root coordinates throughout.
    for (int depth = 0; depth < 64; ++depth) {
        int cx, cy;
        Window child = 0;
        if (!XTranslateCoordinates(d, DefaultRootWindow(d), cur, x, y, &cx, &cy, &child) || child == 0) break;
        parent = cur;
        cur = child;
        through_frame = through_frame || parent == frame;
    }
    XCloseDisplay(d);
    // The deepest window must lie at least two levels below the frame. For root, frame, container,
    // browser the last parent is the container, giving true; if the walk ends at the container,
    // the last parent is the frame, giving false.
    return through_frame && parent != frame;
}

// Builds a script whose promise gives the element's middle in viewport coordinates, or null if it
// is missing, disabled, without width, detached or still moving. Rest means the same middle two
// animation frames apart. element is a JavaScript expression, pasted in as it stands.
std::string element_middle_at_rest_js(const std::string& element) {
    return "(async () => { const e = " + element + "; if (!e || e.disabled) return null;"
           " e.scrollIntoView({block: 'nearest'});"
           " const mid = () => { const b = e.getBoundingClientRect();"
           "   return b.width > 0 ? [b.left + b.width / 2, b.top + b.height / 2] : null; };"
           " const before = mid();"
           " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
           " const now = mid();"
           " return before && now && e.isConnected && !e.disabled && before[0] === now[0] && before[1] === now[1] ? now : null; })()";
}

RootGrabber::RootGrabber(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    // Throwing here lets the grab methods use the connection without checking it.
    if (!display_) throw std::runtime_error("cannot open display " + display);
}

RootGrabber::~RootGrabber() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

namespace {

std::uint32_t rgb_of(XImage* img, int x, int y) {
    if (img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->green_mask == 0x00FF00 &&
        img->blue_mask == 0x0000FF) {
        // Rows may be padded, so the step is bytes_per_line, not the width. The mask drops the
        // unused top byte.
        auto* row = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line);
        return row[x] & 0xFFFFFF;
    }
    unsigned long p = XGetPixel(img, x, y);
    auto channel = [p](unsigned long mask) {
        // A zero mask has no set bit, and the shift loop below would never end.
        if (!mask) return 0u;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        // Scales a channel of any width to 0..255: a 5-bit red with mask 0xF800 has shift 11 and
        // max 31, so 16 becomes 16 * 255 / 31 = 131.
        unsigned long v = (p & mask) >> shift, max = mask >> shift;
        return static_cast<unsigned>(v * 255 / max);
    };
    return channel(img->red_mask) << 16 | channel(img->green_mask) << 8 | channel(img->blue_mask);
}

}  // namespace

Screenshot RootGrabber::grab() const {
    auto* d = static_cast<Display*>(display_);
    XWindowAttributes attrs;
    // The size is asked for on each grab, so a changed screen size is followed.
    if (!XGetWindowAttributes(d, DefaultRootWindow(d), &attrs)) return {};
    return grab(0, 0, attrs.width, attrs.height);
}

Screenshot RootGrabber::grab(int x, int y, int width, int height) const {
    auto* d = static_cast<Display*>(display_);
    // The rectangle must lie within the screen, or the X server answers with BadMatch.
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, width, height, AllPlanes, ZPixmap);
    if (!img) return {};
    Screenshot s;
    s.width = width;
    s.height = height;
    s.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col) s.pixels[static_cast<std::size_t>(row) * width + col] = rgb_of(img, col, row);
    XDestroyImage(img);
    return s;
}

std::uint32_t RootGrabber::pixel(int x, int y) const {
    auto* d = static_cast<Display*>(display_);
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    // No colour can equal this value, since rgb_of fills only the low 24 bits; white is 0xFFFFFF.
    if (!img) return 0xFFFFFFFF;
    auto v = rgb_of(img, 0, 0);
    XDestroyImage(img);
    return v;
}

bool save_png(const Screenshot& shot, const fs::path& png) {
    if (!shot) return false;
    std::vector<unsigned char> rgb;
    rgb.reserve(shot.pixels.size() * 3);
    // Splits each pixel into the red, green, blue bytes the writer takes: 0x33AA66 becomes 33, AA,
    // 66. Rows are packed, hence the stride of width * 3.
    for (auto p : shot.pixels) {
        rgb.push_back(static_cast<unsigned char>(p >> 16));
        rgb.push_back(static_cast<unsigned char>(p >> 8));
        rgb.push_back(static_cast<unsigned char>(p));
    }
    stbi_write_png_compression_level = 1;  // screenshots are many and large; size matters little
    return stbi_write_png(png.c_str(), shot.width, shot.height, 3, rgb.data(), shot.width * 3) != 0;
}

// Sends one request as a line of JSON on a connection of its own and waits up to about 60 seconds
// for the reply. Gives the result, an object with "error", or null when the connection fails,
// closes early or stays silent.
boost::json::value control_call(const std::string& method, boost::json::object params) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, win::pipe_socket_path("tirvane-wallpaper4")->c_str());
    boost::json::value out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string line = boost::json::serialize(boost::json::object{{"id", 1}, {"method", method}, {"params", params}}) + "\n";
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::string buf;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in steps of half a second brings the loop back to its deadline check even
            // when nothing arrives.
            if (::poll(&p, 1, 500) <= 0) continue;
            char b[65536];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            buf.append(b, static_cast<size_t>(n));
            // One read may bring several lines or part of one; an unfinished line stays in buf
            // until the rest comes.
            for (std::size_t pos; !done && (pos = buf.find('\n')) != std::string::npos;) {
                auto v = boost::json::parse(buf.substr(0, pos));
                buf.erase(0, pos + 1);
                // Lines without an id are not replies and are passed over. With one request per
                // connection, the first line with an id is the answer.
                if (!v.as_object().contains("id")) continue;
                if (auto* r = v.as_object().if_contains("result")) out = *r;
                else out = boost::json::object{{"error", v.at("error")}};
                done = true;
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace tw_test
