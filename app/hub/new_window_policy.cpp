#include "app/hub/new_window_policy.hpp"

#include <atomic>
#include <thread>

#include <boost/url/parse.hpp>

#include "app/commands/shell.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/hub/hub_windows.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::hub {

namespace wlog = base::log;

namespace {
std::atomic<std::uint32_t> hub_window_counter{1};

bool has_pair(const boost::urls::url_view& u, std::string_view key, std::string_view value) {
    for (auto p : u.params())
        if (p.has_value && p.key == key && p.value == value) return true;
    return false;
}

bool outside_sign_in_page(const boost::urls::url_view& u) {
    std::string host(u.host());
    std::string_view path = u.encoded_path();
    if (host == kWechatLoginHost && path.starts_with("/connect")) return true;
    return host == github_domain() &&
           (path.starts_with("/login") || path.starts_with("/sso") || path.starts_with("/session"));
}

webview::NewWindowResponse create_or_deny(const PolicyOps& ops, const std::string& label, const std::string& url,
                                          const webview::NewWindowRequest& request, bool blank) {
    auto built = ops.build_oauth_window(label, url, request);
    if (built) return webview::NewWindowResponse::create(*built);
    if (blank) wlog::warn(kHubLogTarget, "create blank oauth window failed: {}", built.error().message());
    else wlog::warn(kHubLogTarget, "create oauth window failed: {}", built.error().message());
    return webview::NewWindowResponse::deny();
}
}  // namespace

std::uint32_t next_hub_window_number() { return hub_window_counter.fetch_add(1); }

webview::NewWindowResponse new_window_policy(const PolicyOps& ops, const webview::NewWindowRequest& request) {
    const std::string& url = request.url;
    auto parsed = boost::urls::parse_uri(url);
    if (parsed && is_hub_sign_in_address(url)) {
        std::string label = fmt::format("oauth-{}", next_hub_window_number());
        std::string_view path = parsed->encoded_path();
        bool clear_first = (path.find("/github/") != std::string_view::npos && has_pair(*parsed, "type", "login")) ||
                           has_pair(*parsed, "switch_account", "1");
        if (clear_first) {
            ops.start_oauth_window_thread(label, url);
            return webview::NewWindowResponse::deny();
        }
        return create_or_deny(ops, label, url, request, false);
    }
    if (parsed && is_trusted_hub_origin(url)) {
        std::string label = fmt::format("hub-detail-{}", next_hub_window_number());
        ops.open_hub_detail_window(label, url, request);
        return webview::NewWindowResponse::deny();
    }
    if (parsed && outside_sign_in_page(*parsed)) {
        std::string label = fmt::format("oauth-{}", next_hub_window_number());
        return create_or_deny(ops, label, url, request, false);
    }
    if (url == "about:blank") {
        std::string label = fmt::format("oauth-{}", next_hub_window_number());
        return create_or_deny(ops, label, url, request, true);
    }
    if (parsed && (parsed->scheme() == "http" || parsed->scheme() == "https")) {
        ops.start_browser_thread(url);
        return webview::NewWindowResponse::deny();
    }
    return webview::NewWindowResponse::deny();
}

void open_in_browser_thread(std::string url) {
    if (auto st = shell_open(url); !st) wlog::warn(kHubLogTarget, "open url in browser failed: {}", st.error().message());
}

PolicyOps app_policy_ops(const webview::AppHandle& app) {
    PolicyOps ops;
    ops.build_oauth_window = [app](const std::string& label, const std::string& url,
                                   const webview::NewWindowRequest& request) {
        return build_oauth_window(app, label, url, request.popup_id);
    };
    ops.start_oauth_window_thread = [app](std::string label, std::string url) {
        std::thread(open_oauth_window_thread, app, std::move(label), std::move(url)).detach();
    };
    ops.open_hub_detail_window = [app](const std::string& label, const std::string& url,
                                       const webview::NewWindowRequest& request) {
        open_hub_detail_window(app, label, url, request);
    };
    ops.start_browser_thread = [](std::string url) { std::thread(open_in_browser_thread, std::move(url)).detach(); };
    return ops;
}

std::function<webview::NewWindowResponse(const webview::NewWindowRequest&)> new_window_handler(webview::AppHandle app) {
    return [app](const webview::NewWindowRequest& request) { return new_window_policy(app_policy_ops(app), request); };
}

}  // namespace tirvane_wallpaper_lib::hub
