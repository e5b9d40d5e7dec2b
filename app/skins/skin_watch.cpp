/*
 * Turns file changes under the skins folder into page events and reloads of the main window.
 * skin_watch_thread runs the loop: it watches the skins folder itself, then for each delivered
 * batch calls rewatch_skins to renew the recursive watches inside it, and after that
 * handle_skin_batch. The batch is reduced to skin ids through skin_id_of_path, and only a change
 * of the active skin reaches the window. The table of watched folders belongs to the thread's
 * stack and is passed to each rewatch, so it carries what is watched from one batch to the next.
 */
#include "app/skins/skin_watch.hpp"

#include <set>
#include <system_error>
#include <thread>

#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "app/skins/main_window_target.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/startup/state.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

namespace {

// Keeps byte sequences shaped like UTF-8 and puts U+FFFD in place of each byte that fits none, so
// the id is usable as text whatever bytes the folder's name holds.
std::string lossy(const fs::path& component) {
    const std::string raw = component.string();
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The top bits of the lead byte give the length: 0xE4 >> 4 is 14, so three bytes. A stray
        // continuation byte such as 0x80 matches no case and gets 0.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a good character behind a broken lead survives: E4 41
            // becomes U+FFFD and then "A".
            ++i;
        }
    }
    return out;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// An edit that leaves the manifest alone can still change the main window's address: a vanished
// entry file sends the window to the built-in page (an in-place reload would show "not found"),
// and the entry's return brings it back from there.
bool needs_new_address(const webview::AppHandle& app, const fs::path& folder, const std::string& id) {
    auto m = read_skin_manifest(folder);
    if (!m) return true;
    std::error_code ec;
    if (!fs::is_regular_file(folder / m->entry, ec)) return true;
    if (m->type != "app") return false;  // a style skin's window always shows the built-in page
    auto main = app.window(kMainLabel);
    if (!main) return false;
    auto current = main->url();
    // The empty entry makes this a prefix test, so a window on another page of the same skin
    // counts as already there.
    return current && !current->starts_with(skin_url(id, ""));
}

}  // namespace

// Walks both paths side by side: with skins at /d/skins, /d/skins/neon/a.css gives "neon", while
// /d/skins itself and /d/other give none.
std::optional<std::string> skin_id_of_path(const fs::path& skins, const fs::path& path) {
    auto s = skins.begin();
    auto p = path.begin();
    for (; s != skins.end(); ++s, ++p) {
        if (s->empty() && std::next(s) == skins.end()) break;  // a trailing separator
        if (p == path.end() || *s != *p) return std::nullopt;
    }
    if (p == path.end()) return std::nullopt;
    const std::string id = lossy(*p);
    std::error_code ec;
    // A loose file directly in the skins folder is no skin. A path that has vanished is not a
    // regular file either, so a deleted skin folder still yields its id.
    if (std::next(p) == path.end() && fs::is_regular_file(path, ec)) return std::nullopt;
    if (id.empty()) return std::nullopt;
    return id;
}

void rewatch_skins(win::DebouncedWatcher& watcher, const fs::path& skins, WatchedFolders& table) {
    std::error_code ec;
    fs::directory_iterator it(skins, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec) || entry_ec) continue;
        const fs::path dir = it->path();
        // Read before the watch is installed: a folder replaced in between leaves the older stamp
        // in the table, and the next pass renews its watch.
        const auto stamp = win::folder_stamp(dir);
        if (auto found = table.find(dir); found != table.end()) {
            if (found->second == stamp) continue;
            (void)watcher.unwatch(dir);  // made again since its watch
        }
        if (auto w = watcher.watch(dir, true); w) {
            table[dir] = stamp;
        } else {
            // Without an entry the folder counts as unwatched, so the next pass tries again.
            table.erase(dir);
            wlog::warn(kSkinWatchTarget, "skin watch: watch {} failed: {}", dir.string(), w.error().message());
        }
    }
    for (auto t = table.begin(); t != table.end();) {
        if (is_dir(t->first)) {
            ++t;
            continue;
        }
        (void)watcher.unwatch(t->first);
        t = table.erase(t);
    }
}

void handle_skin_batch(const webview::AppHandle& app, const fs::path& data, const std::vector<fs::path>& paths) {
    const fs::path skins = data / "skins";
    std::set<std::string> changed;
    for (const auto& p : paths)
        if (auto id = skin_id_of_path(skins, p)) changed.insert(std::move(*id));
    if (changed.empty()) return;
    emit_app_event(app, "skins-changed");
    const std::string active = read_active_skin(data);
    if (active == "default" || !changed.contains(active)) return;
    wlog::info(kSkinWatchTarget, "skin watch: skin {} changed, refresh page", active);
    emit_app_event(app, "refresh-page");
    // The events travel through the hub; a reload sent before they arrive would take them from
    // the page that should hear them.
    wait_pages_heard(app, std::chrono::seconds(2));

    bool manifest_changed = false;
    // Only the manifest at the skin's top level counts: neon/skin.json matches for the active skin
    // neon, neon/sub/skin.json does not.
    for (const auto& p : paths) {
        const fs::path rel = p.lexically_relative(skins);
        auto c = rel.begin();
        if (c == rel.end() || c->string() != active) continue;
        if (++c != rel.end() && c->string() == "skin.json") manifest_changed = true;
    }
    if (manifest_changed || !is_dir(skins / active))
        wlog::info(kSkinWatchTarget, "skin watch: skin {} manifest changed, reapply", active);
    else if (!needs_new_address(app, skins / active, active)) {
        hot_reload_main_window(app);
        return;
    }
    // The wait above can last two seconds, in which another skin may have become active, so the
    // folder and the skin are read again.
    const fs::path now_data = state_data_root(app);
    const auto target = resolve_main_window_url(now_data, read_active_skin(now_data));
    const std::string wanted = target.url.find("://") == std::string::npos ? app.app_url(target.url) : target.url;
    if (auto main = app.window(kMainLabel)) {
        auto current = main->url();
        // A manifest edit that leaves the address alone, such as a new description, needs no more
        // than the reload in place.
        if (current && !wanted.empty() && *current == wanted) {
            hot_reload_main_window(app);
            return;
        }
    }
    reload_main_window(app);
}

void skin_watch_thread(webview::AppHandle app, fs::path data, SkinWatchOptions options) {
    const fs::path skins = data / "skins";
    std::error_code ec;
    fs::create_directories(skins, ec);
    if (ec || !is_dir(skins)) {
        wlog::warn(kSkinWatchTarget, "skin watch: create skins dir failed: {}",
                   ec ? ec.message() : std::string("not a directory"));
        return;
    }
    auto created = win::DebouncedWatcher::create(options.debounce);
    if (!created) {
        wlog::warn(kSkinWatchTarget, "skin watch: init failed: {}", created.error().message());
        return;
    }
    std::shared_ptr<win::DebouncedWatcher> watcher = std::move(*created);
    // Not recursive: this watch reports skin folders coming and going, and rewatch_skins covers
    // what lies inside them.
    if (auto w = watcher->watch(skins, false); !w) {
        wlog::warn(kSkinWatchTarget, "skin watch: watch {} failed: {}", skins.string(), w.error().message());
        return;
    }
    wlog::info(kSkinWatchTarget, "skin watch: watching {}", skins.string());
    WatchedFolders table;
    rewatch_skins(*watcher, skins, table);
    if (options.on_started) options.on_started(watcher);
    while (auto delivery = watcher->next()) {
        if (delivery->error) {
            wlog::warn(kSkinWatchTarget, "skin watch: event error: {}", *delivery->error);
            continue;
        }
        // New folders are watched before the change is announced, so an edit that follows the
        // announcement is seen.
        rewatch_skins(*watcher, skins, table);
        handle_skin_batch(app, data, delivery->paths);
    }
}

}  // namespace tirvane_wallpaper_lib
