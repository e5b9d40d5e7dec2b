/*
 * Builds and mounts the webview that shows the community pages inside the main window. A requested
 * address is checked first; the view is then created with a script that carries the list of hub
 * origins. Its callbacks send load results to the main page, and the two load callbacks share a
 * flag so that a failed load is not also reported as a finished one.
 */
#include "app/hub/community_view.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <boost/url/parse.hpp>

#include "app/schemes/builtin_assets.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/hub/new_window_policy.hpp"
#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::hub {

namespace {
// The stored pages carry this marker where the trusted origins go, so the list is written once.
constexpr std::string_view kOriginsMarker = "/*HUB_ORIGINS*/[]";

// Only the first marker is replaced, and a text without one comes back unchanged. The marker ends
// in an empty array, so the stored script stays valid before the list is put in.
std::string with_origins(std::string_view stored) {
    std::string text(stored);
    if (auto at = text.find(kOriginsMarker); at != std::string::npos)
        text.replace(at, kOriginsMarker.size(), hub_origins_json());
    return text;
}

// Shown in place of the browser's error page: the main page hides the view and says what
// happened in the person's language, so this page only has to be quiet.
constexpr std::string_view kUnreachablePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title></title></head>"
    "<body style=\"margin:0;background:#202020\"></body></html>";
}  // namespace

// Needs at least one entry in the origin list, as `front` on an empty one is undefined.
std::string community_address() { return hub_origins().front() + "/"; }

std::string hub_compat_script() { return with_origins(builtin_file("/hub-compat.js")); }

std::string hub_detail_page() { return with_origins(builtin_file("/hub-detail.html")); }

webview::WindowBuilder& add_hub_compat_script(webview::WindowBuilder& builder) {
    builder.init_scripts.push_back({hub_compat_script(), false});
    return builder;
}

// A missing address, one that does not parse and one of another origin each get their own error.
// An accepted address is returned exactly as it was given.
base::Result<std::string> check_community_url(const std::optional<std::string>& url) {
    if (!url) return base::fail("url required on first mount");
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed) return base::fail(parsed.error().message());
    if (!is_trusted_hub_origin(*url)) return base::fail("origin not allowed");
    return *url;
}

base::Status mount_community_webview(const webview::AppHandle& app, const std::string& url,
                                               CommunityBounds bounds) {
    webview::WindowBuilder b(std::string(kCommunityLabel), url);
    b.parent = std::string(kMainLabel);
    b.position = webview::Position{bounds.x, bounds.y};
    // A side is at least 1, so bounds of 0 by 300 give a view of 1 by 300.
    b.size = {std::max(bounds.width, 1.0), std::max(bounds.height, 1.0)};
    add_hub_compat_script(b);
    b.on_new_window = new_window_handler(app);
    b.on_document_title = [app](const webview::Window& w, const std::string& title) {
        if (auto holder = app.window(w.window_label())) (void)holder->set_title(title);
    };
    // The failure page loads too: its load is not news for the main page.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    b.on_load_failed = [app, failed](const std::string& address, const std::string& reason) {
        // Set before the replacement page is returned, so the flag is already up when that page
        // finishes loading.
        failed->store(true);
        base::log::warn("tirvane_wallpaper_lib", "community page did not load: {} ({})", loggable_url(address), reason);
        emit_page_event(app, kCommunityLoadFailedEvent,
                        boost::json::object{{"url", loggable_url(address)}, {"reason", reason}});
        return std::string(kUnreachablePage);
    };
    b.on_page_load = [app, failed](const webview::Window&, webview::PageLoad kind, const std::string& address) {
        // The kind is tested first, so a start event leaves the flag alone. After a failure, the
        // next finish clears the flag and is swallowed, and the one after it is reported again.
        if (kind != webview::PageLoad::Finished || failed->exchange(false)) return;
        emit_page_event(app, kCommunityLoadedEvent, boost::json::object{{"url", loggable_url(address)}});
    };
    auto built = app.build_window(std::move(b));
    if (!built) return std::unexpected(built.error());
    return {};
}

}  // namespace tirvane_wallpaper_lib::hub
