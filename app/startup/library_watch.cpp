/*
 * Runs a blocking loop on the calling thread that turns batches of file changes into
 * "library-changed" events for the pages. Each batch is sorted into configuration changes, which
 * bring the set of watched folders up to date, and library changes, which the pages hear about. A
 * batch sends at most one event, however many paths it holds. A stop request closes the watcher,
 * which ends the loop.
 */
#include "app/startup/library_watch.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "app/startup/event_hub.hpp"
#include "base/log.hpp"
#include "core/library/sidecar.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

// Whole path pieces are compared, so a file whose name merely contains the folder's name still
// counts.
bool library_change_counts(const fs::path& path) {
    return std::none_of(path.begin(), path.end(),
                        [](const fs::path& piece) { return piece == wallpaper_core::library::METADATA_DIR; });
}

namespace {

// Compares piece by piece, not as text: /media/lib does not cover /media/library/a.mp4, and a
// folder is under itself. Links and ".." are not resolved.
bool under(const fs::path& path, const fs::path& folder) {
    auto f = folder.begin();
    auto p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        // "/media/lib/" ends in an empty piece, which would otherwise be compared with the file
        // name and fail.
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}

// Brings the recursive watches in line with the library folders of the moment; a folder that
// is missing now is tried again at the next change of the configuration.
void rewatch(win::DebouncedWatcher& watcher, const std::vector<fs::path>& wanted, std::set<fs::path>& watched) {
    // The set drops folders listed twice.
    const std::set<fs::path> now(wanted.begin(), wanted.end());
    for (auto it = watched.begin(); it != watched.end();) {
        if (now.contains(*it)) {
            ++it;
            continue;
        }
        (void)watcher.unwatch(*it);
        // erase gives the next valid position; the old iterator must not be advanced.
        it = watched.erase(it);
    }
    for (const auto& folder : now) {
        if (watched.contains(folder)) continue;
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        // Only a watch that succeeded is recorded, so a failed one is also tried again next time.
        if (auto w = watcher.watch(folder, true); w)
            watched.insert(folder);
        else
            wlog::warn(kLibraryWatchTarget, "library watch: watch {} failed: {}", folder.string(), w.error().message());
    }
}

}  // namespace

void library_watch_until(const webview::AppHandle& app, std::function<std::vector<fs::path>()> folders,
                         fs::path configs, std::stop_token stop, std::chrono::milliseconds debounce) {
    auto created = win::DebouncedWatcher::create(debounce);
    if (!created) {
        wlog::warn(kLibraryWatchTarget, "library watch: init failed: {}", created.error().message());
        return;
    }
    std::shared_ptr<win::DebouncedWatcher> watcher = std::move(*created);
    // Runs at once if the stop was already requested, so the loop below ends in that case too.
    std::stop_callback on_stop(stop, [watcher] { watcher->close(); });
    // Set before the folder list is read, so a change made in between is still reported. If it
    // fails, the library folders are watched all the same.
    if (auto w = watcher->watch(configs, false); !w)
        wlog::warn(kLibraryWatchTarget, "library watch: watch {} failed: {}", configs.string(), w.error().message());
    std::set<fs::path> watched;
    rewatch(*watcher, folders(), watched);
    wlog::info(kLibraryWatchTarget, "library watch: watching {} folders", watched.size());
    while (auto delivery = watcher->next()) {
        if (delivery->error) {
            // An overflow lost changes: the pages read the library again.
            wlog::warn(kLibraryWatchTarget, "library watch: event error: {}", *delivery->error);
            emit_page_event(app, "library-changed", nullptr);
            continue;
        }
        bool config_changed = false;
        bool library_changed = false;
        for (const auto& p : delivery->paths) {
            // Matches direct children only. "/c/configs/" and "/c/configs" are unequal paths, so
            // `configs` should come without a trailing separator.
            if (p.parent_path() == configs) config_changed = true;
            else if (library_change_counts(p) &&
                     std::any_of(watched.begin(), watched.end(), [&](const fs::path& f) { return under(p, f); }))
                library_changed = true;
        }
        if (config_changed) {
            // The copy shows whether the watches really moved: going from {A, B} to {A, C} tells
            // the pages even if no media file changed, while a save that leaves the folders alone
            // sends nothing.
            const auto before = watched;
            rewatch(*watcher, folders(), watched);
            if (watched != before) library_changed = true;
        }
        if (library_changed) emit_page_event(app, "library-changed", nullptr);
    }
}

}  // namespace tirvane_wallpaper_lib
