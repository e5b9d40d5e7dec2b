// The browser process: its profile, its command line, its start over the DevTools pipe, the
// one-shot launches that open its windows, and its end.
#include "platform/webview/chromium_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace webview::chromium {

Status Browser::start() {
    std::error_code ec;
    std::filesystem::create_directories(profile / "Default", ec);
    if (ec) return base::failf("create {}: {}", profile.string(), ec.message());
    // The system title bar setting makes the browser draw no frame of its own: the window is the page.
    auto prefs_path = profile / "Default" / "Preferences";
    json::object prefs;
    if (std::ifstream in(prefs_path); in) {
        std::stringstream ss;
        ss << in.rdbuf();
        boost::system::error_code jec;
        auto v = json::parse(ss.str(), jec);
        if (!jec && v.is_object()) prefs = std::move(v.as_object());
    }
    if (!prefs["browser"].is_object()) prefs["browser"] = json::object{};
    prefs["browser"].as_object()["custom_chrome_frame"] = false;
    if (std::ofstream out(prefs_path, std::ios::trunc); out) out << json::serialize(prefs);

    const auto& opts = engine.host_.chromium_options();
    std::vector<std::string> args = {opts.executable.empty() ? default_executable().string() : opts.executable.string(),
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + profile.string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-gpu",
                                     "--password-store=basic",
                                     // Every window.open reaches the new-window handler, which decides.
                                     "--disable-popup-blocking"};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");  // keeps the unsupported-flag bar away
    }
    // Our pages count as public to the browser's local-network checks, which would block their
    // continued requests to the relay; only the relay's own port is declared public.
    if (auto* relay = engine.relay())
        args.push_back(fmt::format("--ip-address-space-overrides=127.0.0.1:{}=public", relay->port()));
    if (opts.headless) {
        args.push_back("--headless=new");
    } else {
        args.push_back("--no-startup-window");
        // Every window of this browser opens off screen: it shows only inside its frame, never as
        // a blank window of its own before it is taken in.
        args.push_back("--window-position=-10000,-10000");
    }
    for (auto& a : split_args(opts.extra_args)) args.push_back(a);
    for (auto& a : extra) args.push_back(a);

    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0) return base::fail("pipe failed");
    if (pipe2(from_browser, O_CLOEXEC) != 0) {
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        return base::fail("pipe failed");
    }
    // Move the child's ends above 4 so dup2 onto 3 and 4 always makes fresh descriptors.
    int child_in = fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10), child_out = fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in, 3);
    posix_spawn_file_actions_adddup2(&fa, child_out, 4);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    auto log_path = (profile / "browser.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(child_in);
    ::close(child_out);
    if (rc != 0) {
        ::close(to_browser[1]);
        ::close(from_browser[0]);
        return base::failf("start {}: {}", args[0], std::strerror(rc));
    }
    wlog::info(kChromiumLogTarget, "browser {} started (pid {}, profile {})", key.empty() ? "default" : key, pid, profile.string());
    std::weak_ptr<Browser> weak = shared_from_this();
    pipe = std::make_unique<CdpPipe>(
        to_browser[1], from_browser[0],
        [weak](const std::string& m, const json::object& p, const std::string& s) {
            if (auto b = weak.lock()) b->on_event(m, p, s);
        },
        [weak] {
            auto b = weak.lock();
            if (!b) return;
            std::vector<std::shared_ptr<View>> views;
            {
                std::lock_guard lock(b->mutex);
                b->dead = true;
                for (auto& [_, v] : b->by_token) views.push_back(v);
                b->on_ready.clear();
            }
            for (auto& v : views) v->gone();
        });
    // Discovery brings title changes and target destruction; auto-attach pauses every new target.
    pipe->send("Target.setDiscoverTargets", {{"discover", true}});
    pipe->send("Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
               [weak](Result<json::object> r) {
                   auto b = weak.lock();
                   if (!b) return;
                   if (!r) wlog::error(kChromiumLogTarget, "browser auto-attach failed: {}", r.error().message());
                   std::vector<std::function<void()>> run;
                   {
                       std::lock_guard lock(b->mutex);
                       b->ready = true;
                       run.swap(b->on_ready);
                   }
                   for (auto& f : run) f();
               });
    return {};
}

void Browser::when_ready(std::function<void()> f) {
    {
        std::lock_guard lock(mutex);
        if (dead) return;
        if (!ready) {
            on_ready.push_back(std::move(f));
            return;
        }
    }
    f();
}

void Browser::launch_window(const std::shared_ptr<View>& v) {
    auto core = v->core.lock();
    if (!core) return;
    if (engine.host_.chromium_options().headless) {
        pipe->send("Target.createTarget",
                   {{"url", v->boot_url()},
                    {"newWindow", true},
                    {"width", static_cast<int>(core->builder.size.width)},
                    {"height", static_cast<int>(core->builder.size.height)}});
        return;
    }
    const auto& opts = engine.host_.chromium_options();
    std::vector<std::string> args = {opts.executable.empty() ? default_executable().string() : opts.executable.string(),
                                     "--user-data-dir=" + profile.string(), "--app=" + v->boot_url()};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t launcher = -1;
    int rc = posix_spawn(&launcher, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        wlog::error(kChromiumLogTarget, "cannot launch a window for {}: {}", v->label, std::strerror(rc));
        v->gone();
        return;
    }
    // The launcher only hands its address to the running browser and ends. One that lingers
    // (the browser went away meanwhile and it would become a browser itself) is ended.
    engine.track_launcher(launcher, true);
    engine.spawn_helper([launcher, e = &engine] {
        for (int i = 0; i < 600; ++i) {
            if (waitpid(launcher, nullptr, WNOHANG) == launcher) return e->track_launcher(launcher, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        e->track_launcher(launcher, false);
    });
}

void Browser::stop() {
    std::vector<std::shared_ptr<View>> views;
    {
        std::lock_guard lock(mutex);
        for (auto& [_, v] : by_token) views.push_back(v);
    }
    for (auto& v : views) v->gone();
    if (pipe && pipe->open()) pipe->send("Browser.close", {});
    if (pid > 0) {
        bool exited = false;
        for (int i = 0; i < 150 && !exited; ++i) {
            exited = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    pipe.reset();
}


}  // namespace webview::chromium
