#pragma once
// The contract between the framework and a web view engine (Chromium, or the in-process test
// engine). The framework gives an engine an `EngineHost` when it makes it; the engine reaches the
// framework only through that host, and the framework reaches each web view only through the
// `WebviewBackend` the engine made for it. Not part of the public interface.
#include <mutex>

#include "platform/webview/webview.hpp"

namespace webview {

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
                         const std::string& source_origin);
};

class Engine {
public:
    virtual ~Engine() = default;
    // Starts making the web view; the backend is usable at once (operations queue until ready).
    virtual Result<std::shared_ptr<WebviewBackend>> create(const std::shared_ptr<WebviewCore>& webview) = 0;
    // Starts what the first window will need (the browser) while the program sets up.
    virtual void prestart() {}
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

// What an engine may ask of the framework. Every call may come from any engine thread; the
// reports return at once (handlers run later on the main thread), and a `decide` callback is
// called exactly once, from any thread.
class EngineHost {
public:
    virtual ~EngineHost() = default;

    virtual const ChromiumOptions& chromium_options() const = 0;
    // The class name of the program's windows.
    virtual std::string window_class() const = 0;
    // PNG bytes of the program's windows' icon; none when empty.
    virtual std::string window_icon_png() const { return {}; }
    // A live window or child web view by its label; null when there is none.
    virtual std::shared_ptr<WebviewCore> find_window(std::string_view label) = 0;
    // Opens a window the engine was asked for (a popup a page opened, with `builder.adopt` set).
    virtual Status open_window(WindowBuilder builder) = 0;

    // The hosts of http://NAME.localhost/ whose requests the engine must hand to `handle_request`.
    virtual std::vector<std::string> intercepted_hosts() const = 0;
    // A request from a web view to one of those hosts (the page bridge, the built-in pages, the
    // schemes); the answer may come later, from any thread.
    virtual void handle_request(const std::shared_ptr<WebviewCore>& w, Request request, Responder responder) = 0;

    virtual void report_page_load(const std::shared_ptr<WebviewCore>& w, PageLoad kind, const std::string& url) = 0;
    virtual void report_title(const std::shared_ptr<WebviewCore>& w, const std::string& title) = 0;
    virtual void report_window_event(const std::shared_ptr<WebviewCore>& w, WindowEvent event) = 0;
    // The web view is gone (closed, crashed or its browser ended); once per web view.
    virtual void report_destroyed(const std::shared_ptr<WebviewCore>& w) = 0;
    // A page asked for a new window; `decide` gets the answer.
    virtual void report_new_window(const std::shared_ptr<WebviewCore>& w, NewWindowRequest request,
                                   std::function<void(NewWindowResponse)> decide) = 0;
    // The main frame is about to load `url`; `decide` gets whether it may.
    virtual void report_navigation(const std::shared_ptr<WebviewCore>& w, std::string url,
                                   std::function<void(bool)> decide) = 0;
    // An error of web view `label`'s page, for `ChromiumOptions::on_page_error`.
    virtual void report_page_error(const std::string& label, const std::string& text) = 0;
};

// `source` and `source_origin`: the sending web view and its document's origin, as the browser
// reported them ("" for the back end).
std::string dispatch_script(const std::string& name, const Json& payload, const std::string& source,
                            const std::string& source_origin = "");
// The host of the page bridge's calls.
inline constexpr std::string_view ipc_host = "ipc";
// The DevTools binding the bridge calls the layer through where the engine offers it: its payload
// is "ID PATH BODY" (the call's number, the bridge path, the JSON text of the arguments).
inline constexpr std::string_view ipc_binding = "__tw_ipc";
// The function that settles a call in the calling context: called with the call's number, whether
// it succeeded, the answer's JSON text and (a large answer, whose text is then empty) the address
// the page reads the text from.
std::string_view binding_answer_function();
// The path below the ipc host where large answers of binding calls wait.
inline constexpr std::string_view ipc_answer_path = "answer/";
// The bootstrap page a window shows before its first page: on a host of its own, or at this path
// on the host of one of ours.
inline constexpr std::string_view boot_host = "tw-boot";
inline constexpr std::string_view boot_path = "/__tw-boot__/";
// A script expression that is true in a document that is not the bootstrap page.
std::string off_boot_page_js();
// The page bridge installed in every document of web view `label` inside window `window_label`.
std::string bridge_script(std::string_view label, std::string_view window_label);
// The mute control installed in every document.
std::string mute_script();

std::unique_ptr<Engine> make_chromium_engine(EngineHost& host);
std::unique_ptr<Engine> make_test_engine(EngineHost& host, TestEngine** out);

}  // namespace webview
