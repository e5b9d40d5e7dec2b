// The community hub's commands: the community web view inside the main window, the address the
// interface mounts it on, and its reload after a failed load.
#include "app/commands/command_groups.hpp"
#include "app/hub/community_view.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/runtime.hpp"
#include "core/async/blocking.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace wlog = base::log;
constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";

// A view that exists is only moved, then shown or hidden, and `url` is ignored; the address
// matters on the call that mounts the view. Each outcome without an error answers null.
Task<Answer> set_community_webview(Call call, bool visible, double x, double y, double width, double height,
                                   std::optional<std::string> url) {
    if (!call.app.window(kMainLabel)) co_return base::fail("main window not found");
    const webview::Position at{x, y};
    // A width or height of zero or below becomes 1, so a collapsed 0 x 300 area is passed on as 1
    // x 300. The position is taken as given.
    const webview::Size size{std::max(width, 1.0), std::max(height, 1.0)};
    if (auto view = call.app.webview(hub::kCommunityLabel)) {
        // Bounds go first: a hidden view shown before this would appear for a moment at its former
        // place. If they fail, visibility stays as it was.
        if (auto st = view->set_bounds(at, size); !st) co_return base::fail(st.error().message());
        auto shown = visible ? view->show() : view->hide();
        if (!shown) co_return base::fail(shown.error().message());
        co_return Json(nullptr);
    }
    // Hiding a view that was never mounted counts as success and must not create one.
    if (!visible) co_return Json(nullptr);
    auto checked = hub::check_community_url(url);
    if (!checked) co_return base::fail(checked.error().message());
    wlog::info(kLogTarget, "mounting community webview on worker thread: {}",
               hub::loggable_url(*checked));
    auto app = call.app;
    // Built from the clamped size, not the raw arguments, so a fresh mount follows the same
    // minimum as a later resize.
    hub::CommunityBounds bounds{x, y, size.width, size.height};
    // Named first: g++ 12 destroys a lambda temporary handed to a coroutine twice.
    auto job = [app, target = *checked, bounds] { return hub::mount_community_webview(app, target, bounds); };
    auto pool = app_runtime().blocking;
    auto mounted = co_await wallpaper_core::async::run_job(pool, std::move(job));
    // Two results are nested here: the outer one fails when the job itself could not be run, the
    // inner one when the mount reported an error. The inner may be read only after the outer has
    // passed.
    if (!mounted) co_return base::fail(mounted.error().message());
    if (!*mounted) co_return base::fail(mounted->error().message());
    co_return Json(nullptr);
}

// The person's Retry after the site could not be reached: the view loads its address again.
Task<Answer> reload_community_webview(Call call) {
    auto view = call.app.webview(hub::kCommunityLabel);
    if (!view) co_return base::fail("community webview not mounted");
    if (auto st = view->reload(); !st) co_return base::fail(st.error().message());
    co_return Json(nullptr);
}

}  // namespace

std::vector<CommandRow> hub_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command("set_community_webview", Callers::interface, set_community_webview,
                                 Arg<bool>{"visible"}, Arg<double>{"x"}, Arg<double>{"y"}, Arg<double>{"width"},
                                 Arg<double>{"height"}, Opt<std::string>{"url"}));
    // Needs no waiting, hence the one synchronous row.
    rows.push_back(sync_command("get_community_url", Callers::interface,
                                [](const Call&) -> Answer { return Json(hub::community_address()); }));
    rows.push_back(async_command("reload_community_webview", Callers::interface, reload_community_webview));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
