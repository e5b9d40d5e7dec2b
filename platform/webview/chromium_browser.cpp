// The browser process: its profile, its command line, its start over the DevTools pipe, the
// one-shot launches that open its windows, and its end.
#include "platform/webview/chromium_internal.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_below.hpp"
#include "base/file_read.hpp"
#include "platform/webview/browser_singleton.hpp"
#include "platform/webview/chromium_profile.hpp"

namespace webview::chromium {

namespace {
constexpr std::string_view kDisableFeatures = "--disable-features=";
constexpr std::string_view kAddressSpaces = "--ip-address-space-overrides=";

// Ours, but with a configuration home in the profile (the browser keeps its crash reports
// there, never in the person's own Chromium folder) and no Wayland display: the browser is an
// X11 client, whose windows go into the program's frames.
std::vector<std::string> browser_environment(const std::filesystem::path& profile) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("CHROME_CONFIG_HOME=")) continue;
        env.emplace_back(entry);
    }
    env.push_back("CHROME_CONFIG_HOME=" + (profile / "config").string());
    return env;
}
}  // namespace

// The browser reads only the last of a list switch, so the program's own entries and every list
// given in the arguments go into one, the program's first.
void merge_list_switch(std::vector<std::string>& args, std::string_view prefix, std::string_view own) {
    std::string merged(own);
    std::erase_if(args, [&](const std::string& a) {
        if (!a.starts_with(prefix)) return false;
        if (a.size() > prefix.size()) merged += (merged.empty() ? "" : ",") + a.substr(prefix.size());
        return true;
    });
    if (!merged.empty()) args.push_back(std::string(prefix) + merged);
}

Status write_profile_preferences(const std::filesystem::path& profile) {
    std::error_code ec;
    std::filesystem::create_directories(profile / "Default", ec);
    if (ec) return base::failf("create {}: {}", profile.string(), ec.message());
    const auto prefs_path = profile / "Default" / "Preferences";
    json::object prefs;
    int error = 0;
    if (auto text = base::read_regular_file(prefs_path, base::kConfigFileCap, &error)) {
        boost::system::error_code jec;
        auto v = json::parse(*text, jec);
        if (!jec && v.is_object()) prefs = std::move(v.as_object());
    } else if (error != ENOENT && error != EINVAL) {
        // Never written over what could not be read. A folder in its place fails the replace below.
        return base::fail(text.error());
    }
    const auto is_false = [&](std::string_view group, std::string_view key) {
        const auto* g = prefs.if_contains(group);
        const auto* v = g && g->is_object() ? g->as_object().if_contains(key) : nullptr;
        return v && v->is_bool() && !v->as_bool();
    };
    // Already so (every start after the first): nothing to write before the browser starts.
    if (is_false("browser", "custom_chrome_frame") && is_false("translate", "enabled")) return {};
    // The system title bar setting makes the browser draw no frame of its own: the window is the page.
    if (!prefs["browser"].is_object()) prefs["browser"] = json::object{};
    prefs["browser"].as_object()["custom_chrome_frame"] = false;
    // Our pages never offer a translation bar (the video page says it is Chinese).
    if (!prefs["translate"].is_object()) prefs["translate"] = json::object{};
    prefs["translate"].as_object()["enabled"] = false;
    // Replaced whole: a FIFO in its place is never opened, and a browser killed mid-write finds the
    // old file. Not waited for on the disk: the browser's start waits on this write, and a file
    // lost in a crash is written again at the next start.
    base::ReplaceOptions write;
    write.flush = false;
    write.sync_folder = false;
    if (auto r = base::replace_file_contents(prefs_path, json::serialize(prefs), write); !r)
        return base::failf("write {}: {}", prefs_path.string(), base::replace_failure_text(r.error()));
    return {};
}

Status Browser::start() {
    if (auto r = write_profile_preferences(profile); !r)
        wlog::warn(kChromiumLogTarget, "browser preferences not set: {}", r.error().message());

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
                                     "--disable-popup-blocking",
                                     // A window the X server reports fully covered (by its curtain
                                     // until its page paints, or off screen) renders all the same.
                                     "--disable-backgrounding-occluded-windows",
                                     // A page's permission request is refused, never a prompt on a wallpaper.
                                     "--deny-permission-prompts"};
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");  // keeps the unsupported-flag bar away
    }
    // Our pages count as public to the browser's local-network checks, which would block their
    // continued requests to the relay; only the relay's own port is declared public.
    std::string relay_space;
    if (auto* relay = engine.relay()) relay_space = fmt::format("127.0.0.1:{}=public", relay->port());
    if (opts.headless) {
        args.push_back("--headless=new");
    } else {
        args.push_back("--no-startup-window");
        // X11 also in a Wayland session (through Xwayland).
        args.push_back("--ozone-platform=x11");
        // Every window of this browser opens off screen: it shows only inside its frame, never as
        // a blank window of its own before it is taken in.
        args.push_back("--window-position=-10000,-10000");
    }
    for (auto& a : split_args(opts.extra_args)) args.push_back(a);
    for (auto& a : extra) args.push_back(a);
    merge_list_switch(args, kDisableFeatures, "Translate");
    // Overrides in the extra arguments would otherwise displace the relay's and its answers fail.
    merge_list_switch(args, kAddressSpaces, relay_space);

    int to_browser[2], from_browser[2];
    if (pipe2(to_browser, O_CLOEXEC) != 0) return base::fail("pipe failed");
    if (pipe2(from_browser, O_CLOEXEC) != 0) {
        ::close(to_browser[0]);
        ::close(to_browser[1]);
        return base::fail("pipe failed");
    }
    // The DevTools pipe is 3 (our commands) and 4 (its answers); its log takes stdout and stderr.
    win::SpawnOptions spawn;
    spawn.new_session = false;
    spawn.environment = browser_environment(profile);
    spawn.fds = {{0, win::ChildFd::null_device()},
                 {1, win::ChildFd::file(profile / "browser.log", O_WRONLY | O_CREAT | O_TRUNC)},
                 {2, win::ChildFd::child(1)},
                 {3, win::ChildFd::ours(to_browser[0])},
                 {4, win::ChildFd::ours(from_browser[1])}};
    auto started = win::Process::spawn(args[0], {args.begin() + 1, args.end()}, std::move(spawn));
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    if (!started) {
        ::close(to_browser[1]);
        ::close(from_browser[0]);
        return base::failf("start {}: {}", args[0], started.error().message());
    }
    process = std::move(*started);
    pid = static_cast<pid_t>(process.pid());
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
            bool stopping = false;
            {
                std::lock_guard lock(b->mutex);
                stopping = b->dead;
                b->dead = true;
                for (auto& [_, v] : b->by_token) views.push_back(v);
                b->on_ready.clear();
            }
            if (!stopping)
                wlog::warn(kChromiumLogTarget, "browser {} (pid {}) is gone; its {} windows close",
                           b->key.empty() ? "default" : b->key, b->pid, views.size());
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
    args.push_back("--ozone-platform=x11");
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");
        args.push_back("--test-type");
    }
    // The window's address goes straight to the running browser; a second start of the browser,
    // which would say the same, is the way only when that socket cannot be reached.
    if (auto sent = send_to_running_browser(profile, args)) {
        engine.spawn_helper([fd = *sent, label = v->label] {
            if (!browser_acknowledged(fd, std::chrono::seconds(30)))
                wlog::warn(kChromiumLogTarget, "the browser did not acknowledge the window for {}", label);
        });
        return;
    } else {
        wlog::debug(kChromiumLogTarget, "window for {} by a second browser start: {}", v->label, sent.error().message());
    }
    win::SpawnOptions spawn;
    spawn.new_session = false;
    spawn.environment = browser_environment(profile);
    auto started = win::Process::spawn(args[0], {args.begin() + 1, args.end()}, std::move(spawn));
    if (!started) {
        wlog::error(kChromiumLogTarget, "cannot launch a window for {}: {}", v->label, started.error().message());
        v->gone();
        return;
    }
    // The launcher only hands its address to the running browser and ends. One that lingers
    // (the browser went away meanwhile and it would become a browser itself) is ended.
    pid_t launcher = static_cast<pid_t>(started->pid());
    engine.track_launcher(launcher, true);
    engine.spawn_helper([process = std::make_shared<win::Process>(std::move(*started)), launcher, e = &engine] {
        if (!process->wait_for(std::chrono::seconds(30))) {
            process->terminate();
            process->wait();
        }
        e->track_launcher(launcher, false);
    });
}

void Browser::stop() {
    std::vector<std::shared_ptr<View>> views;
    {
        std::lock_guard lock(mutex);
        dead = true;  // ended on purpose: its pipe's close is no surprise
        for (auto& [_, v] : by_token) views.push_back(v);
    }
    for (auto& v : views) v->gone();
    if (pipe && pipe->open()) pipe->send("Browser.close", {});
    if (process.valid() && !process.wait_for(std::chrono::seconds(3))) {
        process.terminate();
        process.wait();
    }
    pid = -1;
    // Closed, not freed: answers to page calls that end after this (a queued call dropped at the
    // loop's end answers as it goes) still reach the pipe object, which then refuses them. The
    // close waits for the pipe's last callbacks: none may run once the engine has shut down (at
    // exit they would meet the log and the engine already destroyed).
    if (pipe) pipe->close();
}

}  // namespace webview::chromium
