// The application core: registry of windows, the event loop, requests to the app's own hosts,
// the page bridge's calls and events, managed state and the exit path. Engine-independent.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/log_escape.hpp"
#include "platform/webview/exit_hooks.hpp"
#include "platform/webview/internal.hpp"
#include "platform/webview/single_instance.hpp"
#include "platform/webview/test_engine.hpp"

namespace webview {

namespace wlog = base::log;

// ---------------------------------------------------------------------------------------------
// Small types.

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    // Names compare without regard to case; when a header occurs twice, the first value wins.
    for (const auto& h : headers) {
        if (base::ascii_iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

namespace {
// Streams at most `length` bytes from a file it owns and closes. left_ counts down with each read,
// while size_ keeps the length given at the start.
class FileBody : public BodySource {
public:
    FileBody(std::FILE* f, std::uint64_t length) : file_(f), left_(length), size_(length) {}
    ~FileBody() override { std::fclose(file_); }
    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        if (left_ == 0) return 0;
        // The smaller value is chosen in 64 bits before narrowing, so a long remainder is not cut
        // off: 100 bytes left and a buffer of 4096 ask for 100.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
        std::size_t got = std::fread(buf, 1, want, file_);
        left_ -= got;
        // The end of the file or a read error ends the body, and later reads return 0 without
        // touching the file.
        if (got == 0) left_ = 0;
        return got;
    }

private:
    std::FILE* file_;
    std::uint64_t left_;
    std::uint64_t size_;
};
}  // namespace

Result<std::shared_ptr<BodySource>> file_body(const std::filesystem::path& path, std::uint64_t offset,
                                              std::uint64_t length) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return base::failf("open {}", path.string());
    if (offset > 0 && fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
        // No FileBody owns the file yet, so it has to be closed by hand on this path.
        std::fclose(f);
        return base::failf("seek {}", path.string());
    }
    return std::shared_ptr<BodySource>(std::make_shared<FileBody>(f, length));
}

// Shared by all copies of a Responder. `done` lets one answer through, and when the last copy goes
// without having answered, the destructor sends a 500, so a request is not left waiting.
struct Responder::State {
    std::function<void(Response)> send;
    std::atomic<bool> done{false};
    ~State() {
        if (!done.exchange(true) && send) send(Response{500, {}, "internal error", nullptr});
    }
};
Responder::Responder(std::function<void(Response)> send) : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
}
void Responder::respond(Response response) const {
    // The exchange decides and marks in one step: of two threads answering at once, just one gets
    // to send.
    if (state_->done.exchange(true)) return;
    state_->send(std::move(response));
}

// The same one-answer rule for a command's reply. Value, text and rejection share `done`, and a
// reply dropped by its handler turns into a rejection that the page can see.
struct Reply::State {
    std::function<void(bool, Json)> send;
    std::function<void(std::string)> send_text;
    std::atomic<bool> done{false};
    ~State() {
        if (!done.exchange(true) && send) send(false, Json("the command was dropped without an answer"));
    }
};
Reply::Reply(std::function<void(bool, Json)> send, std::function<void(std::string)> send_text)
    : state_(std::make_shared<State>()) {
    state_->send = std::move(send);
    state_->send_text = std::move(send_text);
}
void Reply::resolve(Json value) const {
    if (!state_->done.exchange(true)) state_->send(true, std::move(value));
}
void Reply::resolve_text(std::string json_text) const {
    // Without a sender for text, the text is parsed and goes out as a value. `done` is not touched
    // here, because resolve or reject sets it.
    if (!state_->send_text) {
        boost::system::error_code ec;
        Json value = boost::json::parse(json_text, ec);
        if (ec) return reject(Json("the command's answer is not JSON"));
        return resolve(std::move(value));
    }
    // Not parsed again: the point of a text answer is that the bytes go out as written.
    if (!state_->done.exchange(true)) state_->send_text(std::move(json_text));
}
void Reply::reject(Json value) const {
    if (!state_->done.exchange(true)) state_->send(false, std::move(value));
}
void Reply::reject_text(std::string_view text) const { reject(Json(text)); }

void WindowEvent::prevent_close() const {
    // The flag is shared by the event's copies, so a handler holding a const event can still set
    // it. Events that cannot be prevented carry null, and the call then does nothing.
    if (prevented) *prevented = true;
}
void RunEvent::prevent_exit() const {
    if (prevented) *prevented = true;
}
// A Create response carries one of two pointers: here a builder for a window still to be made, in
// the overload below a window that already exists.
NewWindowResponse NewWindowResponse::create(WindowBuilder builder) {
    return {Kind::Create, std::make_shared<WindowBuilder>(std::move(builder)), nullptr};
}
NewWindowResponse NewWindowResponse::create(Window window) {
    return {Kind::Create, nullptr, std::make_shared<Window>(std::move(window))};
}

// ---------------------------------------------------------------------------------------------
// Window.

Window::Window(std::shared_ptr<WebviewCore> core) : core_(std::move(core)) {}

const std::string& Window::label() const {
    // A reference is returned, so the empty label of a handle without a core must outlive the
    // call.
    static const std::string none;
    return core_ ? core_->label : none;
}
// A webview placed inside a window answers with its parent's label. handle_ipc uses the same rule
// when it looks up permissions.
std::string Window::window_label() const {
    if (!core_) return "";
    return core_->builder.parent.empty() ? core_->label : core_->builder.parent;
}
std::string Window::browser_args() const { return core_ ? core_->builder.browser_args : std::string(); }
bool Window::exists() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return !core_->destroyed;
}

namespace {
// Runs `op` on the backend of a live window.
template <class F>
Status with_backend(const std::shared_ptr<WebviewCore>& core, F&& op) {
    if (!core) return base::fail("window not found");
    {
        // The lock covers just the check and is released before `op` runs. Operations such as
        // show() take this mutex themselves, and it is not recursive. A window whose backend is
        // not stored yet is reported in the same way as a destroyed one.
        std::lock_guard lock(core->mutex);
        if (core->destroyed || !core->backend) return base::failf("window {} not found", core->label);
    }
    op(*core->backend);
    return {};
}
template <class T, class F>
std::future<Result<T>> with_backend_async(const std::shared_ptr<WebviewCore>& core, F&& op) {
    // Shared because the backend's callback may outlive this call. The callback may run once at
    // most, since a second set_value throws.
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    auto st = with_backend(core, [&](WebviewBackend& b) {
        op(b, [promise](Result<T> r) { promise->set_value(std::move(r)); });
    });
    // with_backend failed before running `op`, so nothing else can have filled the promise.
    if (!st) promise->set_value(std::unexpected(st.error()));
    return future;
}
}  // namespace

// The new state is stored first, in a scope of its own, so that the mutex is free when the backend
// is called. hide, minimize, maximize, their opposites and set_title keep the same order.
// is_visible and its siblings read the stored value and do not ask the backend.
Status Window::show() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->visible = true;
        }
        b.set_visible(true);
    });
}
Status Window::hide() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->visible = false;
        }
        b.set_visible(false);
    });
}
// Asks instead of forcing: the request goes through the window's handlers, which can prevent it,
// and the window is destroyed later on the event loop. Success here means that the request was
// passed on. destroy() skips the handlers' say.
Status Window::close() const {
    if (!exists()) return base::failf("window {} not found", label());
    auto app = core_->app.lock();
    if (!app) return base::fail("the application is gone");
    WindowEvent e{WindowEvent::Kind::CloseRequested};
    app->report_window_event(core_, std::move(e));
    return {};
}
Status Window::destroy() const {
    return with_backend(core_, [&](WebviewBackend& b) { b.destroy(); });
}
Status Window::set_focus() const {
    return with_backend(core_, [](WebviewBackend& b) { b.focus(); });
}
Status Window::minimize() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->minimized = true;
        }
        b.set_minimized(true);
    });
}
Status Window::unminimize() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->minimized = false;
        }
        b.set_minimized(false);
    });
}
Status Window::maximize() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->maximized = true;
        }
        b.set_maximized(true);
    });
}
Status Window::unmaximize() const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->maximized = false;
        }
        b.set_maximized(false);
    });
}
Status Window::toggle_maximize() const {
    // A state that cannot be read counts as not maximized; maximize() then returns the error for a
    // window that is gone.
    bool now = is_maximized().value_or(false);
    return now ? unmaximize() : maximize();
}
Status Window::start_dragging() const {
    return with_backend(core_, [](WebviewBackend& b) { b.start_dragging(); });
}
Status Window::center() const {
    return with_backend(core_, [](WebviewBackend& b) { b.center(); });
}
Status Window::set_title(std::string title) const {
    return with_backend(core_, [&](WebviewBackend& b) {
        {
            std::lock_guard lock(core_->mutex);
            core_->title = title;
        }
        b.set_title(title);
    });
}
Status Window::set_size(Size logical) const {
    // Zero and negative sizes are refused before the backend is reached; set_bounds applies the
    // same rule.
    if (logical.width <= 0 || logical.height <= 0) return base::fail("window size must be positive");
    // Just the size is passed, as set_position passes just the position. The stored size is left
    // alone here; report_window_event updates it when the engine reports the change.
    return with_backend(core_, [&](WebviewBackend& b) { b.set_geometry(std::nullopt, logical); });
}
Status Window::set_min_size(std::optional<Size> logical) const {
    return with_backend(core_, [&](WebviewBackend& b) { b.set_min_size(logical); });
}
Status Window::set_position(Position logical) const {
    return with_backend(core_, [&](WebviewBackend& b) { b.set_geometry(logical, std::nullopt); });
}
Status Window::set_bounds(Position logical, Size size) const {
    if (size.width <= 0 || size.height <= 0) return base::fail("window size must be positive");
    return with_backend(core_, [&](WebviewBackend& b) { b.set_geometry(logical, size); });
}
Status Window::set_ignore_cursor_events(bool ignore) const {
    return with_backend(core_, [&](WebviewBackend& b) { b.set_ignore_cursor_events(ignore); });
}
Status Window::navigate(std::string url) const {
    // A full address with its scheme is required: "page.html" is refused here, whereas
    // build_window would expand it to an address of the app's host.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return base::failf("invalid url {}: {}", url, parsed.error().message());
    return with_backend(core_, [&](WebviewBackend& b) { b.navigate(url); });
}
Status Window::reload() const {
    return with_backend(core_, [](WebviewBackend& b) { b.reload(); });
}
Status Window::eval(std::string script) const {
    // The null callback means that nobody receives the script's result; evaluate() is the variant
    // that returns it.
    return with_backend(core_, [&](WebviewBackend& b) { b.evaluate(script, nullptr); });
}
std::future<Result<Json>> Window::evaluate(std::string script) const {
    return with_backend_async<Json>(core_, [&](WebviewBackend& b, auto done) { b.evaluate(script, done); });
}
Status Window::set_muted(bool muted) const {
    return with_backend(core_, [&](WebviewBackend& b) { b.set_muted(muted); });
}
std::future<Result<std::string>> Window::capture_png() const {
    return with_backend_async<std::string>(core_, [](WebviewBackend& b, auto done) { b.capture_png(done); });
}
namespace {
// The cookie store answers through the event loop in the test engine, and a caller there would
// wait for itself: such calls fail at once.
bool on_event_loop(const std::shared_ptr<WebviewCore>& core) {
    if (!core) return false;
    auto app = core->app.lock();
    // If the application is already gone there is no loop to block, and the answer is false.
    return app && app->main_thread.load() == std::this_thread::get_id();
}
constexpr std::string_view cookies_off_loop = "cookies are read and changed off the event-loop thread";
}  // namespace

std::future<Result<std::vector<Cookie>>> Window::cookies() const {
    if (on_event_loop(core_)) {
        // The future shares the promise's state, so it stays valid and ready after this local
        // promise is gone.
        std::promise<Result<std::vector<Cookie>>> refused;
        refused.set_value(base::fail(std::string(cookies_off_loop)));
        return refused.get_future();
    }
    return with_backend_async<std::vector<Cookie>>(core_, [](WebviewBackend& b, auto done) { b.cookies(done); });
}
std::future<Status> Window::delete_cookie(const Cookie& cookie) const {
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    // Checked before the backend is asked: waiting on the loop for an answer that itself needs the
    // loop would never end.
    if (on_event_loop(core_)) {
        promise->set_value(base::fail(std::string(cookies_off_loop)));
        return future;
    }
    auto st = with_backend(core_, [&](WebviewBackend& b) {
        b.delete_cookie(cookie, [promise](Status s) { promise->set_value(std::move(s)); });
    });
    if (!st) promise->set_value(st);
    return future;
}

namespace {
// Returns a copy made under the window's lock. Once the window is destroyed the caller gets an
// error, even though the last values are still stored.
template <class T, class F>
Result<T> read_state(const std::shared_ptr<WebviewCore>& core, F&& get) {
    if (!core) return base::fail("window not found");
    std::lock_guard lock(core->mutex);
    if (core->destroyed) return base::failf("window {} not found", core->label);
    return get(*core);
}
}  // namespace

Result<Size> Window::inner_size() const {
    return read_state<Size>(core_, [](const WebviewCore& c) { return c.size; });
}
Result<Position> Window::outer_position() const {
    return read_state<Position>(core_, [](const WebviewCore& c) { return c.position; });
}
// Has no way to report an error: a handle without a core gives 1.0, and a destroyed window gives
// its last known scale.
double Window::scale_factor() const {
    if (!core_) return 1.0;
    std::lock_guard lock(core_->mutex);
    return core_->scale;
}
Result<bool> Window::is_visible() const {
    return read_state<bool>(core_, [](const WebviewCore& c) { return c.visible; });
}
Result<bool> Window::is_maximized() const {
    return read_state<bool>(core_, [](const WebviewCore& c) { return c.maximized; });
}
Result<bool> Window::is_minimized() const {
    return read_state<bool>(core_, [](const WebviewCore& c) { return c.minimized; });
}
Result<std::string> Window::url() const {
    return read_state<std::string>(core_, [](const WebviewCore& c) { return c.url; });
}
Result<std::string> Window::title() const {
    return read_state<std::string>(core_, [](const WebviewCore& c) { return c.title; });
}
Result<std::uint64_t> Window::native_handle() const {
    return read_state<std::uint64_t>(core_, [](const WebviewCore& c) -> Result<std::uint64_t> {
        // The window may exist before the engine has supplied its native handle, which is an error
        // of its own here.
        if (!c.native) return base::failf("window {} has no native window yet", c.label);
        return *c.native;
    });
}
void Window::on_window_event(std::function<void(const Window&, const WindowEvent&)> handler) const {
    if (!core_) return;
    // Events are delivered from a copy of this list, so a handler may add another one; the new
    // handler is not part of the delivery under way.
    std::lock_guard lock(core_->mutex);
    core_->event_handlers.push_back(std::move(handler));
}

// ---------------------------------------------------------------------------------------------
// AppHandle.

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

const Context& AppHandle::context() const { return core_->context; }

// Leading slashes are dropped, so "/index.html" and "index.html" give the same address.
std::string AppHandle::app_url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("http://{}.localhost/{}", app_host, path);
}

// Checks the builder, enters the window in the registry, and then has the engine create it.
// Registering first claims the label, so of two threads building the same label one fails before
// any native window is made. If the engine fails, the entry is taken out again.
Result<Window> AppHandle::build_window(WindowBuilder builder) const {
    if (builder.label.empty()) return base::fail("a window needs a label");
    for (char c : builder.label)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':'))
            return base::failf("invalid window label {}", builder.label);
    // An empty address becomes about:blank, which has no "://" and is therefore exempted from the
    // step below that turns paths such as "settings.html" into addresses of the app's host.
    if (builder.url.empty()) builder.url = "about:blank";
    if (builder.url.find("://") == std::string::npos && builder.url != "about:blank")
        builder.url = app_url(builder.url);
    auto parsed = boost::urls::parse_uri(builder.url);
    if (!parsed) return base::failf("invalid url {}: {}", builder.url, parsed.error().message());
    if (core_->exiting) return base::fail("the application is exiting");

    auto w = std::make_shared<WebviewCore>();
    w->app = core_;
    w->label = builder.label;
    w->title = builder.title;
    w->visible = builder.visible;
    w->url = builder.url;
    w->size = builder.size;
    // The builder's own handler is first in the list, so it hears each event before handlers added
    // later.
    if (builder.on_window_event) w->event_handlers.push_back(builder.on_window_event);
    // Moved last, because the lines above still read from the builder.
    w->builder = std::move(builder);
    {
        // The parent check and the insertion share one lock, so the parent's entry cannot be
        // removed between them.
        std::lock_guard lock(core_->windows_mutex);
        if (!w->builder.parent.empty() && !core_->windows.contains(w->builder.parent))
            return base::failf("parent window {} not found", w->builder.parent);
        auto [it, inserted] = core_->windows.emplace(w->label, w);
        if (!inserted) return base::failf("a window with the label {} already exists", w->label);
    }
    // Called without windows_mutex, so the engine is free to look up windows while it creates this
    // one.
    auto backend = core_->engine->create(w);
    if (!backend) {
        std::lock_guard lock(core_->windows_mutex);
        core_->windows.erase(w->label);
        return std::unexpected(backend.error());
    }
    {
        std::lock_guard lock(w->mutex);
        // Until this is stored, operations on the window answer that it was not found.
        w->backend = *backend;
    }
    return Window(w);
}

std::optional<Window> AppHandle::window(std::string_view label) const {
    auto w = core_->find(label);
    // A child webview is not a window in its own right; webview() finds both kinds.
    if (!w || !w->builder.parent.empty()) return std::nullopt;
    return Window(w);
}
std::optional<Window> AppHandle::webview(std::string_view label) const {
    auto w = core_->find(label);
    if (!w) return std::nullopt;
    return Window(w);
}
std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (auto& w : core_->all_windows()) out.emplace_back(w);
    return out;
}

Status AppHandle::emit(std::string_view name, Json payload) const {
    if (name.empty()) return base::fail("an event needs a name");
    // An empty target means every webview, and an empty source means the application itself. The
    // payload is still needed after this call, so it is moved only in the next one.
    core_->deliver_event("", std::string(name), payload, "");
    core_->dispatch_to_listeners(Event{std::string(name), std::move(payload), ""});
    return {};
}
Status AppHandle::emit_to(std::string_view label, std::string_view name, Json payload) const {
    if (name.empty()) return base::fail("an event needs a name");
    // Goes to pages alone: listeners added with listen() do not hear an event sent by label.
    core_->deliver_event(std::string(label), std::string(name), payload, "");
    return {};
}
ListenerId AppHandle::listen(std::string name, Listener listener) const {
    std::lock_guard lock(core_->listeners_mutex);
    // Ids count upwards and are not given out again, so an old id cannot remove a newer listener.
    ListenerId id = core_->next_listener++;
    core_->listeners.push_back({id, std::move(name), std::move(listener)});
    return id;
}
// The empty name is the wildcard that dispatch_to_listeners matches with every event.
ListenerId AppHandle::listen_any(Listener listener) const { return listen("", std::move(listener)); }
// A dispatch already posted holds its own copy of the listener, so the listener may still be
// called after this returns.
void AppHandle::unlisten(ListenerId id) const {
    std::lock_guard lock(core_->listeners_mutex);
    std::erase_if(core_->listeners, [id](const ListenerEntry& e) { return e.id == id; });
}

void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
    {
        std::lock_guard lock(core_->state_mutex);
        if (!core_->states_closed && core_->states.emplace(type, state).second) {  // the first registration stays
            // The map is sorted by type, so the order of registration is kept separately;
            // release_app_objects frees the objects in reverse.
            core_->state_order.push_back(type);
            return;
        }
    }
    // Refused (a second registration, or one after the loop ended): `state` goes here, unlocked.
}
// Null when the type was not registered, and again once release_app_objects has emptied the map.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(core_->state_mutex);
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second;
}

void AppHandle::run_on_main_thread(std::function<void()> task) const { core_->post(std::move(task)); }
bool AppHandle::is_main_thread() const { return core_->main_thread.load() == std::this_thread::get_id(); }
void AppHandle::exit(int code) const { core_->request_exit(code); }
// Adds a hook that App::run calls after the loop has ended, starting with the hook added last. A
// handle without a core is ignored.
void on_app_exit(const AppHandle& app, std::function<void()> hook) {
    if (!app.core()) return;
    std::lock_guard lock(app.core()->exit_hooks_mutex);
    app.core()->exit_hooks.push_back(std::move(hook));
}
TestEngine* AppHandle::test_engine() const { return core_->test_engine; }

// ---------------------------------------------------------------------------------------------
// AppCore.

void AppCore::post(std::function<void()> task) {
    {
        std::lock_guard lock(post_mutex);
        // Tested under post_mutex, the lock under which release_app_objects closes the queue, so
        // no task can slip in after the closing. The wrapper may capture a bare `this` because the
        // queue belongs to the core.
        if (!posts_closed) {
            boost::asio::post(main, [this, task = std::move(task)] {
                if (posts_closed) return;  // still queued when the loop ended: dropped unrun
                // An exception that left the task would come out of main.run() and end the loop
                // for everyone.
                try {
                    task();
                } catch (const std::exception& e) {
                    wlog::error(kLogTarget, "main-thread task failed: {}", e.what());
                }
            });
            return;
        }
    }
    // After the end nothing runs on the loop: the task (and what it holds) goes here, unlocked.
}

// Lets go of everything the application handed to the core, as the last step of App::run. Each
// container is swapped out under its lock and emptied after the lock is released, because the
// destructors of application objects may call back into the core and take the same mutex.
void AppCore::release_app_objects() {
    {
        std::lock_guard lock(post_mutex);
        posts_closed = true;
    }
    // The queued tasks hold the core (and whatever they captured): run the queue once, each
    // wrapper dropping its task unrun.
    main.restart();
    // finish_exit stopped the context, and without the restart poll() would return at once and
    // leave the tasks queued.
    main.poll();

    std::map<std::type_index, std::shared_ptr<void>> released;
    std::vector<std::type_index> order;
    {
        std::lock_guard lock(state_mutex);
        states_closed = true;
        released.swap(states);
        order.swap(state_order);
    }
    // Last registered goes first, so an object may still use those registered before it while it
    // is destroyed: A, B, C are freed as C, B, A.
    for (auto it = order.rbegin(); it != order.rend(); ++it) released.erase(*it);
    released.clear();

    std::vector<ListenerEntry> dropped_listeners;
    {
        std::lock_guard lock(listeners_mutex);
        dropped_listeners.swap(listeners);
    }
    dropped_listeners.clear();
    std::map<std::string, std::shared_ptr<WebviewCore>, std::less<>> dropped_windows;
    {
        std::lock_guard lock(windows_mutex);
        dropped_windows.swap(windows);
    }
    // The engine is down: a window handle kept elsewhere now reports its window gone, and the
    // handlers added to it go (the builder's stay: they are read without the window's lock).
    for (auto& [_, w] : dropped_windows) {
        std::lock_guard lock(w->mutex);
        w->destroyed = true;
        w->event_handlers.clear();
    }
    dropped_windows.clear();
    std::vector<std::function<void()>> late_hooks;  // added after the hooks ran: never run
    {
        std::lock_guard lock(exit_hooks_mutex);
        late_hooks.swap(exit_hooks);
    }
    late_hooks.clear();
    // A callback that captured an AppHandle would keep alive the very core that stores it;
    // dropping it breaks the cycle.
    on_run_event = nullptr;
}

std::shared_ptr<WebviewCore> AppCore::find(std::string_view label) {
    // The returned pointer keeps the window's state alive even if the entry is removed right after
    // the lock is released. An unknown label gives null.
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
}

std::string AppCore::window_class() const { return context.product_name.empty() ? "webview" : context.product_name; }

Status AppCore::open_window(WindowBuilder builder) {
    auto built = handle().build_window(std::move(builder));
    if (!built) return std::unexpected(built.error());
    return {};
}

void AppCore::report_page_error(const std::string& label, const std::string& text) {
    if (chromium.on_page_error) chromium.on_page_error(label, text);
}

// Returns a snapshot, so that callers can loop without holding windows_mutex. Destroying a window
// from such a loop can lead to report_destroyed, which takes that mutex and erases from the map.
std::vector<std::shared_ptr<WebviewCore>> AppCore::all_windows() {
    std::lock_guard lock(windows_mutex);
    std::vector<std::shared_ptr<WebviewCore>> out;
    for (auto& [_, w] : windows) out.push_back(w);
    return out;
}

// The address and origin change at once on the calling thread, since deliver_event judges a page's
// permission by the stored origin. Just the builder's handler waits for its turn on the event
// loop.
void AppCore::report_page_load(const std::shared_ptr<WebviewCore>& w, PageLoad kind, const std::string& url) {
    {
        std::lock_guard lock(w->mutex);
        w->url = url;
        w->origin = origin_of(url);
    }
    if (!w->builder.on_page_load) return;
    post([w, kind, url] {
        if (w->builder.on_page_load) w->builder.on_page_load(Window(w), kind, url);
    });
}

// The document's title goes to the handler alone; the title that Window::title() returns is not
// changed by it.
void AppCore::report_title(const std::shared_ptr<WebviewCore>& w, const std::string& title) {
    if (!w->builder.on_document_title) return;
    post([w, title] { w->builder.on_document_title(Window(w), title); });
}

// Updates the stored size or position immediately, then calls the handlers later on the event
// loop. A window already marked destroyed reports nothing more through here.
void AppCore::report_window_event(const std::shared_ptr<WebviewCore>& w, WindowEvent event) {
    {
        std::lock_guard lock(w->mutex);
        if (w->destroyed) return;
        if (event.kind == WindowEvent::Kind::Resized) w->size = event.size;
        if (event.kind == WindowEvent::Kind::Moved) w->position = event.position;
    }
    post([self = shared_from_this(), w, event]() mutable {
        std::vector<std::function<void(const Window&, const WindowEvent&)>> handlers;
        {
            std::lock_guard lock(w->mutex);
            // Copied so that the handlers run without the lock; they may call Window methods that
            // take it.
            handlers = w->event_handlers;
        }
        // One flag shared by all handlers of this request. Each of them is still called after one
        // has prevented the close, and the window is destroyed only if the flag is false at the
        // end.
        if (event.kind == WindowEvent::Kind::CloseRequested) event.prevented = std::make_shared<bool>(false);
        for (auto& h : handlers) h(Window(w), event);
        if (event.kind == WindowEvent::Kind::CloseRequested && !*event.prevented) {
            if (w->backend) w->backend->destroy();
        }
    });
}

// Takes a window out of the registry, destroys the webviews inside it, and then tells its
// handlers. The `destroyed` mark makes a second report for the same window return at once.
void AppCore::report_destroyed(const std::shared_ptr<WebviewCore>& w) {
    {
        std::lock_guard lock(w->mutex);
        if (w->destroyed) return;
        w->destroyed = true;
    }
    std::vector<std::shared_ptr<WebviewCore>> children;
    bool last = false;
    {
        std::lock_guard lock(windows_mutex);
        auto it = windows.find(w->label);
        // The label may belong to another window by now, so the entry goes only if it is still
        // this one.
        if (it != windows.end() && it->second == w) windows.erase(it);
        for (auto& [_, c] : windows)
            if (c->builder.parent == w->label) children.push_back(c);
        // Child webviews do not count: `last` is true as soon as no window without a parent
        // remains. It is worked out under the same lock as the removal, so it matches the registry
        // at that moment.
        last = std::none_of(windows.begin(), windows.end(), [](auto& e) { return e.second->builder.parent.empty(); });
    }
    // Done after windows_mutex is released, because destroying a child may report back into this
    // method.
    for (auto& c : children)
        if (c->backend) c->backend->destroy();
    post([self = shared_from_this(), w, last] {
        std::vector<std::function<void(const Window&, const WindowEvent&)>> handlers;
        {
            std::lock_guard lock(w->mutex);
            handlers = w->event_handlers;
        }
        WindowEvent e{WindowEvent::Kind::Destroyed};
        for (auto& h : handlers) h(Window(w), e);
        // The parent test keeps a child that closes after its window from asking a second time.
        // The request carries no code, so the application may prevent it and stay running without
        // windows.
        if (last && w->builder.parent.empty() && !self->exiting) self->request_exit(std::nullopt);
    });
}

void AppCore::report_new_window(const std::shared_ptr<WebviewCore>& w, NewWindowRequest request,
                                std::function<void(NewWindowResponse)> decide) {
    // Without a handler the answer is given at once on the calling thread. Otherwise the handler
    // runs on the event loop, and `decide` is called from there after this method has returned.
    if (!w->builder.on_new_window) {
        decide(NewWindowResponse::allow());
        return;
    }
    post([w, request = std::move(request), decide = std::move(decide)] {
        decide(w->builder.on_new_window(request));
    });
}

void AppCore::report_navigation(const std::shared_ptr<WebviewCore>& w, std::string url, std::function<void(bool)> decide) {
    // The same split as for new windows: no handler means that the navigation goes ahead
    // immediately.
    if (!w->builder.on_navigation) {
        decide(true);
        return;
    }
    post([w, url = std::move(url), decide = std::move(decide)] { decide(w->builder.on_navigation(url)); });
}

// Lists the bridge, the app's own pages and each registered scheme, the same hosts that
// handle_request tells apart.
std::vector<std::string> AppCore::intercepted_hosts() const {
    std::vector<std::string> hosts = {std::string(ipc_host), std::string(app_host)};
    for (auto& [name, _] : schemes) hosts.push_back(name);
    return hosts;
}

namespace {
// The NAME of http://NAME.localhost/..., or empty.
std::string scheme_host(std::string_view url) {
    constexpr std::string_view prefix = "http://";
    if (url.substr(0, prefix.size()) != prefix) return "";
    auto rest = url.substr(prefix.size());
    auto end = rest.find_first_of("/?#");
    auto host = rest.substr(0, end);
    constexpr std::string_view suffix = ".localhost";
    // The `<=` also turns away a host that is nothing but the suffix, which would leave an empty
    // name.
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return "";
    std::string name(host.substr(0, host.size() - suffix.size()));
    // Scheme names are stored in lower case by register_uri_scheme, so the lookup has to use the
    // same form.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string url_path(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "";
    // path() returns the decoded form, so "/my%20page.html" is looked up among the assets as "/my
    // page.html".
    return std::string(parsed->path());
}
}  // namespace

// Routes a request by host: bridge calls first, then the app's assets, then registered schemes.
// The first two are handled on the calling thread, apart from commands that handle_ipc posts to
// the loop. Scheme handlers run on their own pool, so slow ones do not hold up the caller.
void AppCore::handle_request(const std::shared_ptr<WebviewCore>& w, Request request, Responder responder) {
    std::string host = scheme_host(request.url);
    if (host == ipc_host) {
        handle_ipc(w, request, std::move(responder));
        return;
    }
    if (host == app_host) {
        auto it = context.assets.find(url_path(request.url));
        if (it == context.assets.end()) {
            responder.respond({404, {{"Content-Type", "text/plain"}}, "not found", nullptr});
            return;
        }
        // A type given with the asset wins; otherwise it is derived from the asset's path.
        std::string type = it->second.content_type.empty() ? guess_content_type(it->first) : it->second.content_type;
        responder.respond({200, {{"Content-Type", type}, {"Cache-Control", "no-cache"}}, it->second.bytes, nullptr});
        return;
    }
    // The full name is tried first, and then just its first label is cut off: "one.asset" falls
    // back to "asset", while "a.b.asset" looks for "b.asset".
    auto it = schemes.find(host);
    // A scheme also answers for its sub-hosts (http://LABEL.NAME.localhost/), each an origin of its own.
    if (it == schemes.end())
        if (auto dot = host.find('.'); dot != std::string::npos) it = schemes.find(host.substr(dot + 1));
    if (it == schemes.end()) {
        responder.respond({404, {}, "not found", nullptr});
        return;
    }
    boost::asio::post(scheme_pool, [self = shared_from_this(), handler = it->second, request = std::move(request),
                                    responder = std::move(responder)] {
        try {
            handler(self->handle(), request, responder);
        } catch (const std::exception& e) {
            wlog::error(kLogTarget, "scheme handler failed: {}", e.what());
            // If the handler had already answered before it threw, this second answer is ignored
            // by the Responder.
            responder.respond({500, {}, "internal error", nullptr});
        }
    });
}

namespace {
// The path of an address as it was written (not decoded), without its query or fragment.
std::string_view raw_path(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    auto rest = url.substr(scheme + 3);
    auto at = rest.find_first_of("/?#");
    if (at == std::string_view::npos || rest[at] != '/') return {};
    rest.remove_prefix(at);
    return rest.substr(0, rest.find_first_of("?#"));
}
}  // namespace

// Answers one call from a page's bridge. The body is parsed, the permissions for this window and
// origin are looked up, and the path then selects the route: invoke, emit, listen, unlisten, title
// or a window operation. Each route except title checks its permission before it acts. Commands
// may be answered later through their Reply, the other routes before this method returns.
void AppCore::handle_ipc(const std::shared_ptr<WebviewCore>& w, const Request& request, Responder responder) {
    // A request without the header is treated as coming from the opaque origin "null", and
    // permissions are looked up for that.
    std::string origin = find_header(request.headers, "Origin").value_or("null");
    // A child webview acts under its parent's label, both for permissions and for window
    // operations.
    std::string window_label = w->builder.parent.empty() ? w->label : w->builder.parent;
    // Every answer of the call is sent through this one state, with its headers made when it goes.
    struct Out {
        Responder responder;
        std::string origin;
        Headers headers() const {
            // The caller's origin is sent back because the browser lets a page read a cross-origin
            // answer only if this header allows its origin.
            return {{"Content-Type", "application/json"}, {"Access-Control-Allow-Origin", origin},
                    {"Cache-Control", "no-store"}};
        }
    };
    auto out = std::make_shared<const Out>(Out{std::move(responder), origin});
    auto answer = [out](bool ok, const Json& value) {
        out->responder.respond({ok ? 200 : 400, out->headers(), boost::json::serialize(value), nullptr});
    };
    auto answer_text = [out](std::string text) { out->responder.respond({200, out->headers(), std::move(text), nullptr}); };
    // The browser's preflight question carries no arguments and expects just these headers, so it
    // is answered before the body and permissions are looked at.
    if (request.method == "OPTIONS") {
        Headers h = out->headers();
        h.push_back({"Access-Control-Allow-Methods", "POST"});
        h.push_back({"Access-Control-Allow-Headers", "Content-Type"});
        out->responder.respond({204, h, "", nullptr});
        return;
    }
    // Only the command's name is ever encoded (by the page's bridge), and it is decoded once, below.
    std::string path(raw_path(request.url));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    Json payload = nullptr;
    // A call without a body is valid and has null as its arguments.
    if (!request.body.empty()) {
        boost::system::error_code ec;
        payload = boost::json::parse(request.body, ec);
        if (ec) {
            answer(false, Json("the call's arguments are not JSON"));
            return;
        }
    }
    auto granted = granted_permissions(context.capabilities, window_label, origin);
    auto refuse = [&](std::string_view what) {
        // The names come from the page: escaped, or a page could write log lines of its own.
        wlog::warn(kLogTarget, "refused {} from window {} ({})", wlog::escape(what), wlog::escape(window_label),
                   wlog::escape(origin));
        answer(false, Json(fmt::format("{} is not allowed for window {} at {}", what, window_label, origin)));
    };

    // Gives the empty string when the arguments are not an object, the key is absent or the value
    // is not a string, so the routes below need to test for emptiness alone.
    auto str = [&](std::string_view key) -> std::string {
        if (auto* o = payload.if_object())
            if (auto* v = o->if_contains(key))
                if (auto* s = v->if_string()) return std::string(*s);
        return "";
    };

    if (path.starts_with("invoke/")) {
        std::string command;
        {
            std::string raw = path.substr(7);
            // Decoded after the prefix is cut off, so an encoded slash stays part of the name:
            // "invoke/a%2Fb" is the command "a/b". A malformed escape such as "%zz" leaves the
            // name as it was written.
            auto decoded = boost::urls::make_pct_string_view(raw);
            command = decoded ? decoded->decode() : raw;
        }
        if (!granted.contains(std::string(permission::invoke))) {
            refuse(fmt::format("command {}", command));
            return;
        }
        // If the command is dropped, Reply's state answers first with a JSON rejection carrying
        // the usual headers, before the Responder would fall back to its plain 500.
        Invoke call{std::move(command), std::move(payload), window_label, w->label, origin, Reply(answer, answer_text)};
        // The handler returns false for a command it does not know; no answer has been given then,
        // so the rejection is sent here.
        auto run = [](AppCore& self, Invoke& call) {
            bool handled = self.command_handler && self.command_handler(self.handle(), call);
            if (!handled) call.reply.reject_text(fmt::format("Command {} not found", call.command));
        };
        // Before the set-up has run, every call waits for it on the loop (the commands reach what it makes).
        if (off_loop_commands && set_up.load() && off_loop_commands(call.command)) {
            // Runs on the thread that brought the request, possibly beside tasks of the loop, so
            // off_loop_commands must accept only commands that can bear that.
            run(*this, call);
            return;
        }
        // An exception thrown on the loop is logged by post(). The reply is then released with the
        // task and, if no other copy is held, rejects the call.
        post([self = shared_from_this(), call = std::move(call), run]() mutable { run(*self, call); });
        return;
    }
    if (path == "emit") {
        std::string event = str("event"), target = str("target");
        // Sending to everyone and sending to a target are separate permissions. The target "*"
        // reaches every webview too, but it counts as a target here.
        auto perm = target.empty() ? permission::emit : permission::emit_to;
        if (!granted.contains(std::string(perm))) {
            refuse(fmt::format("emitting {}", event));
            return;
        }
        if (event.empty()) {
            answer(false, Json("an event needs a name"));
            return;
        }
        Json value = nullptr;
        if (auto* o = payload.if_object())
            if (auto* v = o->if_contains("payload")) value = *v;
        // The source is the webview's own label, not its window's, so receivers can tell a child
        // webview from its parent.
        deliver_event(target, event, value, w->label, origin);
        // The application's listeners hear events without a target and those for "*". An event for
        // one label goes to pages alone, as with emit_to.
        if (target.empty()) dispatch_to_listeners(Event{event, value, w->label});
        else if (target == "*") dispatch_to_listeners(Event{event, value, w->label});
        answer(true, nullptr);
        return;
    }
    if (path == "listen" || path == "unlisten") {
        auto perm = path == "listen" ? permission::listen : permission::unlisten;
        if (!granted.contains(std::string(perm))) {
            refuse(fmt::format("listening to {}", str("event")));
            return;
        }
        // Nothing is recorded here: deliver_event decides by permission, not by a list of
        // subscriptions. The answer tells the page whether it may listen.
        answer(true, nullptr);
        return;
    }
    if (path == "title") {
        // Any document may tell its title: it only reaches the window's document-title handler.
        report_title(w, str("title"));
        answer(true, nullptr);
        return;
    }
    if (path.starts_with("window/")) {
        std::string name = path.substr(7);
        const auto* op = find_window_operation(name);
        if (!op) {
            answer(false, Json(fmt::format("unknown window operation {}", name)));
            return;
        }
        if (!granted.contains(permission::window(name))) {
            refuse(fmt::format("window operation {}", name));
            return;
        }
        // The operation acts on the window, not on the calling webview: a child that asks to
        // minimize minimizes its parent.
        auto target = find(window_label);
        if (!target) {
            answer(false, Json(fmt::format("window {} not found", window_label)));
            return;
        }
        Window win(target);
        // Each operation in the table points to a method of Window that takes no arguments and
        // returns a Status.
        Status st = (win.*op->run)();
        if (st) answer(true, nullptr);
        else answer(false, Json(st.error().message()));
        return;
    }
    answer(false, Json(fmt::format("unknown bridge call {}", path)));
}

// Sends an event to the pages of all matching webviews. An empty label or "*" matches all of them;
// any other target must equal the webview's own label, so a child is not reached by its parent's
// label.
void AppCore::deliver_event(const std::string& target_label, const std::string& name, const Json& payload,
                            const std::string& source, const std::string& source_origin) {
    for (auto& w : all_windows()) {
        if (!target_label.empty() && target_label != "*" && w->label != target_label) continue;
        std::string origin, window_label = w->builder.parent.empty() ? w->label : w->builder.parent;
        std::shared_ptr<WebviewBackend> backend;
        {
            // Origin and backend are read together under the lock and used after it is released,
            // because a page load on another thread may change the origin meanwhile.
            std::lock_guard lock(w->mutex);
            if (w->destroyed) continue;
            origin = w->origin;
            backend = w->backend;
        }
        // Only documents allowed to listen get events.
        if (!backend || !granted_permissions(context.capabilities, window_label, origin)
                             .contains(std::string(permission::listen)))
            continue;
        backend->deliver(name, payload, source, source_origin);
    }
}

void AppCore::dispatch_to_listeners(const Event& event) {
    std::vector<Listener> matched;
    {
        // Matching listeners are copied under the lock and called later on the loop without it, so
        // a listener may add or remove listeners. They run in the order in which they were added.
        std::lock_guard lock(listeners_mutex);
        for (auto& l : listeners)
            if (l.name.empty() || l.name == event.name) matched.push_back(l.listener);
    }
    if (matched.empty()) return;
    post([matched = std::move(matched), event] {
        for (auto& l : matched) l(event);
    });
}

// Asks on the event loop whether to exit. A request without a code, such as the one after the last
// window closes, can be prevented and otherwise ends with code 0.
void AppCore::request_exit(std::optional<int> code) {
    post([self = shared_from_this(), code] {
        // Several requests may be queued at once; those behind the one that went through stop
        // here.
        if (self->exiting) return;
        RunEvent e{RunEvent::Kind::ExitRequested, code, std::make_shared<bool>(false)};
        if (self->on_run_event) self->on_run_event(self->handle(), e);
        if (*e.prevented && !code) return;  // a request that carries a code always goes through
        self->finish_exit(code.value_or(0));
    });
}

void AppCore::finish_exit(int code) {
    // The exchange lets the exit path run once, whether it is reached from a request or from a
    // failed set-up.
    if (exiting.exchange(true)) return;
    exit_code = code;
    if (on_run_event) on_run_event(handle(), RunEvent{RunEvent::Kind::Exit, code, nullptr});
    // Dropping the work guard alone would let the loop finish its queue first; stop() ends it
    // without starting further tasks, and release_app_objects discards those.
    main_work.reset();
    main.stop();
}

// ---------------------------------------------------------------------------------------------
// App and Builder.

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
App::~App() {
    // A moved-from App has no core. After run() this is the second call, so an engine's shutdown
    // must tolerate being repeated.
    if (core_ && core_->engine) core_->engine->shutdown();
}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
AppHandle App::handle() const { return core_->handle(); }

int App::run(std::function<void(const AppHandle&, const RunEvent&)> on_event) {
    // Set before the loop starts, because is_main_thread and the cookie check compare against it.
    core_->main_thread = std::this_thread::get_id();
    core_->on_run_event = std::move(on_event);
    // The set-up hook runs as a task on the loop, not before it. If it fails, the loop ends with
    // code 101 and Ready is not reported.
    core_->post([core = core_] {
        if (core->setup_hook) {
            auto st = core->setup_hook(core->handle());
            if (!st) {
                wlog::error(kLogTarget, "setup failed: {}", st.error().message());
                std::fprintf(stderr, "setup failed: %s\n", st.error().message().c_str());
                core->finish_exit(101);
                return;
            }
        }
        // Set before Ready is reported: from here on, commands accepted by off_loop_commands may
        // skip the loop.
        core->set_up = true;
        if (core->on_run_event) core->on_run_event(core->handle(), RunEvent{RunEvent::Kind::Ready, std::nullopt, nullptr});
    });
    core_->main.run();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(core_->exit_hooks_mutex);
        hooks.swap(core_->exit_hooks);
    }
    // Hooks run in reverse order of registration, each in its own try block, so one that throws
    // does not keep the others from running.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        try {
            (*it)();
        } catch (const std::exception& e) {
            wlog::error(kLogTarget, "an exit hook failed: {}", e.what());
        }
    }
    {
        std::lock_guard lock(core_->tray_mutex);
        core_->trays.clear();
    }
    // The order of the teardown matters: windows are destroyed while the engine is still up, then
    // the engine is shut down, and the objects of the application are released last.
    for (auto& w : core_->all_windows())
        if (w->backend) w->backend->destroy();
    if (core_->engine) core_->engine->shutdown();
    // Waits for scheme handlers that are still running, as they may use managed state that the
    // next line frees.
    core_->scheme_pool.join();
    core_->release_app_objects();
    return core_->exit_code;
}

Builder::Builder() : core_(std::make_shared<AppCore>()) {}
Builder& Builder::single_instance(std::function<void(const AppHandle&, std::vector<std::string>, std::string)> cb) {
    // Setting this callback is also what makes build() look for a running instance.
    core_->second_instance = std::move(cb);
    return *this;
}
Builder& Builder::register_uri_scheme(std::string name, SchemeHandler handler) {
    // Hosts are looked up in lower case, so a name registered as "Asset" would otherwise not be
    // found.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Registering a name a second time replaces its handler.
    core_->schemes[std::move(name)] = std::move(handler);
    return *this;
}
Builder& Builder::setup(std::function<Status(const AppHandle&)> hook) {
    core_->setup_hook = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler, OffLoopCommands off_loop) {
    core_->command_handler = std::move(handler);
    core_->off_loop_commands = std::move(off_loop);
    return *this;
}
Builder& Builder::engine(EngineKind kind) {
    core_->engine_kind = kind;
    return *this;
}
Builder& Builder::chromium(ChromiumOptions options) {
    core_->chromium = std::move(options);
    return *this;
}
Builder& Builder::args(std::vector<std::string> args) {
    core_->args = std::move(args);
    return *this;
}
Builder& Builder::runtime_dir(std::filesystem::path dir) {
    core_->runtime_dir = std::move(dir);
    return *this;
}

// Checks the scheme names, settles whether this is the only instance, and creates the engine last,
// so a process that hands its arguments over ends before an engine exists.
Result<App> Builder::build(Context context) {
    // handle_request serves the two built-in hosts before it looks at the schemes, so handlers
    // under those names would not be called. The empty name is what scheme_host returns for
    // addresses that belong to no scheme.
    for (auto& [name, _] : core_->schemes)
        if (name == ipc_host || name == app_host || name.empty())
            return base::failf("the scheme name {} is reserved", name);
    core_->context = std::move(context);
    if (core_->second_instance) {
        if (core_->context.identifier.empty()) return base::fail("single instance needs an identifier");
        // There are three outcomes: an error, an empty guard when another instance has taken the
        // arguments, or a guard that makes this process the single instance.
        auto guard = SingleInstance::acquire(core_->context.identifier, core_->runtime_dir, core_->args);
        if (!guard && guard.error().message() == SingleInstance::hand_over_refused) {
            // Another instance runs but would not take our arguments: a usage failure, not a crash.
            std::fprintf(stderr, "%s\n", guard.error().message().c_str());
            // _Exit does not flush the standard streams, so the message is flushed by hand first.
            std::fflush(nullptr);
            std::_Exit(2);
        }
        if (!guard) return std::unexpected(guard.error());
        if (!*guard) {
            // Another instance took our arguments: this process is done. It ends without the
            // libraries' own destructors, which would take Xlib from under the threads that
            // still run (the X connection's event thread among them).
            std::fflush(nullptr);
            std::_Exit(0);
        }
        // The core owns the guard, so a strong pointer in the guard's callback would keep both
        // alive for good.
        std::weak_ptr<AppCore> weak = core_;
        (*guard)->start([weak](std::vector<std::string> args, std::string cwd) {
            auto core = weak.lock();
            if (!core) return;
            // The callback is moved onto the event loop; the task holds the core itself, so the
            // core is there when it runs.
            core->post([core, args = std::move(args), cwd = std::move(cwd)] {
                core->second_instance(core->handle(), args, cwd);
            });
        });
        core_->single_instance = std::shared_ptr<SingleInstance>(std::move(*guard));
    }
    if (core_->engine_kind == EngineKind::Test) {
        // Also fills in the pointer that AppHandle::test_engine returns.
        core_->engine = make_test_engine(*core_, &core_->test_engine);
    } else {
        if (core_->chromium.profile_root.empty()) return base::fail("chromium needs a profile folder");
        core_->engine = make_chromium_engine(*core_);
        if (core_->chromium.start_early) core_->engine->prestart();
    }
    return App(core_);
}

}  // namespace webview
