/*
 * Gathers what an update needs to run: callbacks into the application state, HTTP clients, file
 * digests and event payloads. The callbacks look the state up at each call and take the
 * configuration mutex, so a changed address counts at the next read and a call without a state
 * still returns. Both client factories pass through one hook, which is shared by the process and
 * guarded by its own mutex.
 */
#include "app/update/update_common.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "app/startup/state.hpp"
#include "app/windows/tray.hpp"
#include "app/update/update_source.hpp"
#include "base/ascii.hpp"

namespace tirvane_wallpaper_lib::update {

namespace fs = std::filesystem;
using base::fail;

namespace {

// Guards the hook returned by preparer(); take it before reading or replacing that value.
std::mutex& preparer_mutex() {
    static std::mutex m;
    return m;
}
ClientPreparer& preparer() {
    static ClientPreparer p;
    return p;
}

// A failed creation passes through untouched. The hook is copied under the lock and run after the
// lock is released, so a hook that itself calls set_client_preparer does not deadlock.
Result<http::Client> prepared(Result<http::Client> client) {
    if (!client) return client;
    ClientPreparer p;
    {
        std::lock_guard lock(preparer_mutex());
        p = preparer();
    }
    if (p) p(*client);
    return client;
}

}  // namespace

UpdateEnv update_env(const webview::AppHandle& app) {
    UpdateEnv env;
    auto state = app.try_state<AppState>();
    // The data folder is fixed here, once, while the callbacks below read the state afresh. They
    // hold `app` by value, so they do not depend on the caller's reference staying alive.
    env.data_root = app_update::resolve_data_root(state ? std::optional<fs::path>(state->data_root) : std::nullopt);
    env.app_url = [app]() -> std::string {
        auto s = app.try_state<AppState>();
        if (!s) return {};
        std::lock_guard lock(*s->config_mutex);
        return s->config->update.app_url;
    };
    env.mpv_url = [app]() -> std::string {
        auto s = app.try_state<AppState>();
        if (!s) return {};
        std::lock_guard lock(*s->config_mutex);
        return s->config->update.mpv_url;
    };
    env.emit = [app](std::string_view name, boost::json::value payload) {
        if (auto s = app.try_state<AppState>())
            publish_event(*s->events, name, std::move(payload));
        else
            (void)app.emit(name, std::move(payload));
    };
    env.set_ui_active = [app](bool active) {
        auto s = app.try_state<AppState>();
        if (!s) return;
        // Held through the save as well, so the other callbacks here cannot read the configuration
        // halfway through the change.
        std::lock_guard lock(*s->config_mutex);
        s->config->update.ui_active = active;
        (void)wallpaper_core::save_config(*s->config);  // a failed save leaves the change in memory
    };
    env.quit = [app] { quit_app(app, "an update is installed"); };
    return env;
}

// Counts for clients built afterwards; an empty function removes the hook.
void set_client_preparer(ClientPreparer p) {
    std::lock_guard lock(preparer_mutex());
    preparer() = std::move(p);
}

Result<http::Client> make_update_client() { return prepared(app_update::update_http_client()); }

Result<http::Client> make_download_client() {
    http::ClientOptions options;
    options.user_agent = std::string(http::kDownloadUserAgent);
    options.connect_timeout = std::chrono::seconds(15);
    options.read_timeout = std::chrono::seconds(30);
    options.max_redirects = 10;
    return prepared(http::Client::create(std::move(options)));
}

Result<std::string> sha256_file(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return base::failf("open {}: {}", path.string(), std::strerror(errno));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    bool ok = true;
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) EVP_DigestUpdate(ctx, buf, n);
    // fread returns 0 both at the end and on a read error, so the two are told apart here. The
    // error is returned after the file and the digest context are released.
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    if (!ok) return base::failf("read {}", path.string());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Letter case is folded in `expected` alone, so `actual` must already be lower case, as
// sha256_file returns it. The prefix itself must be lower case; otherwise the lengths differ and
// the answer is false.
bool digest_matches(std::string_view expected, std::string_view actual) {
    if (expected.starts_with("sha256:")) expected.remove_prefix(7);
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != actual[i]) return false;
    }
    return true;
}

bool file_name_version(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
              c == '+' || c == '-'))
            return false;
    return true;
}

boost::json::value state_event(std::string_view state,
                               std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    boost::json::object o;
    o["state"] = state;
    // Fields are written after the tag, so one keyed "state" would replace it.
    for (const auto& [k, v] : fields) o[k] = v;
    return o;
}

// 50 of 200 gives 25. The result is not capped: more bytes received than announced gives over 100.
double percent_of(std::uint64_t received, std::uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(total) * 100.0;
}

boost::json::value progress_event(double percent, std::uint64_t received, std::uint64_t total) {
    boost::json::object o;
    o["state"] = "progress";
    o["percent"] = percent;
    o["receivedBytes"] = received;
    o["totalBytes"] = total;
    return o;
}

}  // namespace tirvane_wallpaper_lib::update
