/*
 * Models a Win32-like window system in memory: a tree of windows with z-order, monitors, the
 * desktop wallpaper and the light-theme setting. The data sits in one State object behind a mutex;
 * public methods lock it, look up a handle and then read or change the record. Test-style setters
 * seed that data and arrange failures, while the Win32-shaped calls act on it and log messages and
 * wallpaper calls for later inspection. Wallpaper objects handed out share the same State, so
 * changes made through them show up in the window system's getters. Building the shell and then
 * sending its window 0x052C rearranges the tree according to the chosen layout.
 */
#include "platform/win/window_memory.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

namespace win {

// The helpers in here do not lock; the caller must already hold m, which is not recursive. Handles
// are checked by the public methods, so several helpers dereference find() without a null test.
struct MemoryWindowSystem::State {
    mutable std::mutex m;
    std::uint64_t next_handle = 0x10010;
    // The desktop has no entry in windows, so code that accepts it has to compare against this
    // handle before calling find().
    HWND desktop = hwnd_from(0x10000);
    struct Node {
        MemoryWindow w;      // rect relative to the parent's client origin
        std::vector<HWND> children;  // top first
    };
    // Ordered by handle, which says nothing about z-order; that lives in top and in each node's
    // children. A std::map keeps nodes in place, so a Node pointer survives the insertion of other
    // windows.
    std::map<HWND, Node> windows;
    std::vector<HWND> top;  // top first
    std::vector<MonitorDesc> monitors;
    ShellLayout layout = ShellLayout::None;
    HWND progman = nullptr;
    HWND defview = nullptr;
    // Makes the 0x052C answer a one-time event; build_shell does not reset it.
    bool shell_answered = false;
    // Zero means set_parent works, a positive number is how many more calls fail, and a negative
    // number makes it fail until changed, because only positive values are counted down.
    int set_parent_failures = 0;
    int set_parent_calls = 0;
    std::vector<MemorySentMessage> sent;

    std::vector<MemoryWallpaperMonitor> wp_monitors;
    DESKTOP_WALLPAPER_POSITION wp_position = DWPOS_FILL;
    // Maps an operation key such as "set" or "at 1" to the result it must return; wp_fail treats a
    // missing key as success.
    std::map<std::string, HRESULT> wp_failures;
    std::vector<std::string> wp_calls;

    enum class Theme { Missing, Dword, WrongType } theme = Theme::Missing;
    DWORD theme_value = 0;

    Node* find(HWND h) {
        auto it = windows.find(h);
        return it == windows.end() ? nullptr : &it->second;
    }
    // Returns the z-order list that holds h, found through its stored parent. It must therefore be
    // called before that parent is changed or the node is erased; an unknown handle yields the
    // top-level list.
    std::vector<HWND>& siblings(HWND h) {
        Node* n = find(h);
        if (n && n->w.parent) return find(n->w.parent)->children;
        return top;
    }
    // Adds up the relative left and top values along the parent chain until it reaches null or the
    // desktop. A child at left 10 inside a top-level window at left -1920 gets -1920 + 10 = -1910.
    // Windows have no modelled border, so the client origin equals the window's top left corner.
    POINT origin(HWND h) {
        if (!h || h == desktop) return {0, 0};
        Node* n = find(h);
        if (!n) return {0, 0};
        POINT p = origin(n->w.parent);
        return {p.x + n->w.rect.left, p.y + n->w.rect.top};
    }
    // Shifts the stored rect by the parent's origin, not the window's own, since the rect already
    // contains the window's offset. The handle must exist.
    RECT screen_rect(HWND h) {
        Node* n = find(h);
        POINT p = origin(n->w.parent);
        RECT r = n->w.rect;
        return {r.left + p.x, r.top + p.y, r.right + p.x, r.bottom + p.y};
    }
    // Expects any parent other than the desktop to exist already. Handles start at 0x10010 and
    // rise by 0x10, so the next is 0x10020 and a destroyed window's handle is not given out again.
    HWND add(MemoryWindow w, bool at_bottom) {
        HWND h = hwnd_from(next_handle);
        next_handle += 0x10;
        // A zero pid or tid means the window belongs to the calling process or thread; set both to
        // model a window of another process.
        if (w.pid == 0) w.pid = static_cast<DWORD>(getpid());
        if (w.tid == 0) w.tid = static_cast<DWORD>(gettid());
        // Top-level windows store a null parent, so a desktop parent is turned into null here.
        // siblings() and is_visible() depend on that form.
        HWND parent = w.parent == desktop ? nullptr : w.parent;
        w.parent = parent;
        windows[h] = Node{w, {}};
        auto& list = parent ? find(parent)->children : top;
        if (at_bottom) list.push_back(h);
        else list.insert(list.begin(), h);
        return h;
    }
    // Destroys the subtree from the leaves up, then unlinks the window from its siblings before
    // erasing the node, because siblings() needs the node to find the right list.
    void remove(HWND h) {
        Node* n = find(h);
        if (!n) return;
        // Iterates over a copy, as each nested remove() erases its handle from n->children.
        for (HWND c : std::vector<HWND>(n->children)) remove(c);
        auto& list = siblings(h);
        list.erase(std::remove(list.begin(), list.end(), h), list.end());
        windows.erase(h);
    }
    // Bounding box of the monitors, with 3840 by 1080 at the origin when there are none. Monitors
    // {0, 0, 1920, 1080} and {-1920, 0, 0, 1080} give {-1920, 0, 1920, 1080}.
    RECT virtual_screen() const {
        if (monitors.empty()) return {0, 0, 3840, 1080};
        RECT r = monitors[0].monitor;
        for (auto& m : monitors) {
            r.left = std::min(r.left, m.monitor.left);
            r.top = std::min(r.top, m.monitor.top);
            r.right = std::max(r.right, m.monitor.right);
            r.bottom = std::max(r.bottom, m.monitor.bottom);
        }
        return r;
    }
    // Lists run from top to bottom, so inserting before below puts h directly above it. The search
    // comes after the erase because erasing shifts positions; if below is not a sibling, h lands
    // at the bottom.
    void place_above(HWND h, HWND below) {
        auto& list = siblings(h);
        list.erase(std::remove(list.begin(), list.end(), h), list.end());
        auto it = std::find(list.begin(), list.end(), below);
        list.insert(it, h);
    }
    // Moves child to the top of its new parent's list; a null parent makes it top-level. The old
    // list must be fetched before w.parent changes. The rect keeps its numbers, so the window
    // shifts on screen when the two parents have different origins.
    void reparent(HWND child, HWND parent) {
        auto& old = siblings(child);
        old.erase(std::remove(old.begin(), old.end(), child), old.end());
        find(child)->w.parent = parent;
        auto& list = parent ? find(parent)->children : top;
        list.insert(list.begin(), child);
    }
    // What the shell does on 0x052C.
    void answer_progman() {
        if (shell_answered) return;
        shell_answered = true;
        RECT vs = virtual_screen();
        MemoryWindow ww{.class_name = "WorkerW", .rect = vs, .style = WS_POPUP | WS_VISIBLE};
        // Starting from [progman], the first window gives [icons_host, progman] and the second,
        // placed directly above progman, gives [icons_host, behind, progman]. The icon view moves
        // into icons_host, which leaves behind as a separate window between the icons and progman.
        if (layout == ShellLayout::Sibling) {
            HWND icons_host = add(ww, false);
            place_above(icons_host, progman);
            reparent(defview, icons_host);
            // The icon view's rect is relative to its parent, so it is written as a zero-based
            // rect that fills the new host.
            find(defview)->w.rect = {0, 0, vs.right - vs.left, vs.bottom - vs.top};
            HWND behind = add(ww, false);
            place_above(behind, progman);
        } else if (layout == ShellLayout::Child) {
            MemoryWindow c = ww;
            c.parent = progman;
            c.rect = {0, 0, vs.right - vs.left, vs.bottom - vs.top};
            c.style = WS_CHILD | WS_VISIBLE;
            // Added at the bottom of progman's children so that it sits beneath the icon view
            // already there.
            add(c, true);
        }
    }
    HRESULT wp_fail(const std::string& op) const {
        auto it = wp_failures.find(op);
        return it == wp_failures.end() ? S_OK : it->second;
    }
};

namespace {

// Holds a shared_ptr to State, so it keeps working after the MemoryWindowSystem that created it is
// gone. Its methods log the call before checking for an arranged failure, so failed calls appear
// in wp_calls too.
class MemoryDesktopWallpaper final : public RefCounted<IDesktopWallpaper> {
public:
    explicit MemoryDesktopWallpaper(std::shared_ptr<MemoryWindowSystem::State> s) : s_(std::move(s)) {}

    HRESULT GetMonitorDevicePathCount(UINT* count) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back("GetMonitorDevicePathCount");
        if (HRESULT hr = s_->wp_fail("count"); FAILED(hr)) return hr;
        *count = static_cast<UINT>(s_->wp_monitors.size());
        return S_OK;
    }
    HRESULT GetMonitorDevicePathAt(UINT index, char** id) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back(fmt::format("GetMonitorDevicePathAt {}", index));
        // The key for a single index is tried before the general "at" key, so "at 1" can fail the
        // second monitor alone while the others still succeed.
        if (HRESULT hr = s_->wp_fail(fmt::format("at {}", index)); FAILED(hr)) return hr;
        if (HRESULT hr = s_->wp_fail("at"); FAILED(hr)) return hr;
        if (index >= s_->wp_monitors.size()) return E_INVALIDARG;
        *id = co_task_strdup(s_->wp_monitors[index].id);
        return S_OK;
    }
    HRESULT GetMonitorRECT(const char* id, RECT* rect) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back(fmt::format("GetMonitorRECT {}", id));
        if (HRESULT hr = s_->wp_fail("rect"); FAILED(hr)) return hr;
        auto* m = find(id);
        // An unknown id and a monitor marked rect_fails give the same error, whereas GetWallpaper
        // and SetWallpaper answer an unknown id with E_INVALIDARG.
        if (!m || m->rect_fails) return static_cast<HRESULT>(0x80070490);  // element not found
        *rect = m->rect;
        return S_OK;
    }
    HRESULT GetWallpaper(const char* id, char** path) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back(fmt::format("GetWallpaper {}", id));
        if (HRESULT hr = s_->wp_fail("get"); FAILED(hr)) return hr;
        auto* m = find(id);
        if (!m) return E_INVALIDARG;
        *path = co_task_strdup(m->path);
        return S_OK;
    }
    HRESULT SetWallpaper(const char* id, const char* path) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back(fmt::format("SetWallpaper {} {}", id, path));
        if (HRESULT hr = s_->wp_fail("set"); FAILED(hr)) return hr;
        auto* m = find(id);
        if (!m) return E_INVALIDARG;
        m->path = path;
        return S_OK;
    }
    HRESULT GetPosition(DESKTOP_WALLPAPER_POSITION* p) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back("GetPosition");
        if (HRESULT hr = s_->wp_fail("getpos"); FAILED(hr)) return hr;
        *p = s_->wp_position;
        return S_OK;
    }
    HRESULT SetPosition(DESKTOP_WALLPAPER_POSITION p) override {
        std::lock_guard lock(s_->m);
        s_->wp_calls.push_back(fmt::format("SetPosition {}", static_cast<int>(p)));
        if (HRESULT hr = s_->wp_fail("setpos"); FAILED(hr)) return hr;
        s_->wp_position = p;
        return S_OK;
    }

private:
    // The pointer leads into a vector that add_wallpaper_monitor can reallocate, so use it only
    // while the lock is held.
    MemoryWallpaperMonitor* find(const char* id) {
        for (auto& m : s_->wp_monitors)
            if (m.id == id) return &m;
        return nullptr;
    }
    std::shared_ptr<MemoryWindowSystem::State> s_;
};

// Returns false so that bool methods can return its result directly; the others use the comma
// operator to set the last error and then return their own empty value.
bool bad_window() {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace

MemoryWindowSystem::MemoryWindowSystem() : state_(std::make_shared<State>()) {}
MemoryWindowSystem::~MemoryWindowSystem() = default;

void MemoryWindowSystem::add_monitor(MonitorDesc monitor) {
    std::lock_guard lock(state_->m);
    state_->monitors.push_back(std::move(monitor));
}

// Windows already created keep their rects; only later virtual_screen() calls fall back to the
// default size.
void MemoryWindowSystem::clear_monitors() {
    std::lock_guard lock(state_->m);
    state_->monitors.clear();
}

HWND MemoryWindowSystem::add_window(const MemoryWindow& w, bool at_bottom) {
    std::lock_guard lock(state_->m);
    return state_->add(w, at_bottom);
}

// Add the monitors first, because window sizes are taken from the virtual screen at this moment.
// Sibling and Child start out with the same tree and differ only once 0x052C arrives.
HWND MemoryWindowSystem::build_shell(ShellLayout layout) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    s.layout = layout;
    RECT vs = s.virtual_screen();
    RECT local{0, 0, vs.right - vs.left, vs.bottom - vs.top};
    switch (layout) {
        case ShellLayout::Sibling:
        case ShellLayout::Child: {
            s.progman = s.add({.class_name = "Progman", .title = "Program Manager", .rect = vs,
                               .style = WS_POPUP | WS_VISIBLE},
                              true);
            s.defview = s.add({.class_name = "SHELLDLL_DefView", .rect = local, .parent = s.progman,
                               .style = WS_CHILD | WS_VISIBLE},
                              false);
            return s.progman;
        }
        // Creates a WorkerW with no Progman, so callers get null and there is no window here that
        // would answer 0x052C.
        case ShellLayout::BareWorkerW:
            s.add({.class_name = "WorkerW", .rect = vs, .style = WS_POPUP | WS_VISIBLE}, true);
            return nullptr;
        case ShellLayout::None: return nullptr;
    }
    return nullptr;
}

HWND MemoryWindowSystem::progman() const {
    std::lock_guard lock(state_->m);
    return state_->progman;
}

HWND MemoryWindowSystem::icon_layer() const {
    std::lock_guard lock(state_->m);
    return state_->defview;
}

// A count of 2 makes the next two otherwise valid set_parent calls fail and the third succeed; a
// negative count fails them until this is called again.
void MemoryWindowSystem::fail_set_parent(int times) {
    std::lock_guard lock(state_->m);
    state_->set_parent_failures = times;
}

int MemoryWindowSystem::set_parent_calls() const {
    std::lock_guard lock(state_->m);
    return state_->set_parent_calls;
}

std::vector<MemorySentMessage> MemoryWindowSystem::sent_messages() const {
    std::lock_guard lock(state_->m);
    return state_->sent;
}

// Returns a copy whose rect is still relative to the parent; use window_rect for screen
// coordinates. An unknown handle gives a default MemoryWindow without setting the last error.
MemoryWindow MemoryWindowSystem::window(HWND hwnd) const {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    return n ? n->w : MemoryWindow{};
}

// The callback runs with the lock held, so it must not call back into this object. Changing
// w.parent here would not move the handle between child lists; set_parent does both.
void MemoryWindowSystem::update_window(HWND hwnd, const std::function<void(MemoryWindow&)>& change) {
    std::lock_guard lock(state_->m);
    if (auto* n = state_->find(hwnd)) change(n->w);
}

void MemoryWindowSystem::add_wallpaper_monitor(MemoryWallpaperMonitor m) {
    std::lock_guard lock(state_->m);
    state_->wp_monitors.push_back(std::move(m));
}

void MemoryWindowSystem::set_wallpaper_position(DESKTOP_WALLPAPER_POSITION p) {
    std::lock_guard lock(state_->m);
    state_->wp_position = p;
}

DESKTOP_WALLPAPER_POSITION MemoryWindowSystem::wallpaper_position() const {
    std::lock_guard lock(state_->m);
    return state_->wp_position;
}

std::string MemoryWindowSystem::wallpaper_of(const std::string& id) const {
    std::lock_guard lock(state_->m);
    for (auto& m : state_->wp_monitors)
        if (m.id == id) return m.path;
    return {};
}

// Setting S_OK for a key undoes an earlier failure, since wp_fail cannot tell it from a missing
// entry.
void MemoryWindowSystem::fail_wallpaper(const std::string& op, HRESULT hr) {
    std::lock_guard lock(state_->m);
    state_->wp_failures[op] = hr;
}

std::vector<std::string> MemoryWindowSystem::wallpaper_calls() const {
    std::lock_guard lock(state_->m);
    return state_->wp_calls;
}

// No value and a value of 0 are different cases: the first reads back as ERROR_FILE_NOT_FOUND, the
// second as a successful read of 0.
void MemoryWindowSystem::set_apps_use_light_theme(std::optional<DWORD> value) {
    std::lock_guard lock(state_->m);
    state_->theme = value ? State::Theme::Dword : State::Theme::Missing;
    state_->theme_value = value.value_or(0);
}

void MemoryWindowSystem::set_apps_use_light_theme_wrong_type() {
    std::lock_guard lock(state_->m);
    state_->theme = State::Theme::WrongType;
}

// Runs without taking the lock, so it does not block a receiver that queries this object. A null
// name sends the message with no string attached.
void MemoryWindowSystem::broadcast_setting_change(const char* name) {
    if (name) detail::broadcast(WM_SETTINGCHANGE, 0, 0, std::string(name));
    else detail::broadcast(WM_SETTINGCHANGE, 0, 0);
}

// For WM_DISPLAYCHANGE these are the colour depth and the packed width and height. They are fixed
// and match the default virtual screen, not the monitors that were added.
void MemoryWindowSystem::broadcast_display_change() { detail::broadcast(WM_DISPLAYCHANGE, 32, MAKELPARAM(3840, 1080)); }

void MemoryWindowSystem::session_change(WPARAM code) { detail::session_change(code); }

HWND MemoryWindowSystem::desktop_window() { return state_->desktop; }

std::vector<HWND> MemoryWindowSystem::top_level_windows() {
    std::lock_guard lock(state_->m);
    return state_->top;
}

std::vector<HWND> MemoryWindowSystem::child_windows(HWND parent) {
    std::lock_guard lock(state_->m);
    // Top-level windows store a null parent, so the desktop's children are the top list and not a
    // node's own.
    if (parent == state_->desktop) return state_->top;
    auto* n = state_->find(parent);
    return n ? n->children : std::vector<HWND>{};
}

bool MemoryWindowSystem::is_window(HWND hwnd) {
    std::lock_guard lock(state_->m);
    return hwnd == state_->desktop || state_->find(hwnd) != nullptr;
}

std::optional<std::string> MemoryWindowSystem::class_name(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), std::nullopt;
    return n->w.class_name;
}

std::optional<std::string> MemoryWindowSystem::window_text(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), std::nullopt;
    return n->w.title;
}

// Null can mean a top-level window or an unknown handle; only the second sets the last error.
HWND MemoryWindowSystem::parent(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), nullptr;
    return n->w.parent;
}

std::optional<RECT> MemoryWindowSystem::window_rect(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), std::nullopt;
    // The arranged failure leaves the last error untouched, unlike an unknown handle.
    if (n->w.rect_fails) return std::nullopt;
    return state_->screen_rect(hwnd);
}

std::optional<POINT> MemoryWindowSystem::client_origin(HWND hwnd) {
    std::lock_guard lock(state_->m);
    if (!state_->find(hwnd)) return bad_window(), std::nullopt;
    return state_->origin(hwnd);
}

// A window counts as visible only if it and its whole parent chain are, so hiding a parent hides
// its children without changing their flags. For a null handle the loop does not run and the final
// test returns false.
bool MemoryWindowSystem::is_visible(HWND hwnd) {
    std::lock_guard lock(state_->m);
    for (HWND h = hwnd; h; ) {
        auto* n = state_->find(h);
        if (!n || !n->w.visible) return false;
        h = n->w.parent;
    }
    return hwnd != nullptr;
}

bool MemoryWindowSystem::is_iconic(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    return n && n->w.iconic;
}

bool MemoryWindowSystem::is_zoomed(HWND hwnd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    return n && n->w.zoomed;
}

// Failures come back as an HRESULT instead of through the last error, and value is written only on
// success.
HRESULT MemoryWindowSystem::cloaked(HWND hwnd, DWORD* value) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
    if (FAILED(n->w.cloak_error)) return n->w.cloak_error;
    *value = n->w.cloaked;
    return S_OK;
}

DWORD MemoryWindowSystem::thread_process_id(HWND hwnd, DWORD* pid) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), 0;
    if (pid) *pid = n->w.pid;
    return n->w.tid;
}

std::optional<LONG_PTR> MemoryWindowSystem::get_long(HWND hwnd, int index) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), std::nullopt;
    if (index == GWL_STYLE) {
        // The visible, iconic and zoomed flags are the real state, so their style bits are
        // stripped and rebuilt on each read. This makes changes by show_window appear even though
        // it leaves w.style alone.
        DWORD s = n->w.style & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE);
        if (n->w.visible) s |= WS_VISIBLE;
        if (n->w.iconic) s |= WS_MINIMIZE;
        if (n->w.zoomed) s |= WS_MAXIMIZE;
        return static_cast<LONG_PTR>(s);
    }
    if (index == GWL_EXSTYLE) return static_cast<LONG_PTR>(n->w.ex_style);
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
}

std::optional<LONG_PTR> MemoryWindowSystem::set_long(HWND hwnd, int index, LONG_PTR value) {
    // Called before locking, because get_long takes the same non-recursive mutex. It also rejects
    // indexes other than GWL_STYLE and GWL_EXSTYLE, which is why the else branch below can assume
    // the latter.
    auto old = get_long(hwnd, index);
    if (!old) return std::nullopt;
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (index == GWL_STYLE) {
        n->w.style = static_cast<DWORD>(value);
        // Keeps the flag in step with the written style; otherwise get_long would restore the old
        // visibility bit. The minimize and maximize flags are not taken from the value.
        n->w.visible = (n->w.style & WS_VISIBLE) != 0;
    } else {
        n->w.ex_style = static_cast<DWORD>(value);
    }
    return old;
}

bool MemoryWindowSystem::set_window_pos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window();
    RECT& r = n->w.rect;
    // Size is applied before position so that the move can carry the new size along. With rect
    // {10, 10, 110, 60}, x = y = 0, cx = 200 and cy = 100, it becomes {10, 10, 210, 110} and then
    // {0, 0, 200, 100}. With SWP_NOSIZE the move keeps the old width and height.
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + cx;
        r.bottom = r.top + cy;
    }
    if (!(flags & SWP_NOMOVE)) {
        LONG w = r.right - r.left, h = r.bottom - r.top;
        r = {x, y, x + w, y + h};
    }
    if (!(flags & SWP_NOZORDER)) {
        auto& list = state_->siblings(hwnd);
        list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
        if (after == HWND_BOTTOM) list.push_back(hwnd);
        else if (after == HWND_TOP || after == HWND_TOPMOST || after == HWND_NOTOPMOST) list.insert(list.begin(), hwnd);
        else {
            auto it = std::find(list.begin(), list.end(), after);
            // Placing hwnd after another window means directly below it, hence it + 1. A handle
            // that is not a sibling sends hwnd to the top.
            list.insert(it == list.end() ? list.begin() : it + 1, hwnd);
        }
    }
    // The hide flag is handled last, so it wins if both are given.
    if (flags & SWP_SHOWWINDOW) n->w.visible = true;
    if (flags & SWP_HIDEWINDOW) n->w.visible = false;
    return true;
}

HWND MemoryWindowSystem::set_parent(HWND child, HWND parent) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    // Counts every attempt, including those rejected for a bad handle or by an arranged failure.
    ++s.set_parent_calls;
    auto* n = s.find(child);
    if (!n) return bad_window(), nullptr;
    if (parent && parent != s.desktop && !s.find(parent)) return bad_window(), nullptr;
    // Checked after the handles, so calls with an invalid handle do not use up an arranged
    // failure.
    if (s.set_parent_failures != 0) {
        if (s.set_parent_failures > 0) --s.set_parent_failures;
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Success must not look like the null failure result, so a top-level child reports the desktop
    // as its old parent.
    HWND old = n->w.parent ? n->w.parent : s.desktop;
    s.reparent(child, parent == s.desktop ? nullptr : parent);
    return old;
}

// Returns whether the window's own flag was visible before the call, ignoring its parents.
std::optional<bool> MemoryWindowSystem::show_window(HWND hwnd, int cmd) {
    std::lock_guard lock(state_->m);
    auto* n = state_->find(hwnd);
    if (!n) return bad_window(), std::nullopt;
    bool was = n->w.visible;
    switch (cmd) {
        case SW_HIDE: n->w.visible = false; break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
            n->w.iconic = true;
            n->w.visible = true;
            break;
        case SW_MAXIMIZE:
            n->w.zoomed = true;
            n->w.visible = true;
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            // Minimizing leaves zoomed set, so both flags must be cleared to return to the normal
            // state.
            n->w.iconic = n->w.zoomed = false;
            n->w.visible = true;
            break;
        default: n->w.visible = true; break;
    }
    return was;
}

// Walks down from the top-level list, taking the topmost visible window that contains the point at
// each level, and returns the deepest one found or null. Once a window is chosen, the ones beneath
// it are not tried. Right and bottom edges are excluded: a window spanning 0 to 100 is hit at 99
// but not at 100.
HWND MemoryWindowSystem::window_from_point(POINT pt) {
    std::lock_guard lock(state_->m);
    auto& s = *state_;
    auto inside = [&](HWND h) {
        RECT r = s.screen_rect(h);
        return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom;
    };
    const std::vector<HWND>* list = &s.top;
    HWND found = nullptr;
    for (;;) {
        HWND next = nullptr;
        for (HWND h : *list) {
            auto* n = s.find(h);
            if (n->w.visible && inside(h)) {
                next = h;
                break;
            }
        }
        if (!next) return found;
        found = next;
        list = &s.find(next)->children;
    }
}

HWND MemoryWindowSystem::create_window(const CreateWindowParams& p) {
    std::lock_guard lock(state_->m);
    // Needed because add() dereferences the parent's node without checking it.
    if (p.parent && p.parent != state_->desktop && !state_->find(p.parent)) return bad_window(), nullptr;
    MemoryWindow w;
    w.class_name = p.class_name;
    w.title = p.title;
    w.rect = {p.x, p.y, p.x + p.width, p.y + p.height};
    w.parent = p.parent;
    // Here visibility comes from the style bit, whereas add_window uses the visible flag of the
    // record it is given. The new window goes to the top of its siblings.
    w.visible = (p.style & WS_VISIBLE) != 0;
    w.style = p.style;
    w.ex_style = p.ex_style;
    return state_->add(w, false);
}

bool MemoryWindowSystem::destroy_window(HWND hwnd) {
    std::lock_guard lock(state_->m);
    if (!state_->find(hwnd)) return bad_window();
    state_->remove(hwnd);
    return true;
}

// Only records the message, marked as posted with a zero timeout; posting 0x052C does not trigger
// the shell's answer.
bool MemoryWindowSystem::post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    std::lock_guard lock(state_->m);
    if (!state_->find(hwnd)) return bad_window();
    state_->sent.push_back({hwnd, msg, wparam, lparam, 0, true});
    return true;
}

// The timeout is only recorded, and a known window gets an immediate result of 0. A repeated
// 0x052C is logged again but leaves the tree as it is.
std::optional<LRESULT> MemoryWindowSystem::send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                                                        UINT timeout_ms) {
    std::lock_guard lock(state_->m);
    if (!state_->find(hwnd)) return bad_window(), std::nullopt;
    state_->sent.push_back({hwnd, msg, wparam, lparam, timeout_ms, false});
    if (hwnd == state_->progman && msg == 0x052C) state_->answer_progman();
    return 0;
}

std::vector<MonitorDesc> MemoryWindowSystem::monitors() {
    std::lock_guard lock(state_->m);
    return state_->monitors;
}

HRESULT MemoryWindowSystem::create_desktop_wallpaper(IDesktopWallpaper** out) {
    std::lock_guard lock(state_->m);
    // Uses the key "create", so obtaining the object can fail independently of its methods; this
    // step is not added to wp_calls.
    if (HRESULT hr = state_->wp_fail("create"); FAILED(hr)) {
        *out = nullptr;
        return hr;
    }
    *out = new MemoryDesktopWallpaper(state_);
    return S_OK;
}

// Writes value only when a DWORD is set; the missing and wrong-type cases leave the caller's
// variable unchanged.
LSTATUS MemoryWindowSystem::apps_use_light_theme(DWORD* value) {
    std::lock_guard lock(state_->m);
    switch (state_->theme) {
        case State::Theme::Missing: return ERROR_FILE_NOT_FOUND;
        case State::Theme::WrongType: return ERROR_UNSUPPORTED_TYPE;
        case State::Theme::Dword: *value = state_->theme_value; return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace win
