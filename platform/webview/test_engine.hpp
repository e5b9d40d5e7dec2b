#pragma once
// The in-process engine: the same application, windows, schemes, bridge and access rules with no
// browser. Pages are loaded through the registered scheme handlers; a test plays a page's calls
// and events and reads what the application did to its windows.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/webview.hpp"

namespace webview {

class TestEngine {
public:
    struct BridgeAnswer {
        bool ok = false;
        Json value;
    };
    struct PageState {
        std::string url;
        std::vector<std::string> evaluations;  // scripts given to eval/evaluate, in order
        std::vector<Event> events;             // events delivered to the page
        std::vector<std::string> operations;   // window operations, e.g. "show", "set_size 960x540"
        std::vector<int> load_statuses;        // status of each page load served by a scheme
        int loads_finished = 0;
        bool muted = false;
    };

    virtual ~TestEngine() = default;

    // A request from the page of `label` through the app's hosts (schemes, ipc, built-in pages).
    virtual std::future<Response> fetch(const std::string& label, Request request) = 0;
    // The page bridge, as a document of `origin` in web view `label` would use it.
    virtual std::future<BridgeAnswer> invoke(const std::string& label, const std::string& origin,
                                             const std::string& command, Json args) = 0;
    virtual std::future<BridgeAnswer> emit(const std::string& label, const std::string& origin, const std::string& event,
                                           Json payload, const std::string& target = "") = 0;
    virtual std::future<BridgeAnswer> listen(const std::string& label, const std::string& origin,
                                             const std::string& event) = 0;
    virtual std::future<BridgeAnswer> window_op(const std::string& label, const std::string& origin,
                                                const std::string& op) = 0;

    // Page life: loads `url` (through the schemes when it is on one) with started/finished reports.
    virtual void load(const std::string& label, const std::string& url) = 0;
    virtual void set_document_title(const std::string& label, const std::string& title) = 0;
    // The user or the window system asks the window to close.
    virtual void request_close(const std::string& label) = 0;
    virtual void resize(const std::string& label, Size physical) = 0;
    virtual void focus_changed(const std::string& label, bool focused) = 0;
    // A page asks for a new window; gives the application's decision.
    virtual std::future<NewWindowResponse::Kind> request_new_window(const std::string& label, NewWindowRequest request) = 0;

    // Knobs.
    virtual void fail_next_build(std::string error) = 0;
    virtual void set_auto_load(bool on) = 0;  // pages load when built (default on)
    virtual void set_native_delay(std::chrono::milliseconds delay) = 0;
    // A destroyed window goes after `delay`, as a browser's page closes (default at once).
    virtual void set_destroy_delay(std::chrono::milliseconds delay) = 0;
    virtual void set_cookies(std::vector<Cookie> cookies) = 0;
    virtual std::vector<Cookie> cookie_jar() const = 0;

    virtual PageState page(const std::string& label) const = 0;
    // Waits until `pred` holds for the page or `timeout` passes.
    virtual bool wait_for(const std::string& label, const std::function<bool(const PageState&)>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) const = 0;
};

}  // namespace webview
