#pragma once
// The webview application framework: an application with windows that hold web views, URL
// schemes answered in-process, one command handler that pages call, events both ways, managed
// state, a single-instance guard, a tray icon, native dialogs and a main-thread event loop.
//
// Threads: handlers given to the builder and to windows run on the main thread (the loop that
// `App::run` drives), except scheme handlers, which run on a small pool of their own. Every
// operation of `AppHandle` and `Window` may be called from any thread; mutations are posted and
// return at once, getters read cached state, and operations with an answer return a future, so
// no call ever waits for the main loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace webview {

using base::Error;
using base::Result;
using base::Status;
using Json = boost::json::value;

class AppHandle;
class Window;
struct AppCore;
struct WebviewCore;

// ---------------------------------------------------------------------------------------------
// HTTP-shaped requests and responses of URL schemes.

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;
// Case-insensitive look-up of the first header of that name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// A request to http://NAME.localhost/...: `url` exactly as the page sent it (not decoded).
struct Request {
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
    std::string webview_label;  // the web view that made the request
};

// A body read piece by piece, so large files never sit in memory whole.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to `n` bytes into `buf`; 0 at the end or on error.
    virtual std::size_t read(char* buf, std::size_t n) = 0;
    // The bytes not read yet, when they are those of an open regular file from `offset` on: a
    // sender may then move them from the file to its socket itself (sendfile), with no copy
    // through the program, and reads nothing more of the source. None by default.
    struct FileSpan {
        int fd = -1;
        std::uint64_t offset = 0;
    };
    virtual std::optional<FileSpan> file_span() const { return std::nullopt; }
};
// `length` bytes of a file from `offset` (the file is opened now, read later).
Result<std::shared_ptr<BodySource>> file_body(const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t length);

// Headers keep their order. When `stream` is set it is the body and `body` is ignored; it is
// read as it is sent, never held whole. A whole body above 16 MiB given to a request with a Range
// header goes out as a partial answer (206 with the Content-Range of the part sent, as HTTP
// allows). Large bodies of subresource GETs travel through a loopback relay of the layer (a
// Content-Length is added when the handler gave none, and "no-store" joins its Cache-Control: the
// relay's addresses serve one request each); the rest go as one DevTools message each,
// where a range answer is cut to 16 MiB and a body above 64 MiB is refused with 507.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<BodySource> stream;
};

// Answers one request exactly once, from any thread; a second answer is ignored. A responder
// dropped without an answer answers 500.
class Responder {
public:
    explicit Responder(std::function<void(Response)> send);
    void respond(Response response) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(const AppHandle&, const Request&, Responder)>;

// ---------------------------------------------------------------------------------------------
// Page commands.

// Settles a page's promise exactly once, from any thread; a second settle is ignored.
class Reply {
public:
    // `send_text` takes the answers that are JSON text already (`resolve_text`); without it such
    // an answer is parsed and goes to `send` as a value.
    explicit Reply(std::function<void(bool ok, Json value)> send,
                   std::function<void(std::string json_text)> send_text = {});
    void resolve(Json value) const;
    // Resolves with the value that `json_text` spells; the page gets these bytes as they are, so
    // they must be one valid JSON value. Where they must be parsed, a text that does not parse
    // rejects the call with "the command's answer is not JSON".
    void resolve_text(std::string json_text) const;
    void reject(Json value) const;
    // A rejection whose value is the JSON string `text`.
    void reject_text(std::string_view text) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call from a page: `window_label` and `origin` come from the browser, never the page.
struct Invoke {
    std::string command;
    Json payload;
    std::string window_label;
    std::string webview_label;
    std::string origin;
    Reply reply;
};

// Returns false when it does not know the command; the framework then rejects the call with
// "Command {} not found". It may keep `call.reply` and answer later from another thread. It runs
// on the event loop, one call at a time, except for the commands of `OffLoopCommands`.
using CommandHandler = std::function<bool(const AppHandle&, Invoke& call)>;
// Names the commands whose calls go to the command handler at once, on the engine thread that
// received them, instead of through the event loop, once the set-up hook has run (calls before
// that wait for it on the loop): for commands that only start a task of their own, which then
// skip a hop between threads. For these the handler must not block and must not touch what only
// the loop may; such a call may overtake calls still queued for the loop. Called on engine threads.
using OffLoopCommands = std::function<bool(std::string_view command)>;

// ---------------------------------------------------------------------------------------------
// Events.

struct Event {
    std::string name;
    Json payload;
    std::string source_label;  // the sending web view ("" for the back end)
};
using Listener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// ---------------------------------------------------------------------------------------------
// Access rules: which documents may use which bridge operations.

namespace permission {
inline constexpr std::string_view invoke = "invoke";  // the application's commands
inline constexpr std::string_view emit = "event:emit";
inline constexpr std::string_view emit_to = "event:emit_to";
inline constexpr std::string_view listen = "event:listen";
inline constexpr std::string_view unlisten = "event:unlisten";
// Window operations a page may ask for its own window: "window:NAME" for the names of
// `window_operations()`.
std::string window(std::string_view operation);
}  // namespace permission
// The names of `window_operations()`, in their order.
const std::vector<std::string>& window_operation_names();
// invoke, the four event operations and the window getters.
std::set<std::string> core_default_permissions();
std::set<std::string> event_permissions();

// A document qualifies when its window label matches one of `windows` (globs with '*') and its
// origin is one of the app's own origins listed in `schemes` (scheme names; "app" is the
// built-in pages) or one of `remote_origins` (exact "scheme://host[:port]").
// `development_origins` count only in development builds (TW_DEVELOPMENT).
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> schemes;
    std::vector<std::string> remote_origins;
    std::vector<std::string> development_origins;
    std::set<std::string> permissions;
};
bool development_build();
bool label_matches(std::string_view glob, std::string_view label);
// The permissions a document of `origin` in window `label` holds under `capabilities`.
std::set<std::string> granted_permissions(const std::vector<Capability>& capabilities, std::string_view label,
                                          std::string_view origin);
// "scheme://host[:port]" of an absolute URL (default ports left out), "null" when opaque.
std::string origin_of(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Windows.

struct Size {
    double width = 0;
    double height = 0;
};
struct Position {
    double x = 0;
    double y = 0;
};
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class PageLoad { Started, Finished };

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    double expires = -1;
    bool http_only = false;
    bool secure = false;
};

struct WindowEvent {
    enum class Kind { Resized, Moved, Focused, CloseRequested, Destroyed };
    Kind kind;
    Size size;          // Resized: physical pixels
    Position position;  // Moved
    bool focused = false;
    // CloseRequested: refuse the close (the window stays).
    void prevent_close() const;
    std::shared_ptr<bool> prevented;
};

struct NewWindowRequest {
    std::string url;
    std::optional<Position> position;
    std::optional<Size> size;
    std::string opener_label;
    // The paused popup the browser already made for the request; a window built with it as
    // `WindowBuilder::adopt` inside the handler takes it over (so the opener keeps its handle).
    // Empty when there is none.
    std::string popup_id;
};

struct WindowBuilder;
// Allow: the browser opens the page in a window of its own, outside the framework.
// Deny: nothing opens. Create: the page opens in a framework window, either `window` (built by
// the handler with the request's popup to adopt) or one built from `builder` (its url is the
// requested one; it shares the opener's browser and takes over the popup).
struct NewWindowResponse {
    enum class Kind { Allow, Deny, Create };
    Kind kind = Kind::Deny;
    std::shared_ptr<WindowBuilder> builder;
    std::shared_ptr<Window> window;
    static NewWindowResponse allow() { return {Kind::Allow, nullptr, nullptr}; }
    static NewWindowResponse deny() { return {Kind::Deny, nullptr, nullptr}; }
    static NewWindowResponse create(WindowBuilder builder);
    static NewWindowResponse create(Window window);
};

struct InitScript {
    std::string source;
    bool main_frame_only = false;
};

// A window with a web view, or (with `parent`) a child web view placed inside another window's
// area. `url` is absolute, or a path of the built-in pages (resolved by `AppHandle::app_url`).
struct WindowBuilder {
    std::string label;
    std::string url;
    std::string title;
    Size size{800, 600};  // inner, logical pixels
    std::optional<Size> min_size;
    std::optional<Position> position;
    bool center = false;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool resizable = true;
    bool skip_taskbar = false;
    // Stays above the program's other windows while shown (the splash over the window it waits for).
    bool always_on_top = false;
    bool shadow = true;
    std::string browser_args;  // additional browser arguments, space-separated ("..." keeps spaces)
    std::optional<Rgba> background;
    // The frame's own colour, shown until the page has painted, where it is not `background`: a
    // wallpaper view waits on black while its page keeps the browser's default background.
    std::optional<Rgba> frame_colour;
    std::vector<InitScript> init_scripts;
    // A window that only covers the wait for another (a splash for the main window): its page
    // starts once the window labelled `yields_to` has painted its page (or is gone), or at the
    // latest `yield_limit` after the browser is ready, so it never takes the browser's time from
    // the page people wait for.
    std::string yields_to;
    std::chrono::milliseconds yield_limit{400};
    std::string parent;  // child web view of this window
    // The paused popup of a new-window request (`NewWindowRequest::popup_id`) this window takes
    // over instead of opening a page of its own; its page is the one the opener asked for.
    std::string adopt;
    std::function<void(const Window&, PageLoad, const std::string& url)> on_page_load;
    std::function<bool(const std::string& url)> on_navigation;  // false: the navigation is cancelled
    // A main-frame document that did not load (a network error, an HTTP error status): called on
    // the browser's thread with its address and the reason, it answers the page shown instead of
    // the browser's own error page. Must return quickly.
    std::function<std::string(const std::string& url, const std::string& reason)> on_load_failed;
    std::function<NewWindowResponse(const NewWindowRequest&)> on_new_window;
    std::function<void(const Window&, const std::string& title)> on_document_title;
    std::function<void(const Window&, const WindowEvent&)> on_window_event;

    WindowBuilder() = default;
    WindowBuilder(std::string label_, std::string url_) : label(std::move(label_)), url(std::move(url_)) {}
};

// A handle on a window or child web view; copies share it. Operations on a window that is gone
// fail with "window {} not found".
class Window {
public:
    Window() = default;
    explicit Window(std::shared_ptr<WebviewCore> core);

    const std::string& label() const;
    // The window holding this web view (its own label, or the parent's for a child web view).
    std::string window_label() const;
    // The additional browser arguments it was built with (its browser environment).
    std::string browser_args() const;
    bool exists() const;

    Status show() const;
    Status hide() const;
    // Raises a close request (refusable by the window-event handler), then destroys.
    Status close() const;
    Status destroy() const;
    Status set_focus() const;
    Status minimize() const;
    Status unminimize() const;
    Status maximize() const;
    Status unmaximize() const;
    Status toggle_maximize() const;
    Status start_dragging() const;
    Status center() const;
    Status set_title(std::string title) const;
    Status set_size(Size logical) const;
    Status set_min_size(std::optional<Size> logical) const;
    Status set_position(Position logical) const;
    Status set_bounds(Position logical, Size size) const;  // child web views: relative to the parent
    Status set_ignore_cursor_events(bool ignore) const;
    Status navigate(std::string url) const;
    Status reload() const;
    // Runs a script in the page without waiting for it.
    Status eval(std::string script) const;
    // Runs a script and gives its value (a promise is awaited).
    std::future<Result<Json>> evaluate(std::string script) const;
    Status set_muted(bool muted) const;
    std::future<Result<std::string>> capture_png() const;
    // Every cookie of the web view's profile, of every domain; deleting matches name, domain and
    // path exactly. Both wait for the browser, so they fail when called on the event-loop thread.
    std::future<Result<std::vector<Cookie>>> cookies() const;
    std::future<Status> delete_cookie(const Cookie& cookie) const;

    Result<Size> inner_size() const;  // physical pixels
    Result<Position> outer_position() const;
    double scale_factor() const;
    Result<bool> is_visible() const;
    Result<bool> is_maximized() const;
    Result<bool> is_minimized() const;
    Result<std::string> url() const;
    Result<std::string> title() const;
    // The native window (an X11 window id); fails until the window is realised.
    Result<std::uint64_t> native_handle() const;

    void on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const;

    const std::shared_ptr<WebviewCore>& core() const { return core_; }

private:
    std::shared_ptr<WebviewCore> core_;
};

// The window operations a page may ask for its own window, declared once. A page calls
// `window.__TW__.window.<page_name>()`, which reaches the bridge as "window/NAME"; the permission
// `permission::window(NAME)` of a capability allows it; `run` is what the framework does then.
struct WindowOperation {
    enum class Arguments { None };  // what the page passes
    std::string_view name;
    std::string_view page_name;
    Arguments arguments = Arguments::None;
    Status (Window::*run)() const = nullptr;
};
std::span<const WindowOperation> window_operations();
// The operation of that name; null for none.
const WindowOperation* find_window_operation(std::string_view name);

// ---------------------------------------------------------------------------------------------
// Tray icon.

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
    Position position;
};
struct TrayMenuEvent {
    std::string id;
};
struct TrayBuilder {
    std::string id;
    std::string icon_png;  // PNG bytes; the app's icon when empty
    std::string tooltip;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(const TrayIconEvent&)> on_icon_event;
    std::function<void(const AppHandle&, const TrayMenuEvent&)> on_menu_event;
};
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual Status set_visible(bool visible) = 0;
    virtual Status set_tooltip(std::string tooltip) = 0;
    virtual Status set_menu(std::vector<MenuItem> menu) = 0;
    virtual std::vector<MenuItem> menu() const = 0;
    virtual bool embedded() const = 0;  // a tray host shows it
    virtual std::uint64_t native_handle() const = 0;
};

// ---------------------------------------------------------------------------------------------
// The application.

struct EmbeddedAsset {
    std::string bytes;
    std::string content_type;  // guessed from the path when empty
};

struct Context {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string icon_png;  // the default window icon
    std::vector<Capability> capabilities;
    // Built-in pages served at their paths ("/index.html") on the app's own origin.
    std::map<std::string, EmbeddedAsset> assets;
};

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind;
    std::optional<int> code;  // ExitRequested: the exit code asked for, none after the last window closed
    // ExitRequested without a code: stay running. A request with a code cannot be refused.
    void prevent_exit() const;
    std::shared_ptr<bool> prevented;
};

// Which web view to use: real Chromium or the in-process test engine.
enum class EngineKind { Chromium, Test };

struct ChromiumOptions {
    std::filesystem::path executable;   // empty: the system's Chromium
    std::filesystem::path profile_root;  // profile folders live below it (required)
    bool headless = false;               // --headless=new, for tests that need no screen
    std::string extra_args;              // added to every browser (as `browser_args`)
    // Scheme bodies of at least this many bytes (GETs of subresources) reach the browser through
    // a private loopback HTTP relay instead of the DevTools pipe; max(): never.
    std::uint64_t relay_min_body = 256 * 1024;
    // The default browser (no extra arguments) starts when the app is built instead of with the
    // first window that needs it: the program's own set-up then runs while the browser starts.
    bool start_early = false;
    // When set, every page's uncaught exceptions, console errors and browser error entries
    // (a failed load) are handed to it with the web view's label, on the DevTools reader's
    // thread. It turns on the Runtime and Log domains of each page, so it is for tests and
    // diagnostics, not for the program's everyday run.
    std::function<void(const std::string& label, const std::string& text)> on_page_error;
    // Pages on these origins ("http://skin.localhost") have their console messages, uncaught
    // exceptions and the browser's warnings and errors about them (a refused or failed request)
    // written to the log with the page's address: one line each, cut at kPageConsoleLineBytes,
    // and at most kPageConsoleLines lines per page in kPageConsoleWindow.
    std::vector<std::string> console_log_origins;
};
inline constexpr std::size_t kPageConsoleLineBytes = 2000;
inline constexpr int kPageConsoleLines = 50;
inline constexpr std::chrono::seconds kPageConsoleWindow{10};
// The log target of those lines.
inline constexpr std::string_view kPageConsoleLogTarget = "page_console";

class TestEngine;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core);

    const Context& context() const;
    // The full address of a built-in page path ("index.html" -> "http://app.localhost/index.html").
    std::string app_url(std::string_view path) const;

    Result<Window> build_window(WindowBuilder builder) const;
    std::optional<Window> window(std::string_view label) const;
    std::optional<Window> webview(std::string_view label) const;
    std::vector<Window> windows() const;

    // Events to pages (every page allowed to listen) and to back-end listeners.
    Status emit(std::string_view name, Json payload) const;
    Status emit_to(std::string_view label, std::string_view name, Json payload) const;
    // Back-end listeners of events pages emit (and of the back end's own emits).
    ListenerId listen(std::string name, Listener listener) const;
    ListenerId listen_any(Listener listener) const;
    void unlisten(ListenerId id) const;

    template <class T>
    void manage(std::shared_ptr<T> state) const {
        manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    void run_on_main_thread(std::function<void()> task) const;
    bool is_main_thread() const;
    // Ends the event loop with `code` (callable from any thread; cannot be refused).
    void exit(int code) const;

    Result<std::shared_ptr<TrayIcon>> build_tray(TrayBuilder builder) const;
    std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) const;
    std::shared_ptr<TrayIcon> remove_tray_by_id(std::string_view id) const;

    // The in-process engine, when the app runs on it (tests).
    TestEngine* test_engine() const;

    const std::shared_ptr<AppCore>& core() const { return core_; }

private:
    void manage_any(std::type_index type, std::shared_ptr<void> state) const;
    std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<AppCore> core_;
};

class App {
public:
    explicit App(std::shared_ptr<AppCore> core);
    ~App();
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;

    AppHandle handle() const;
    // Runs the set-up hook, then the event loop on this thread until the app exits; gives the exit code.
    int run(std::function<void(const AppHandle&, const RunEvent&)> on_event = {});

private:
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder();
    // A second launch hands its arguments and working folder to the first instance, whose
    // callback runs on the main thread, and then ends with status 0.
    Builder& single_instance(std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> cb);
    Builder& register_uri_scheme(std::string name, SchemeHandler handler);
    Builder& setup(std::function<Status(const AppHandle&)> hook);
    Builder& invoke_handler(CommandHandler handler, OffLoopCommands off_loop = {});
    Builder& engine(EngineKind kind);
    Builder& chromium(ChromiumOptions options);
    // Process arguments for the single-instance hand-over (default: none).
    Builder& args(std::vector<std::string> args);
    // The single-instance socket folder (default: the user's private runtime folder).
    Builder& runtime_dir(std::filesystem::path dir);

    Result<App> build(Context context);

private:
    std::shared_ptr<AppCore> core_;
};

}  // namespace webview
