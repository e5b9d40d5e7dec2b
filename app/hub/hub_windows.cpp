#include "app/hub/hub_windows.hpp"

#include <algorithm>
#include <thread>

#include <boost/url/parse.hpp>

#include "app/hub/community_view.hpp"
#include "app/hub/hub_origins.hpp"
#include "app/hub/new_window_policy.hpp"
#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::hub {

namespace wlog = base::log;
using webview::Cookie;

namespace {
constexpr webview::Rgba kHubBackground{20, 20, 20, 255};
// Cookie reads wait for the browser at most this long.
constexpr auto kCookieWait = std::chrono::seconds(10);

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::optional<std::vector<Cookie>> read_cookies(const webview::Window& w) {
    auto f = w.cookies();
    if (f.wait_for(kCookieWait) != std::future_status::ready) return std::nullopt;
    auto r = f.get();
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::string bare_domain(std::string_view domain) {
    if (domain.starts_with('.')) domain.remove_prefix(1);
    return std::string(domain);
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return out + "]";
}

std::vector<Cookie> github_only(const std::vector<Cookie>& all) {
    std::vector<Cookie> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out), is_github_cookie);
    return out;
}
}  // namespace

// ---- pure pieces --------------------------------------------------------------------------

std::string cookie_fingerprint(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return fmt::format("{:08x}", h);
}

std::string session_value(const std::vector<Cookie>& cookies) {
    std::vector<std::string> pairs;
    for (auto& c : cookies)
        if (c.name.find("session-token") != std::string::npos) pairs.push_back(c.name + "=" + c.value);
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) out += (i ? "|" : "") + pairs[i];
    return out;
}

bool is_github_cookie(const Cookie& cookie) {
    if (cookie.domain.empty()) return false;
    std::string bare = bare_domain(cookie.domain);
    const std::string github = github_domain();
    return bare == github || bare.ends_with("." + github);
}

std::string hub_detail_address(std::string_view label, std::string_view url) {
    std::string encoded;
    for (unsigned char c : url) {
        if (std::isalnum(c) && c < 0x80) encoded += static_cast<char>(c);
        else encoded += fmt::format("%{:02X}", c);
    }
    return fmt::format("{}/hub-detail.html?w={}#{}", kAppresOrigin, label, encoded);
}

std::string_view post_login_script() {
    // A stored address is followed only when it resolves to the page's own origin.
    return R"JS((function(){var v=null;try{v=localStorage.getItem("wxLoginCallbackUrl");localStorage.removeItem("wxLoginCallbackUrl");}catch(e){v=null;}
if(typeof v==="string"&&v.length>0){try{var u=new URL(v,location.href);if(u.origin===location.origin){location.assign(u.href);return;}}catch(e){}}
var p=location.pathname;if(/\/login(\/|$)/.test(p)){var s=p.split("/");location.assign(s[1]?"/"+s[1]+"/explorer":"/explorer");return;}
location.reload();})();)JS";
}

bool is_callback_landing(std::string_view url) {
    if (is_hub_sign_in_address(url)) return true;
    if (!is_trusted_hub_origin(url)) return false;
    auto parsed = boost::urls::parse_uri(url);
    return parsed && parsed->encoded_path().find("/callback/") != std::string_view::npos;
}

// ---- sign-in windows ---------------------------------------------------------------------

void capture_session_baseline(const std::function<std::optional<std::string>()>& read_session,
                              const std::function<void(std::chrono::milliseconds)>& sleep, const std::string& label,
                              const std::shared_ptr<OauthWindowState>& state) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        sleep(std::chrono::milliseconds(100));
        auto value = read_session();
        if (!value) continue;
        wlog::info(kHubLogTarget, "oauth window session baseline captured: {} ({})", cookie_fingerprint(*value), label);
        std::lock_guard lock(state->mutex);
        if (!state->baseline) state->baseline = std::move(*value);
        return;
    }
    wlog::warn(kHubLogTarget, "oauth window session baseline capture failed: {}", label);
}

void oauth_window_closer(const CloserEnv& env, const std::string& label, const std::shared_ptr<OauthWindowState>& state) {
    const auto start = env.now();
    for (;;) {
        env.sleep(kCloserPoll);
        auto value = env.read_session();
        if (!value) {
            if (!env.webview_exists()) {
                wlog::info(kHubLogTarget, "oauth window gone before close: {}", label);
                return;
            }
        } else {
            std::string baseline;
            {
                std::lock_guard lock(state->mutex);
                baseline = state->baseline.value_or("");
            }
            if (!value->empty() && *value != baseline) {
                wlog::info(kHubLogTarget, "oauth window: session cookie changed {} -> {}, closing ({})",
                           cookie_fingerprint(baseline), cookie_fingerprint(*value), label);
                env.sleep(kCloserSettle);
                env.sync("session-cookie-changed");
                env.close();
                return;
            }
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env.now() - start);
        if (elapsed >= kCloserTimeout) {
            wlog::info(kHubLogTarget, "oauth window close timeout: {}", label);
            env.sync("oauth-close-timeout");
            env.close();
            return;
        }
    }
}

std::optional<std::string> read_session_cookie(const webview::AppHandle& app, const std::string& label) {
    auto w = app.webview(label);
    if (!w || !w->exists()) return std::nullopt;
    auto cookies = read_cookies(*w);
    if (!cookies) return std::nullopt;
    return session_value(*cookies);
}

namespace {
CloserEnv real_closer_env(const webview::AppHandle& app, const std::string& label) {
    CloserEnv env;
    env.read_session = [app, label] { return read_session_cookie(app, label); };
    env.webview_exists = [app, label] {
        auto w = app.webview(label);
        return w && w->exists();
    };
    env.sync = [app](std::string_view reason) { community_post_login_sync(app, reason); };
    env.close = [app, label] {
        if (auto w = app.window(label)) (void)w->close();
    };
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.sleep = real_sleep;
    return env;
}

void start_closer(const webview::AppHandle& app, const std::string& label, const std::shared_ptr<OauthWindowState>& state) {
    std::thread([app, label, state] { oauth_window_closer(real_closer_env(app, label), label, state); }).detach();
}
}  // namespace

void on_oauth_page_load(const webview::AppHandle& app, const webview::Window& window, webview::PageLoad kind,
                        const std::string& url, const std::shared_ptr<OauthWindowState>& state) {
    if (kind != webview::PageLoad::Finished) return;
    wlog::info(kHubLogTarget, "oauth window page load finished: {}", loggable_url(url));
    if (is_callback_landing(url)) {
        wlog::info(kHubLogTarget, "oauth landing (callback endpoint), closer scheduled");
        start_closer(app, window.label(), state);
        return;
    }
    auto current = window.url();
    if (current && is_trusted_hub_origin(*current)) {
        if (state->left_hub.exchange(false)) {
            wlog::info(kHubLogTarget, "oauth landing (back on hub), closer scheduled");
            start_closer(app, window.label(), state);
        }
        return;
    }
    state->left_hub.store(true);
}

base::Result<webview::Window> build_oauth_window(const webview::AppHandle& app, const std::string& label,
                                                           const std::string& url, const std::string& adopt) {
    auto state = std::make_shared<OauthWindowState>();
    std::thread([app, label, state] {
        capture_session_baseline([app, label] { return read_session_cookie(app, label); }, real_sleep, label, state);
    }).detach();
    wlog::info(kHubLogTarget, "oauth window building: label={} url={}", label, loggable_url(url));
    webview::WindowBuilder b(label, url);
    b.title = "账号登录";
    b.size = {1024, 720};
    b.min_size = webview::Size{420, 480};
    b.center = true;
    b.visible = true;
    b.background = kHubBackground;
    b.adopt = adopt;
    b.on_page_load = [app, state](const webview::Window& w, webview::PageLoad kind, const std::string& loaded) {
        on_oauth_page_load(app, w, kind, loaded, state);
    };
    auto built = app.build_window(std::move(b));
    if (!built) {
        wlog::warn(kHubLogTarget, "oauth window build failed: {}", built.error().message());
        return std::unexpected(built.error());
    }
    built->on_window_event([app](const webview::Window&, const webview::WindowEvent& e) {
        if (e.kind == webview::WindowEvent::Kind::Destroyed) community_post_login_sync(app, "oauth-window-destroyed");
    });
    return built;
}

void open_oauth_window_thread(webview::AppHandle app, std::string label, std::string url) {
    (void)clear_github_session(app);
    auto built = build_oauth_window(app, label, url);
    if (!built) wlog::warn(kHubLogTarget, "create oauth window failed: {}", built.error().message());
}

void community_post_login_sync(const webview::AppHandle& app, std::string_view reason) {
    auto view = app.webview(kCommunityLabel);
    if (!view) {
        wlog::warn(kHubLogTarget, "community webview not found, skip post-login sync ({})", reason);
        return;
    }
    if (auto st = view->eval(std::string(post_login_script())); !st) {
        wlog::warn(kHubLogTarget, "community post-login sync failed ({}): {}", reason, st.error().message());
        return;
    }
    wlog::info(kHubLogTarget, "community post-login sync requested ({})", reason);
    emit_app_event(app, kHubSessionChangedEvent);
}

// ---- GitHub's session ---------------------------------------------------------------------

std::uint32_t clear_github_cookies(const CookieJar& jar) {
    auto first = jar.read();
    if (!first) return 0;
    auto cookies = github_only(*first);
    if (cookies.empty()) return 0;
    std::vector<std::string> removed;
    for (int pass = 0; pass < 3; ++pass) {
        if (pass > 0) {
            jar.sleep(std::chrono::milliseconds(800));
            auto again = jar.read();
            if (!again) break;
            cookies = github_only(*again);
            if (cookies.empty()) break;
        }
        for (auto& c : cookies) {
            std::string bare = bare_domain(c.domain);
            jar.remove(c);
            Cookie plain = c;
            plain.domain = std::string(std::string_view(bare).substr(std::min(bare.find_first_not_of('.'), bare.size())));
            jar.remove(plain);
            Cookie dotted = c;
            dotted.domain = "." + bare;
            jar.remove(dotted);
            removed.push_back(c.name);
        }
    }
    std::vector<std::string> residual;
    if (auto last = jar.read())
        for (auto& c : github_only(*last)) residual.push_back(c.name + "|" + bare_domain(c.domain));
    if (residual.empty())
        wlog::info(kHubLogTarget, "clear github session: removed {} cookies {}", removed.size(), quoted_list(removed));
    else
        wlog::warn(kHubLogTarget, "clear github session: {} removed, {} residual (non-fatal): {}", removed.size(),
                   residual.size(), quoted_list(residual));
    return static_cast<std::uint32_t>(removed.size());
}

std::uint32_t clear_github_session(const webview::AppHandle& app) {
    auto view = app.webview(kCommunityLabel);
    if (!view) view = app.webview(kMainLabel);
    if (!view) {
        wlog::warn(kHubLogTarget, "clear github session: no webview available");
        return 0;
    }
    webview::Window w = *view;
    CookieJar jar;
    jar.read = [w] { return read_cookies(w); };
    jar.remove = [w](const Cookie& c) {
        auto f = w.delete_cookie(c);
        (void)f.wait_for(kCookieWait);
    };
    jar.sleep = real_sleep;
    auto removed = clear_github_cookies(jar);
    emit_app_event(app, kHubSessionChangedEvent);
    return removed;
}

// ---- hub detail windows -------------------------------------------------------------------

void open_hub_detail_window(const webview::AppHandle& app, const std::string& label, const std::string& url,
                            const webview::NewWindowRequest& request) {
    std::string address = hub_detail_address(label, url);
    if (!boost::urls::parse_uri(address)) address = std::string(kAppresOrigin);
    webview::WindowBuilder b(label, address);
    b.title = "Tirvane壁纸";
    b.size = request.size.value_or(webview::Size{1100, 780});
    b.min_size = webview::Size{700, 500};
    b.visible = true;
    b.position = request.position;
    b.center = !request.position;
    if (auto opener = app.webview(request.opener_label)) b.browser_args = opener->browser_args();
    b.background = kHubBackground;
    add_hub_compat_script(b);
    b.on_new_window = new_window_handler(app);
    b.on_document_title = [app](const webview::Window& w, const std::string& title) {
        if (auto holder = app.window(w.window_label())) (void)holder->set_title(title);
    };
    auto built = app.build_window(std::move(b));
    if (!built) wlog::warn(kHubLogTarget, "create hub detail window failed: {}", built.error().message());
}

}  // namespace tirvane_wallpaper_lib::hub
