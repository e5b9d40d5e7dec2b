#pragma once
// What the application core and its engines share. Not part of the public interface.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/webview/webview.hpp"

namespace webview {

inline constexpr std::string_view kLogTarget = "webview";
// The host of the page bridge and of the built-in pages.
inline constexpr std::string_view ipc_host = "ipc";
inline constexpr std::string_view app_host = "app";

// `source` and `source_origin`: the sending web view and its document's origin, as the browser
// reported them ("" for the back end).
std::string dispatch_script(const std::string& name, const Json& payload, const std::string& source,
                            const std::string& source_origin = "");

// What a web view needs of its engine. Every operation returns at once; answers come through
// the callbacks, on whatever thread the engine answers.
class WebviewBackend {
public:
    virtual ~WebviewBackend() = default;
    virtual void set_visible(bool visible) = 0;
    virtual void destroy() = 0;
    virtual void focus() = 0;
    virtual void set_minimized(bool minimized) = 0;
    virtual void set_maximized(bool maximized) = 0;
    virtual void start_dragging() = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_geometry(std::optional<Position> position, std::optional<Size> size) = 0;
    virtual void set_min_size(std::optional<Size> size) = 0;
    virtual void center() = 0;
    virtual void set_ignore_cursor_events(bool ignore) = 0;
    virtual void navigate(const std::string& url) = 0;
    virtual void reload() = 0;
    virtual void evaluate(const std::string& script, std::function<void(Result<Json>)> done) = 0;
    virtual void set_muted(bool muted) = 0;
    virtual void capture_png(std::function<void(Result<std::string>)> done) = 0;
    virtual void cookies(std::function<void(Result<std::vector<Cookie>>)> done) = 0;
    virtual void delete_cookie(const Cookie& cookie, std::function<void(Status)> done) = 0;
    // Hands an event to the page's bridge.
    virtual void deliver(const std::string& name, const Json& payload, const std::string& source,
                         const std::string& source_origin) {
        evaluate(dispatch_script(name, payload, source, source_origin), nullptr);
    }
};

class Engine {
public:
    virtual ~Engine() = default;
    // Starts making the web view; the backend is usable at once (operations queue until ready).
    virtual Result<std::shared_ptr<WebviewBackend>> create(const std::shared_ptr<WebviewCore>& webview) = 0;
    virtual void shutdown() = 0;
};

// One window or child web view: its builder, the state the engine reports, its backend.
struct WebviewCore {
    std::weak_ptr<AppCore> app;
    std::string label;
    WindowBuilder builder;
    std::shared_ptr<WebviewBackend> backend;

    mutable std::mutex mutex;  // guards the fields below
    std::string url;
    std::string origin = "null";
    std::string title;
    Size size;  // physical
    Position position;
    double scale = 1.0;
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool destroyed = false;
    std::optional<std::uint64_t> native;
    std::vector<std::function<void(const Window&, const WindowEvent&)>> event_handlers;
};

struct ListenerEntry {
    ListenerId id;
    std::string name;  // empty: every event
    Listener listener;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
    Context context;
    std::map<std::string, SchemeHandler> schemes;
    CommandHandler command_handler;
    std::function<Status(const AppHandle&)> setup_hook;
    std::function<void(const AppHandle&, std::vector<std::string>, std::string)> second_instance;
    EngineKind engine_kind = EngineKind::Chromium;
    ChromiumOptions chromium;
    std::vector<std::string> args;
    std::filesystem::path runtime_dir;

    boost::asio::io_context main;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> main_work{main.get_executor()};
    std::atomic<std::thread::id> main_thread{};
    boost::asio::thread_pool scheme_pool{4};
    std::unique_ptr<Engine> engine;
    TestEngine* test_engine = nullptr;
    std::shared_ptr<void> single_instance;  // the listening guard of the first instance

    std::mutex windows_mutex;  // guards `windows`
    std::map<std::string, std::shared_ptr<WebviewCore>, std::less<>> windows;

    std::mutex state_mutex;  // guards `states`
    std::map<std::type_index, std::shared_ptr<void>> states;

    std::mutex listeners_mutex;  // guards `listeners` and `next_listener`
    std::vector<ListenerEntry> listeners;
    ListenerId next_listener = 1;

    std::mutex tray_mutex;  // guards `trays`
    std::vector<std::shared_ptr<TrayIcon>> trays;
    std::shared_ptr<void> tray_host;  // the X11 side of tray icons

    std::function<void(const AppHandle&, const RunEvent&)> on_run_event;
    std::mutex exit_hooks_mutex;  // guards `exit_hooks`
    std::vector<std::function<void()>> exit_hooks;
    std::atomic<bool> exiting{false};
    int exit_code = 0;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    void post(std::function<void()> task);

    // Engine reports.
    void report_page_load(const std::shared_ptr<WebviewCore>& w, PageLoad kind, const std::string& url);
    void report_title(const std::shared_ptr<WebviewCore>& w, const std::string& title);
    void report_window_event(const std::shared_ptr<WebviewCore>& w, WindowEvent event);
    void report_destroyed(const std::shared_ptr<WebviewCore>& w);
    void report_new_window(const std::shared_ptr<WebviewCore>& w, NewWindowRequest request,
                           std::function<void(NewWindowResponse)> decide);
    void report_navigation(const std::shared_ptr<WebviewCore>& w, std::string url, std::function<void(bool)> decide);
    // A request to http://NAME.localhost/ from a web view (ipc, the built-in pages, the schemes).
    void handle_request(const std::shared_ptr<WebviewCore>& w, Request request, Responder responder);
    // Hosts the engine must intercept.
    std::vector<std::string> intercepted_hosts() const;

    void handle_ipc(const std::shared_ptr<WebviewCore>& w, const Request& request, Responder responder);
    void deliver_event(const std::string& target_label, const std::string& name, const Json& payload,
                       const std::string& source, const std::string& source_origin = "");
    void dispatch_to_listeners(const Event& event);
    void request_exit(std::optional<int> code);
    void finish_exit(int code);
    std::shared_ptr<WebviewCore> find(std::string_view label);
    std::vector<std::shared_ptr<WebviewCore>> all_windows();
};

// The page bridge installed in every document of web view `label` inside window `window_label`.
std::string bridge_script(std::string_view label, std::string_view window_label);
// The mute control installed in every document.
std::string mute_script();

std::string guess_content_type(std::string_view path);

std::unique_ptr<Engine> make_chromium_engine(AppCore& app);
std::unique_ptr<Engine> make_test_engine(AppCore& app, TestEngine** out);

}  // namespace webview
