// The layer's own part: the Win32 free functions, window classes, window procedures and the
// per-thread message queues of the windows this process makes. Everything about real windows
// is asked of the current WindowSystem.
#include "base/ascii.hpp"
#include "platform/win/window.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/win/desktop_wallpaper.hpp"
#include "platform/win/window_x11.hpp"

namespace win {

namespace {

// One value per thread, so a failing call on one thread does not overwrite the error another
// thread is about to read.
thread_local DWORD t_last_error = 0;

// A window system with nothing in it: what the program sees without an X server.
class NullWindowSystem final : public WindowSystem {
public:
    // Not null, so code that compares a parent with the desktop can still tell the desktop from no
    // window.
    HWND desktop_window() override { return hwnd_from(1); }
    std::vector<HWND> top_level_windows() override { return {}; }
    std::vector<HWND> child_windows(HWND) override { return {}; }
    bool is_window(HWND) override { return none(); }
    // The comma operator calls none() for its side effect of setting the last error, drops its
    // false, and returns the value on the right.
    std::optional<std::string> class_name(HWND) override { return none(), std::nullopt; }
    std::optional<std::string> window_text(HWND) override { return none(), std::nullopt; }
    HWND parent(HWND) override { return none(), nullptr; }
    std::optional<RECT> window_rect(HWND) override { return none(), std::nullopt; }
    std::optional<POINT> client_origin(HWND) override { return none(), std::nullopt; }
    bool is_visible(HWND) override { return false; }
    bool is_iconic(HWND) override { return false; }
    bool is_zoomed(HWND) override { return false; }
    // The error travels in the HRESULT, so the last error stays as it was.
    HRESULT cloaked(HWND, DWORD*) override { return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE); }
    DWORD thread_process_id(HWND, DWORD*) override { return none(), 0; }
    std::optional<LONG_PTR> get_long(HWND, int) override { return none(), std::nullopt; }
    std::optional<LONG_PTR> set_long(HWND, int, LONG_PTR) override { return none(), std::nullopt; }
    bool set_window_pos(HWND, HWND, int, int, int, int, UINT) override { return none(); }
    HWND set_parent(HWND, HWND) override { return none(), nullptr; }
    std::optional<bool> show_window(HWND, int) override { return none(), std::nullopt; }
    HWND window_from_point(POINT) override { return nullptr; }
    // With no window ever created, CreateWindowExW adds nothing to g_windows, and the calls that
    // need an own window fail in their usual way.
    HWND create_window(const CreateWindowParams&) override {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    bool destroy_window(HWND) override { return none(); }
    bool post_message(HWND, UINT, WPARAM, LPARAM) override { return none(); }
    std::optional<LRESULT> send_message(HWND, UINT, WPARAM, LPARAM, UINT) override { return none(), std::nullopt; }
    std::vector<MonitorDesc> monitors() override { return {}; }
    HRESULT create_desktop_wallpaper(IDesktopWallpaper** out) override {
        *out = nullptr;
        return REGDB_E_CLASSNOTREG;
    }
    LSTATUS apps_use_light_theme(DWORD*) override { return ERROR_FILE_NOT_FOUND; }

private:
    // Returns false so that the bool methods can return it directly, while the others use it as
    // the left side of a comma.
    static bool none() {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
};

// Guards g_system, including the first opening of the display.
std::mutex g_system_mutex;
// Never destroyed: detached threads (the supervisor's coverage checks, the event pumps) may still
// be inside a call on the X connection while static destructors run at exit, and closing the
// connection under them deadlocks inside Xlib, so the process never ends.
std::shared_ptr<WindowSystem>& g_system = *new std::shared_ptr<WindowSystem>();

// The caller gets its own shared_ptr, so the window system outlives the call even when
// set_window_system replaces it on another thread meanwhile.
std::shared_ptr<WindowSystem> ws() { return current_window_system(); }

// --- window classes and the windows of this process -------------------------------------------

struct ClassInfo {
    // Spelled as registered. The map key is the lower-case form, but windows are created under
    // this spelling.
    std::string name;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    // Empty when the class was registered with a null brush, which is different from black.
    std::optional<COLORREF> background;
};

struct OwnWindow {
    // Copied from the class at creation and replaceable through GWLP_WNDPROC, so two windows of
    // one class may run different procedures.
    WNDPROC proc = nullptr;
    // The thread that created the window. Messages for the window go into this thread's queue,
    // whichever thread sends them.
    DWORD thread = 0;
    LONG_PTR userdata = 0;
    // Decides whether broadcast() reaches the window. It is false for message-only windows and
    // child windows, and SetParent keeps it up to date.
    bool top_level = true;
    // Set by WTSRegisterSessionNotification; session_change() posts only to windows that have it.
    bool session_notify = false;
};

// The mutex is not recursive and window procedures call back into this layer, so it must be
// released before a procedure runs.
std::mutex g_own_mutex;  // guards g_classes and g_windows
std::map<std::string, ClassInfo> g_classes;  // by lower-case name
std::unordered_map<HWND, OwnWindow> g_windows;

// Returns a copy taken under the lock, so the caller can use it, and even run the procedure, with
// the lock released. The copy does not follow later changes; to change an entry, find it in
// g_windows under the lock.
std::optional<OwnWindow> own(HWND hwnd) {
    std::lock_guard lock(g_own_mutex);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return std::nullopt;
    return it->second;
}

// --- per-thread message queues -----------------------------------------------------------------

struct SentItem {
    MSG msg;
    std::optional<std::string> text;  // lParam points at it while the procedure runs
    bool wait = false;
    // Guards done and result, which the receiving thread writes and a waiting sender reads.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    LRESULT result = 0;
    // Called on the thread that ran the procedure, with the procedure's result and without the
    // item's mutex held.
    std::function<void(LRESULT)> on_done;
};

struct Queue {
    // Guards the two lists and the quit state. The condition variable is notified after each
    // change, to wake a thread waiting in take_message().
    std::mutex m;
    std::condition_variable cv;
    // Messages nobody waits for, in posting order. Those a filter passes over stay in their place.
    std::deque<MSG> posted;
    // Messages that go straight to the window procedure inside take_message() and are not returned
    // to the message loop.
    std::deque<std::shared_ptr<SentItem>> sent;
    // Kept apart from the posted list so that quitting takes effect only after the messages
    // already posted.
    bool quit = false;
    int quit_code = 0;
};

// Guards the map only; each queue has its own mutex. The two are not held together here, so they
// have no order to respect.
std::mutex g_queues_mutex;
std::unordered_map<DWORD, std::shared_ptr<Queue>> g_queues;

// Ties a queue to the life of its thread. The kernel may reuse a thread id, and without this
// removal a new thread could inherit the messages and quit flag of a dead one.
struct QueueOwner {
    DWORD tid = 0;
    std::shared_ptr<Queue> queue;
    ~QueueOwner() {
        if (!queue) return;
        std::lock_guard lock(g_queues_mutex);
        auto it = g_queues.find(tid);
        // The entry is removed only if it is still this thread's queue.
        if (it != g_queues.end() && it->second == queue) g_queues.erase(it);
    }
};
thread_local QueueOwner t_queue;

// The first call on a thread looks in the shared map and may find a queue that queue_of() already
// made for this thread, with messages waiting; it adopts that one. Later calls use the
// thread-local pointer and take no lock.
std::shared_ptr<Queue> my_queue() {
    if (!t_queue.queue) {
        DWORD tid = GetCurrentThreadId();
        std::lock_guard lock(g_queues_mutex);
        auto& q = g_queues[tid];
        if (!q) q = std::make_shared<Queue>();
        t_queue.tid = tid;
        t_queue.queue = q;
    }
    return t_queue.queue;
}

// A thread gets its queue when it first uses one; a post to a live thread of this process that
// has not yet done so makes it, so that an early WM_QUIT is not lost.
std::shared_ptr<Queue> queue_of(DWORD tid) {
    // The calling thread goes through my_queue() so that t_queue is filled in too and the queue is
    // removed when the thread ends.
    if (tid == GetCurrentThreadId()) return my_queue();
    std::lock_guard lock(g_queues_mutex);
    auto it = g_queues.find(tid);
    if (it != g_queues.end()) return it->second;
    std::error_code ec;
    // The directory lists only this process's threads, so ids of other processes and of ended
    // threads give null. The error_code form does not throw; a failed check also counts as no such
    // thread.
    if (!std::filesystem::exists(fmt::format("/proc/self/task/{}", tid), ec)) return nullptr;
    auto q = std::make_shared<Queue>();
    g_queues[tid] = q;
    return q;
}

// Adds at the end, so messages are taken in posting order. The lock is released before notifying,
// so the woken thread does not run straight into a held mutex.
void push_posted(const std::shared_ptr<Queue>& q, const MSG& msg) {
    {
        std::lock_guard lock(q->m);
        q->posted.push_back(msg);
    }
    q->cv.notify_all();
}

// The item is shared: the queue keeps it alive for the receiver even when the sender has stopped
// waiting.
void push_sent(const std::shared_ptr<Queue>& q, const std::shared_ptr<SentItem>& item) {
    {
        std::lock_guard lock(q->m);
        q->sent.push_back(item);
    }
    q->cv.notify_all();
}

// The procedure is looked up on each call, so a replacement through GWLP_WNDPROC applies from the
// next message. A message whose window was destroyed while it sat in the queue finds no entry and
// gives 0.
LRESULT call_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto o = own(hwnd);
    if (!o || !o->proc) return 0;
    return o->proc(hwnd, msg, w, l);
}

// Runs on the thread that owns the window, called from take_message() with no lock held.
void run_sent(const std::shared_ptr<SentItem>& item) {
    // The text belongs to the item, so the pointer is good only while the procedure runs; a
    // procedure that needs the text later must copy it.
    LPARAM l = item->text ? reinterpret_cast<LPARAM>(item->text->c_str()) : item->msg.lParam;
    LRESULT r = call_proc(item->msg.hwnd, item->msg.message, item->msg.wParam, l);
    {
        // Setting done and result under the mutex the sender waits on means the wake-up cannot be
        // missed, and the result is there once done is true.
        std::lock_guard lock(item->m);
        item->done = true;
        item->result = r;
    }
    item->cv.notify_all();
    if (item->on_done) item->on_done(r);
}

// Tells whether a posted message passes the filter of GetMessageW or PeekMessageW. A null filter
// takes any window, the handle value -1 takes only messages without a window, and a range of 0 to
// 0 means every message. The range includes both ends.
bool matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
    // WM_QUIT passes every filter, so a loop that reads only one window's messages can still be
    // ended.
    if (m.message == WM_QUIT) return true;
    if (filter == reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1))) {
        if (m.hwnd != nullptr) return false;
    } else if (filter && m.hwnd != filter) {
        return false;
    }
    if (lo == 0 && hi == 0) return true;
    return m.message >= lo && m.message <= hi;
}

// One step of GetMessageW/PeekMessageW: sent messages first, then a matching posted message,
// then the quit flag. Returns 1 with a message, 0 with WM_QUIT, -1 with nothing (when not waiting).
int take_message(MSG* out, HWND filter, UINT lo, UINT hi, bool wait, bool remove) {
    auto q = my_queue();
    std::unique_lock lock(q->m);
    for (;;) {
        // All waiting sent messages are run before a posted one is returned, even when the caller
        // only peeks or has set a filter.
        if (!q->sent.empty()) {
            auto item = q->sent.front();
            q->sent.pop_front();
            // The procedure may post to this same queue or read from it, and with the mutex still
            // held the thread would deadlock on itself.
            lock.unlock();
            run_sent(item);
            lock.lock();
            // While the lock was released the queue may have changed in any way, so everything is
            // checked again from the start.
            continue;
        }
        for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
            if (!matches(*it, filter, lo, hi)) continue;
            *out = *it;
            // Erasing invalidates the iterator, which is why the message is copied out first and
            // the function returns right after.
            if (remove) q->posted.erase(it);
            return out->message == WM_QUIT ? 0 : 1;
        }
        // Reached only when no posted message matches. PostQuitMessage therefore lets earlier
        // messages through first, but posted messages that the filter excludes do not hold it
        // back.
        if (q->quit) {
            *out = MSG{};
            out->message = WM_QUIT;
            out->wParam = static_cast<WPARAM>(q->quit_code);
            // The flag is consumed like a message, so the thread can run another message loop
            // afterwards. A peek without removal leaves it set.
            if (remove) q->quit = false;
            return 0;
        }
        if (!wait) return -1;
        // Releases the mutex while sleeping and holds it again on return. The loop then tests all
        // sources anew, so a spurious wake-up does no harm.
        q->cv.wait(lock);
    }
}

// Milliseconds of the steady clock, which does not jump when the wall time is set. The value is
// cut to 32 bits and wraps after about 49.7 days, so intervals should be taken as unsigned
// differences.
DWORD now_ms() {
    using namespace std::chrono;
    return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Stamps the message with the time it is made, not the time it is taken from the queue. The point
// stays at (0, 0).
MSG make_msg(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    MSG m;
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = w;
    m.lParam = l;
    m.time = now_ms();
    return m;
}

struct DeviceContext {
    // Read once when CreateDCW makes the context; later monitor changes do not reach it.
    int bits_per_pixel;
};

}  // namespace

// --- the current window system ---------------------------------------------------------------

std::shared_ptr<WindowSystem> current_window_system() {
    // Held across the opening, so that threads arriving together share one connection instead of
    // each opening their own.
    std::lock_guard lock(g_system_mutex);
    if (!g_system) {
        const char* display = std::getenv("DISPLAY");
        std::string error;
        // An unset or empty DISPLAY skips the attempt.
        if (display && *display) g_system = open_x11_window_system(display, &error);
        // The fallback is stored like a real system, so a failed opening is not tried again until
        // set_window_system() is given null.
        if (!g_system) g_system = std::make_shared<NullWindowSystem>();
    }
    return g_system;
}

// Class and window entries belong to the old system, whose handles mean nothing to the new one, so
// both tables are emptied first. The two mutexes are taken one after the other, not nested.
// Message queues are kept, since they belong to threads. A null pointer makes the next
// current_window_system() choose again.
void set_window_system(std::shared_ptr<WindowSystem> ws) {
    {
        std::lock_guard lock(g_own_mutex);
        g_classes.clear();
        g_windows.clear();
    }
    std::lock_guard lock(g_system_mutex);
    g_system = std::move(ws);
}

ScopedWindowSystem::ScopedWindowSystem(std::shared_ptr<WindowSystem> ws) {
    {
        std::lock_guard lock(g_system_mutex);
        // Read directly and not through current_window_system(), which would open the display just
        // to have something to restore. It may therefore be null.
        previous_ = g_system;
    }
    set_window_system(std::move(ws));
}

// Restoring empties the class and window tables again, so classes registered before or during the
// scope must be registered anew.
ScopedWindowSystem::~ScopedWindowSystem() { set_window_system(std::move(previous_)); }

// --- errors and process ------------------------------------------------------------------------

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

// Gives fixed English texts for the listed codes; any other shows its number, as in "Unknown error
// 31".
std::string error_text(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
        case ERROR_CANNOT_FIND_WND_CLASS: return "Cannot find window class.";
        case ERROR_CLASS_ALREADY_EXISTS: return "Class already exists.";
        case ERROR_INVALID_THREAD_ID: return "Invalid thread identifier.";
        case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
        case ERROR_UNSUPPORTED_TYPE: return "Data of this type is not supported.";
        default: return fmt::format("Unknown error {}", error);
    }
}

// The kernel's thread id, which queue_of() relies on when it looks for the thread under
// /proc/self/task.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HMODULE GetModuleHandleW(const char* name) {
    // Null asks for the program itself and gets a fixed non-null token; there is no module in
    // memory behind it.
    if (name == nullptr) return reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(0x400000));
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// --- windows -----------------------------------------------------------------------------------

HWND GetDesktopWindow() { return ws()->desktop_window(); }

// Walks the direct children of the parent, or the top-level windows for null or the desktop, and
// returns the first that meets both conditions. A null class or title leaves that condition out.
// Passing each result back as child_after visits all matches in turn.
HWND FindWindowExW(HWND parent, HWND child_after, const char* class_name, const char* title) {
    auto sys = ws();
    if (parent == HWND_MESSAGE) return nullptr;
    std::vector<HWND> list = (parent == nullptr || parent == sys->desktop_window()) ? sys->top_level_windows()
                                                                                    : sys->child_windows(parent);
    auto it = list.begin();
    if (child_after) {
        // The search starts behind this window. One that is not in the list, perhaps because it
        // has closed since, is an error rather than a restart from the top, which could loop for
        // ever.
        it = std::find(list.begin(), list.end(), child_after);
        if (it == list.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        ++it;
    }
    for (; it != list.end(); ++it) {
        if (class_name) {
            auto c = sys->class_name(*it);
            // Class names compare without regard to ASCII case. A window that vanished after the
            // list was made has no name and is skipped.
            if (!c || !base::ascii_iequals(*c, class_name)) continue;
        }
        if (title) {
            auto t = sys->window_text(*it);
            // Titles, unlike class names, must match byte for byte.
            if (!t || *t != title) continue;
        }
        return *it;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND FindWindowW(const char* class_name, const char* title) {
    return FindWindowExW(nullptr, nullptr, class_name, title);
}

BOOL EnumWindows(WNDENUMPROC proc, LPARAM lparam) {
    // The loop runs over a list taken once, so the callback may create or destroy windows. It can
    // be handed a window that has closed in the meantime.
    for (HWND h : ws()->top_level_windows())
        if (!proc(h, lparam)) return FALSE;
    return TRUE;
}

namespace {
// Visits each child and then its whole subtree before the next sibling. A false from the callback
// ends the walk at every level.
bool enum_children(WindowSystem& sys, HWND parent, WNDENUMPROC proc, LPARAM lparam) {
    for (HWND h : sys.child_windows(parent)) {
        if (!proc(h, lparam)) return false;
        if (!enum_children(sys, h, proc, lparam)) return false;
    }
    return true;
}

// The size counts the terminating NUL, and the result is the number of bytes written without it.
// Missing text gives an empty string and 0. With "ab€" (5 bytes) and size 5, n starts at 4, steps
// back over the two continuation bytes to 2, and "ab" is stored.
int copy_text(const std::optional<std::string>& text, char* buffer, int size) {
    if (!text || !buffer || size <= 0) {
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    size_t n = std::min(text->size(), static_cast<size_t>(size - 1));
    // Never cut inside a UTF-8 sequence.
    while (n > 0 && n < text->size() && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text->data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}
}  // namespace

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM lparam) {
    auto sys = ws();
    // A null parent means the desktop, so the walk then covers whatever the window system lists
    // below it.
    return enum_children(*sys, parent ? parent : sys->desktop_window(), proc, lparam) ? TRUE : FALSE;
}

int GetClassNameW(HWND hwnd, char* buffer, int size) { return copy_text(ws()->class_name(hwnd), buffer, size); }
int GetWindowTextW(HWND hwnd, char* buffer, int size) { return copy_text(ws()->window_text(hwnd), buffer, size); }
// Null is answered here without asking the window system.
BOOL IsWindow(HWND hwnd) { return hwnd && ws()->is_window(hwnd); }
BOOL IsWindowVisible(HWND hwnd) { return ws()->is_visible(hwnd); }
bool is_desktop_window(HWND hwnd) { return ws()->is_desktop_window(hwnd); }
BOOL IsIconic(HWND hwnd) { return ws()->is_iconic(hwnd); }
BOOL IsZoomed(HWND hwnd) { return ws()->is_zoomed(hwnd); }
HWND GetParent(HWND hwnd) { return ws()->parent(hwnd); }

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    auto r = ws()->window_rect(hwnd);
    if (!r) return FALSE;
    *rect = *r;
    return TRUE;
}

// The window rectangle moved to the origin: a window at (100, 50, 740, 530) gives (0, 0, 640,
// 480).
BOOL GetClientRect(HWND hwnd, RECT* rect) {
    auto r = ws()->window_rect(hwnd);
    if (!r) return FALSE;
    *rect = RECT{0, 0, r->right - r->left, r->bottom - r->top};
    return TRUE;
}

// The process id is written even when the lookup fails, as 0 unless the window system filled it
// in, so the caller does not read an old value.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* pid) {
    DWORD p = 0;
    DWORD tid = ws()->thread_process_id(hwnd, &p);
    if (pid) *pid = p;
    return tid;
}

HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size) {
    // Only the cloaked state is offered, and the buffer must be exactly one DWORD.
    if (attribute != DWMWA_CLOAKED || size != sizeof(DWORD) || !value) return E_INVALIDARG;
    DWORD v = 0;
    HRESULT hr = ws()->cloaked(hwnd, &v);
    // The caller's buffer is untouched on failure. Copying bytes makes no demand on its alignment.
    if (SUCCEEDED(hr)) std::memcpy(value, &v, sizeof v);
    return hr;
}

// User data and the procedure live in this process's table, so for windows of other programs these
// two indexes fail with an invalid handle.
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    if (index == GWLP_USERDATA || index == GWLP_WNDPROC) {
        auto o = own(hwnd);
        if (!o) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        return index == GWLP_USERDATA ? o->userdata : reinterpret_cast<LONG_PTR>(o->proc);
    }
    return ws()->get_long(hwnd, index).value_or(0);
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    // A return of 0 may be an old value of 0 or a failure. Clearing the error first lets the
    // caller tell them apart with GetLastError.
    SetLastError(ERROR_SUCCESS);
    if (index == GWLP_USERDATA || index == GWLP_WNDPROC) {
        // Reading the old value and storing the new one under one lock keeps two threads from both
        // receiving the same old value.
        std::lock_guard lock(g_own_mutex);
        auto it = g_windows.find(hwnd);
        if (it == g_windows.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        LONG_PTR old;
        if (index == GWLP_USERDATA) {
            old = it->second.userdata;
            it->second.userdata = value;
        } else {
            old = reinterpret_cast<LONG_PTR>(it->second.proc);
            it->second.proc = reinterpret_cast<WNDPROC>(value);
        }
        return old;
    }
    return ws()->set_long(hwnd, index, value).value_or(0);
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
    return ws()->set_window_pos(hwnd, insert_after, x, y, cx, cy, flags);
}

HWND SetParent(HWND child, HWND parent) {
    auto sys = ws();
    HWND old = sys->set_parent(child, parent);
    // A null old parent means the move failed, and the table keeps its state. After a move the
    // window counts as top-level only under null or the desktop, which changes whether broadcasts
    // reach it.
    if (old) {
        std::lock_guard lock(g_own_mutex);
        auto it = g_windows.find(child);
        if (it != g_windows.end()) it->second.top_level = (parent == nullptr || parent == sys->desktop_window());
    }
    return old;
}

// A failed call and a false answer both read as FALSE; the last error has to tell them apart.
BOOL ShowWindow(HWND hwnd, int cmd) { return ws()->show_window(hwnd, cmd).value_or(false); }

// Shifts points from one window's client area to another's by the difference of their origins;
// null and the desktop have origin (0, 0). From a window at (100, 50) to null, point (5, 5)
// becomes (105, 55), and the return value is 0x00320064, with dx in the low half and dy in the
// high half.
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
    auto sys = ws();
    POINT a{0, 0}, b{0, 0};
    if (from && from != sys->desktop_window()) {
        auto o = sys->client_origin(from);
        if (!o) return 0;
        a = *o;
    }
    if (to && to != sys->desktop_window()) {
        auto o = sys->client_origin(to);
        if (!o) return 0;
        b = *o;
    }
    // Both origins are known by now, so a failed lookup returns before any point has been changed.
    LONG dx = a.x - b.x, dy = a.y - b.y;
    for (UINT i = 0; i < count; ++i) {
        points[i].x += dx;
        points[i].y += dy;
    }
    // Two windows with the same origin also return 0; the cleared error marks that as success.
    SetLastError(ERROR_SUCCESS);
    return static_cast<int>(MAKELPARAM(static_cast<unsigned>(dx), static_cast<unsigned>(dy)));
}

HWND WindowFromPoint(POINT pt) { return ws()->window_from_point(pt); }

// --- classes and own windows ---------------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color) {
    // The colour travels in the handle; bit 24 keeps black from being null.
    return reinterpret_cast<HBRUSH>(static_cast<std::uintptr_t>(color | 0x1000000u));
}

ATOM RegisterClassW(const WNDCLASSW* wc) {
    if (!wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard lock(g_own_mutex);
    // The lower-case key makes names that differ only in ASCII case the same class.
    std::string key = base::to_ascii_lower(wc->lpszClassName);
    if (g_classes.contains(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    ClassInfo info;
    info.name = wc->lpszClassName;
    info.proc = wc->lpfnWndProc;
    info.instance = wc->hInstance;
    // The mask removes the marker bit that CreateSolidBrush adds: black arrives as 0x1000000 and
    // becomes colour 0, while a null handle leaves the background empty.
    if (wc->hbrBackground)
        info.background = static_cast<COLORREF>(reinterpret_cast<std::uintptr_t>(wc->hbrBackground) & 0xFFFFFF);
    g_classes[key] = info;
    // Counted after the insertion, so the first class gets 0xC001.
    return static_cast<ATOM>(0xC000 + g_classes.size());
}

ATOM RegisterClassExW(const WNDCLASSEXW* wc) { return RegisterClassW(wc); }

// Existing windows go on working, because each holds its own copy of the procedure.
BOOL UnregisterClassW(const char* class_name, HINSTANCE) {
    if (!class_name) return FALSE;
    std::lock_guard lock(g_own_mutex);
    if (g_classes.erase(base::to_ascii_lower(class_name)) == 0) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return FALSE;
    }
    return TRUE;
}

// Creates the window in the window system, enters it in g_windows, then sends WM_CREATE directly
// to the procedure. Only classes registered in this process can be used. The class is copied under
// the lock so that no lock is held while the window system or the procedure runs.
HWND CreateWindowExW(DWORD ex_style, const char* class_name, const char* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, void*, HINSTANCE, void*) {
    ClassInfo cls;
    {
        std::lock_guard lock(g_own_mutex);
        auto it = class_name ? g_classes.find(base::to_ascii_lower(class_name)) : g_classes.end();
        if (it == g_classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        cls = it->second;
    }
    CreateWindowParams p;
    p.ex_style = ex_style;
    p.class_name = cls.name;
    p.title = title ? title : "";
    p.style = style;
    p.x = x == CW_USEDEFAULT ? 0 : x;
    p.y = y == CW_USEDEFAULT ? 0 : y;
    // Default placement is the origin, and the default size is 640 by 480; each of the four values
    // is replaced on its own.
    p.width = width == CW_USEDEFAULT ? 640 : width;
    p.height = height == CW_USEDEFAULT ? 480 : height;
    // HWND_MESSAGE is a marker and not a real parent. Such a window is made without a parent,
    // loses WS_VISIBLE, and is entered as not top-level so that broadcasts pass it by.
    bool message_only = parent == HWND_MESSAGE;
    p.parent = message_only ? nullptr : parent;
    p.background = cls.background;
    if (message_only) p.style &= ~WS_VISIBLE;
    auto sys = ws();
    HWND hwnd = sys->create_window(p);
    if (!hwnd) return nullptr;
    {
        std::lock_guard lock(g_own_mutex);
        OwnWindow o;
        o.proc = cls.proc;
        o.thread = GetCurrentThreadId();
        o.top_level = !message_only && (p.parent == nullptr || p.parent == sys->desktop_window());
        // The entry must exist before WM_CREATE, since call_proc() finds the procedure through it.
        g_windows[hwnd] = o;
    }
    // Gives the creating thread its queue now, ready for messages from other threads.
    my_queue();
    // A procedure vetoes its creation by returning -1. The window is then destroyed, so the
    // procedure also receives WM_DESTROY.
    if (call_proc(hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        // Set after DestroyWindow, which runs the procedure and may change the last error.
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return hwnd;
}

// Works only on windows this process made; for a live window of another program the error is
// access denied. WM_DESTROY is sent first, while the window and its table entry still exist, so
// the procedure can still read its user data.
BOOL DestroyWindow(HWND hwnd) {
    if (!own(hwnd)) {
        SetLastError(ws()->is_window(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    call_proc(hwnd, WM_DESTROY, 0, 0);
    auto sys = ws();
    bool ok = sys->destroy_window(hwnd);
    std::lock_guard lock(g_own_mutex);
    g_windows.erase(hwnd);
    // Children went with it.
    for (auto it = g_windows.begin(); it != g_windows.end();) {
        // Any entry whose window the system no longer knows is dropped. Erasing yields the next
        // iterator, so the loop steps forward only when it keeps an entry.
        if (!sys->is_window(it->first)) it = g_windows.erase(it);
        else ++it;
    }
    return ok;
}

// WM_CLOSE destroys the window; every other message is ignored with result 0. A procedure that
// wants to stay open must handle WM_CLOSE itself.
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_CLOSE) DestroyWindow(hwnd);
    return 0;
}

// --- messages ------------------------------------------------------------------------------------

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max) {
    // The value -1 is a filter for thread messages and not a window, so it skips the check. An
    // unknown window returns -1, which counts as true, so a message loop should test for a result
    // above 0.
    if (hwnd && hwnd != reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)) && !own(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // With waiting on, the result is 1 for a message or 0 for WM_QUIT.
    return take_message(msg, hwnd, filter_min, filter_max, true, true);
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
    int r = take_message(msg, hwnd, filter_min, filter_max, false, (remove & PM_REMOVE) != 0);
    // WM_QUIT gives 0 from take_message() but is still a message found, so only -1 becomes FALSE.
    return r >= 0 ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
    // Messages to the thread have no window and thus no procedure; the message loop must handle
    // them before this call.
    if (!msg || !msg->hwnd) return 0;
    return call_proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// With a null window the message goes to the calling thread's own queue. Own windows are served
// through the queue of the thread that made them, and only foreign windows involve the window
// system.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (hwnd == nullptr) {
        push_posted(my_queue(), make_msg(nullptr, msg, wparam, lparam));
        return TRUE;
    }
    if (auto o = own(hwnd)) {
        auto q = queue_of(o->thread);
        if (!q) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        push_posted(q, make_msg(hwnd, msg, wparam, lparam));
        return TRUE;
    }
    return ws()->post_message(hwnd, msg, wparam, lparam);
}

// The message carries no window. It also reaches a live thread that has not used its queue yet,
// because queue_of() makes one.
BOOL PostThreadMessageW(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto q = queue_of(thread_id);
    if (!q) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    push_posted(q, make_msg(nullptr, msg, wparam, lparam));
    return TRUE;
}

// Sets a flag on the calling thread's queue, so it must be called on the thread whose loop should
// end. A second call before the flag is taken replaces the exit code.
void PostQuitMessage(int exit_code) {
    auto q = my_queue();
    {
        std::lock_guard lock(q->m);
        q->quit = true;
        q->quit_code = exit_code;
    }
    q->cv.notify_all();
}

// Returns 1 once the procedure has run and 0 on failure; the procedure's own result goes through
// the pointer, which may be null and is untouched on failure.
LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT, UINT timeout_ms,
                            DWORD_PTR* result) {
    if (auto o = own(hwnd)) {
        // A thread cannot wait for itself to empty its queue, so the procedure is called directly
        // and the time limit does not apply.
        if (o->thread == GetCurrentThreadId()) {
            LRESULT r = call_proc(hwnd, msg, wparam, lparam);
            if (result) *result = static_cast<DWORD_PTR>(r);
            return 1;
        }
        auto q = queue_of(o->thread);
        if (!q) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return 0;
        }
        auto item = std::make_shared<SentItem>();
        item->msg = make_msg(hwnd, msg, wparam, lparam);
        item->wait = true;
        push_sent(q, item);
        std::unique_lock lock(item->m);
        // The predicate covers a receiver that finished before the wait began. After a timeout the
        // item stays queued and the procedure may still run, so anything lparam points to must
        // remain valid beyond this call.
        if (!item->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return item->done; })) {
            SetLastError(ERROR_TIMEOUT);
            return 0;
        }
        if (result) *result = static_cast<DWORD_PTR>(item->result);
        return 1;
    }
    auto r = ws()->send_message(hwnd, msg, wparam, lparam, timeout_ms);
    if (!r) return 0;
    if (result) *result = static_cast<DWORD_PTR>(*r);
    return 1;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR r = 0;
    // The limit is about 49.7 days, in practice no limit. A failed send returns 0, just like a
    // procedure that answers 0.
    SendMessageTimeoutW(hwnd, msg, wparam, lparam, SMTO_NORMAL, 0xFFFFFFFFu, &r);
    return static_cast<LRESULT>(r);
}

BOOL WTSRegisterSessionNotification(HWND hwnd, DWORD) {
    std::lock_guard lock(g_own_mutex);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The registration is a plain flag and not a count: one unregister call ends it however often
    // it was set.
    it->second.session_notify = true;
    return TRUE;
}

BOOL WTSUnRegisterSessionNotification(HWND hwnd) {
    std::lock_guard lock(g_own_mutex);
    auto it = g_windows.find(hwnd);
    if (it == g_windows.end()) return FALSE;
    it->second.session_notify = false;
    return TRUE;
}

// --- monitors ------------------------------------------------------------------------------------

namespace {
// Handles are list positions plus one, so that the first monitor is not null. A handle therefore
// means that position in the current list, and may name another monitor after the list changes.
HMONITOR monitor_handle(size_t index) {
    return reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(index + 1));
}

// The common area of two rectangles, 0 when they only touch. The edges are widened before
// subtracting because the difference of two LONGs may not fit a LONG. (0, 0, 1920, 1080) and
// (1900, 0, 2000, 100) share 20 * 100 = 2000.
long long overlap(const RECT& a, const RECT& b) {
    long long w = std::min<long long>(a.right, b.right) - std::max<long long>(a.left, b.left);
    long long h = std::min<long long>(a.bottom, b.bottom) - std::max<long long>(a.top, b.top);
    return (w > 0 && h > 0) ? w * h : 0;
}

// The squared gap between two rectangles; the root is not needed to compare distances. On each
// axis at most one difference is positive, and overlap counts as 0. Gaps of 3 across and 4 down
// give 9 + 16 = 25.
long long distance(const RECT& a, const RECT& b) {
    long long dx = std::max<long long>({0, static_cast<long long>(b.left) - a.right, static_cast<long long>(a.left) - b.right});
    long long dy = std::max<long long>({0, static_cast<long long>(b.top) - a.bottom, static_cast<long long>(a.top) - b.bottom});
    return dx * dx + dy * dy;
}

// Picks the monitor sharing the largest area with the rectangle, and uses the flags only when none
// shares any.
HMONITOR monitor_for_rect(const std::optional<RECT>& r, DWORD flags) {
    auto list = ws()->monitors();
    if (list.empty()) return nullptr;
    // The first monitor stands in when none is marked primary.
    size_t primary = 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].primary) {
            primary = i;
            break;
        }
    // No rectangle means the window could not be measured, so there is nothing to be near to: the
    // nearest option falls back to the primary monitor as well.
    if (!r) return flags == MONITOR_DEFAULTTONULL ? nullptr : monitor_handle(primary);
    long long best = 0;
    std::optional<size_t> pick;
    for (size_t i = 0; i < list.size(); ++i) {
        long long o = overlap(*r, list[i].monitor);
        // Strictly greater, so on equal areas the earlier monitor wins and a monitor with no
        // overlap is not picked.
        if (o > best) {
            best = o;
            pick = i;
        }
    }
    if (pick) return monitor_handle(*pick);
    if (flags == MONITOR_DEFAULTTOPRIMARY) return monitor_handle(primary);
    if (flags != MONITOR_DEFAULTTONEAREST) return nullptr;
    size_t nearest = 0;
    long long d = distance(*r, list[0].monitor);
    for (size_t i = 1; i < list.size(); ++i) {
        long long di = distance(*r, list[i].monitor);
        if (di < d) {
            d = di;
            nearest = i;
        }
    }
    return monitor_handle(nearest);
}
}  // namespace

BOOL EnumDisplayMonitors(HDC, const RECT* clip, MONITORENUMPROC proc, LPARAM lparam) {
    auto list = ws()->monitors();
    for (size_t i = 0; i < list.size(); ++i) {
        // The callback gets a pointer to this copy, so writing to it does not disturb the list.
        RECT r = list[i].monitor;
        // A monitor that merely touches the clip rectangle is left out.
        if (clip && overlap(r, *clip) == 0) continue;
        if (!proc(monitor_handle(i), nullptr, &r, lparam)) return FALSE;
    }
    return TRUE;
}

BOOL GetMonitorInfoW(HMONITOR monitor, MONITORINFOEXW* info) {
    if (!info || info->cbSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto list = ws()->monitors();
    auto index = reinterpret_cast<std::uintptr_t>(monitor);
    // Zero is ruled out before index - 1 is formed, which would otherwise wrap round. A handle
    // from a longer, earlier list fails here too.
    if (index == 0 || index > list.size() || list[index - 1].info_fails) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const MonitorDesc& m = list[index - 1];
    info->rcMonitor = m.monitor;
    info->rcWork = m.work;
    info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
    // A name too long for the buffer is shortened at a whole UTF-8 character.
    copy_text(m.device_name, info->szDevice, sizeof info->szDevice);
    return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) { return monitor_for_rect(ws()->window_rect(hwnd), flags); }

// The point becomes a rectangle of one pixel, since an empty one would have no area in common with
// any monitor.
HMONITOR MonitorFromPoint(POINT pt, DWORD flags) { return monitor_for_rect(RECT{pt.x, pt.y, pt.x + 1, pt.y + 1}, flags); }

HDC CreateDCW(const char*, const char* device, const char*, const void*) {
    if (!device) return nullptr;
    for (const MonitorDesc& m : ws()->monitors()) {
        if (m.device_name != device) continue;
        // A monitor without a known depth gives no context and ends in the same error as an
        // unknown name.
        if (m.bits_per_pixel == 0) break;
        // The caller owns the context and must release it with DeleteDC.
        return reinterpret_cast<HDC>(new DeviceContext{m.bits_per_pixel});
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

int GetDeviceCaps(HDC hdc, int index) {
    if (!hdc || index != BITSPIXEL) return 0;
    return reinterpret_cast<DeviceContext*>(hdc)->bits_per_pixel;
}

// The handle must come from CreateDCW and be released once; it is dangling afterwards.
BOOL DeleteDC(HDC hdc) {
    if (!hdc) return FALSE;
    delete reinterpret_cast<DeviceContext*>(hdc);
    return TRUE;
}

LSTATUS GetAppsUseLightTheme(DWORD* value) {
    DWORD v = 0;
    LSTATUS s = ws()->apps_use_light_theme(&v);
    // The caller's value changes only on success, so a default stored there beforehand survives a
    // failure.
    if (s == ERROR_SUCCESS && value) *value = v;
    return s;
}

// --- what backends deliver -------------------------------------------------------------------

namespace detail {

bool is_own_window(HWND hwnd) { return own(hwnd).has_value(); }

// Queues an event for an own window on its thread and returns at once. Events for windows already
// gone from the table are dropped.
void deliver_posted(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    auto o = own(hwnd);
    if (!o) return;
    if (auto q = queue_of(o->thread)) push_posted(q, make_msg(hwnd, msg, wparam, lparam));
}

// Does not wait for the procedure. Its result goes to done on the window's thread; when there is
// no window or queue, done is called here and now with 0, so a caller waiting for the answer is
// not left hanging.
void deliver_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::function<void(LRESULT)> done) {
    auto o = own(hwnd);
    auto q = o ? queue_of(o->thread) : nullptr;
    if (!q) {
        if (done) done(0);
        return;
    }
    auto item = std::make_shared<SentItem>();
    item->msg = make_msg(hwnd, msg, wparam, lparam);
    item->on_done = std::move(done);
    push_sent(q, item);
}

// Sends to each top-level own window without waiting for any of them. The targets are gathered
// under the lock and served after it is released, so the window table is not locked while queues
// are looked up.
void broadcast(UINT msg, WPARAM wparam, LPARAM lparam, std::optional<std::string> text) {
    std::vector<std::pair<HWND, DWORD>> targets;
    {
        std::lock_guard lock(g_own_mutex);
        for (auto& [h, o] : g_windows)
            if (o.top_level) targets.emplace_back(h, o.thread);
    }
    for (auto& [h, tid] : targets) {
        auto q = queue_of(tid);
        if (!q) continue;
        auto item = std::make_shared<SentItem>();
        item->msg = make_msg(h, msg, wparam, lparam);
        // Each item holds its own copy, because the receivers run at different times. When there
        // is a text, run_sent() passes a pointer to it in place of lparam.
        item->text = text;
        push_sent(q, item);
    }
}

void session_change(WPARAM code) {
    std::vector<std::pair<HWND, DWORD>> targets;
    {
        std::lock_guard lock(g_own_mutex);
        for (auto& [h, o] : g_windows)
            if (o.session_notify) targets.emplace_back(h, o.thread);
    }
    // Posted and not sent, so the message reaches the procedure through the thread's ordinary
    // message loop.
    for (auto& [h, tid] : targets)
        if (auto q = queue_of(tid)) push_posted(q, make_msg(h, WM_WTSSESSION_CHANGE, code, 1));
}

}  // namespace detail

// --- COM --------------------------------------------------------------------------------------

HRESULT CoInitializeEx(void*, DWORD) {
    // Kept per thread, as COM is initialized per thread. A repeated call returns S_FALSE, which
    // still passes SUCCEEDED.
    thread_local bool initialized = false;
    if (initialized) return S_FALSE;
    initialized = true;
    return S_OK;
}

HRESULT CoCreateInstance(const CLSID& clsid, void*, DWORD, const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The out pointer is already null here, so a caller that ignores the error does not use an old
    // pointer.
    if (!(clsid == CLSID_DesktopWallpaper)) return REGDB_E_CLASSNOTREG;
    if (!(iid == IID_IDesktopWallpaper)) return static_cast<HRESULT>(0x80004002);  // E_NOINTERFACE
    // A typed local is needed because an IDesktopWallpaper** does not convert to void**; the
    // finished pointer is stored only on success.
    IDesktopWallpaper* obj = nullptr;
    HRESULT hr = ws()->create_desktop_wallpaper(&obj);
    if (SUCCEEDED(hr)) *out = obj;
    return hr;
}

// Copies the text with its NUL into memory from CoTaskMemAlloc, so the receiver frees it with
// CoTaskMemFree. Returns null when the allocation fails.
char* co_task_strdup(const std::string& s) {
    char* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

std::string hresult_message(HRESULT hr) {
    switch (hr) {
        case S_OK: return "The operation completed successfully.";
        case E_NOTIMPL: return "Not implemented";
        case E_POINTER: return "Invalid pointer";
        case E_FAIL: return "Unspecified error";
        case REGDB_E_CLASSNOTREG: return "Class not registered";
        case static_cast<HRESULT>(0x80004002): return "No such interface supported";
        default: break;
    }
    // These are Win32 errors wrapped by HRESULT_FROM_WIN32: 0x80070005 yields code 5 and "Access
    // is denied.". Only codes that error_text() knows are passed on, so any other gives an empty
    // string instead of an "Unknown error" text.
    if ((static_cast<std::uint32_t>(hr) & 0xFFFF0000u) == 0x80070000u) {
        DWORD code = static_cast<std::uint32_t>(hr) & 0xFFFF;
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_HANDLE ||
            code == ERROR_INVALID_PARAMETER || code == ERROR_TIMEOUT || code == ERROR_UNSUPPORTED_TYPE)
            return error_text(code);
    }
    return {};
}

}  // namespace win
