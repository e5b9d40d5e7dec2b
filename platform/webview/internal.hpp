#pragma once
// What the application core and its engines share. Not part of the public interface.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/webview/engine_host.hpp"
#include "platform/webview/webview.hpp"

namespace webview {

inline constexpr std::string_view kLogTarget = "webview";
// The host of the built-in pages (the page bridge's is in engine_host.hpp).
inline constexpr std::string_view app_host = "app";

struct ListenerEntry {
    ListenerId id;
    std::string name;  // empty: every event
    Listener listener;
};

struct AppCore : EngineHost, std::enable_shared_from_this<AppCore> {
    Context context;
    std::map<std::string, SchemeHandler> schemes;
    CommandHandler command_handler;
    OffLoopCommands off_loop_commands;
    std::atomic<bool> set_up{false};  // the set-up hook has run: calls may go off the loop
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

    std::mutex state_mutex;  // guards `states`, `state_order` and `states_closed`
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::type_index> state_order;  // registration order: released newest first
    bool states_closed = false;                // the loop has ended: nothing more is kept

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
    std::mutex post_mutex;  // held while a task is queued and while `posts_closed` is set
    std::atomic<bool> posts_closed{false};  // the loop has ended: tasks are dropped, never queued

    AppHandle handle() { return AppHandle(shared_from_this()); }
    void post(std::function<void()> task);

    // The engine's host.
    const ChromiumOptions& chromium_options() const override { return chromium; }
    std::string window_class() const override;
    std::string window_icon_png() const override { return context.icon_png; }
    std::shared_ptr<WebviewCore> find_window(std::string_view label) override { return find(label); }
    Status open_window(WindowBuilder builder) override;
    std::vector<std::string> intercepted_hosts() const override;
    void handle_request(const std::shared_ptr<WebviewCore>& w, Request request, Responder responder) override;
    void report_page_load(const std::shared_ptr<WebviewCore>& w, PageLoad kind, const std::string& url) override;
    void report_title(const std::shared_ptr<WebviewCore>& w, const std::string& title) override;
    void report_window_event(const std::shared_ptr<WebviewCore>& w, WindowEvent event) override;
    void report_destroyed(const std::shared_ptr<WebviewCore>& w) override;
    void report_new_window(const std::shared_ptr<WebviewCore>& w, NewWindowRequest request,
                           std::function<void(NewWindowResponse)> decide) override;
    void report_navigation(const std::shared_ptr<WebviewCore>& w, std::string url,
                           std::function<void(bool)> decide) override;
    void report_page_error(const std::string& label, const std::string& text) override;

    void handle_ipc(const std::shared_ptr<WebviewCore>& w, const Request& request, Responder responder);
    void deliver_event(const std::string& target_label, const std::string& name, const Json& payload,
                       const std::string& source, const std::string& source_origin = "");
    void dispatch_to_listeners(const Event& event);
    void request_exit(std::optional<int> code);
    void finish_exit(int code);
    // After the loop and the exit hooks: drops the queued tasks and everything the core keeps on
    // behalf of the app (its managed state newest first, listeners, windows, the run-event
    // handler), so nothing the app registered keeps the core alive through it.
    void release_app_objects();
    std::shared_ptr<WebviewCore> find(std::string_view label);
    std::vector<std::shared_ptr<WebviewCore>> all_windows();
};

std::string guess_content_type(std::string_view path);

}  // namespace webview
