/*
 * Keeps the per-window page records of the players and the host object through which the players
 * reach the application, its folders and the desktop. Records are looked up, created and removed
 * by window label under one lock and handed out as shared pointers. The host itself is also
 * reachable process-wide through a weak reference, which yields null once its owner has let it go.
 * The rest builds window labels and the table of built-in page files.
 */
#include "app/players/player_pages.hpp"

#include <fmt/format.h>

#include "core/system/workerw.hpp"

namespace tirvane_wallpaper_lib {

AppHost::AppHost(webview::AppHandle app, wallpaper_core::async::Runtime runtime, Options options)
    : app_(std::move(app)), runtime_(std::move(runtime)), options_(std::move(options)) {}

// The returned pointer keeps the record alive even if the label is removed right afterwards.
PlayerPagePtr AppHost::page(std::string_view label) const {
    std::lock_guard lock(pages_mutex_);
    auto it = pages_.find(label);
    return it == pages_.end() ? nullptr : it->second;
}

// Lookup and creation happen under one lock, so simultaneous callers for a new label get the same
// record.
PlayerPagePtr AppHost::ensure_page(const std::string& label) {
    std::lock_guard lock(pages_mutex_);
    auto& slot = pages_[label];
    if (!slot) slot = std::make_shared<PlayerPage>();
    return slot;
}

void AppHost::remove_page(std::string_view label) {
    std::lock_guard lock(pages_mutex_);
    if (auto it = pages_.find(label); it != pages_.end()) pages_.erase(it);
}

std::vector<std::string> AppHost::page_labels() const {
    std::lock_guard lock(pages_mutex_);
    std::vector<std::string> out;
    out.reserve(pages_.size());
    for (auto& [label, _] : pages_) out.push_back(label);
    return out;
}

// A function given in the options replaces the real desktop attachment entirely, and its result is
// returned as is.
bool AppHost::attach_to_desktop(std::uint64_t native, std::uint32_t screen) const {
    if (options_.attach_to_desktop) return options_.attach_to_desktop(native, screen);
    return wallpaper_core::system::workerw::attach_to_desktop(win::hwnd_from(native), screen);
}

// Prefers "tmp" below the data folder, then the system's temporary folder, then "/tmp" if that
// lookup fails. The path is only computed; no folder is created here.
std::filesystem::path AppHost::tmp_folder() const {
    if (options_.data_folder)
        if (auto dir = options_.data_folder()) return *dir / "tmp";
    std::error_code ec;
    auto sys = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : sys;
}

namespace {
std::mutex holder_mutex;  // guards `holder`
// Weak: the app's state owns the host, and a strong hold here would keep the app alive.
std::weak_ptr<AppHost> holder;
}  // namespace

// The first host stays for as long as it lives, and later calls are ignored until then. The caller
// must keep its own reference, as this one does not hold the host.
void store_app_host(AppHostPtr host) {
    std::lock_guard lock(holder_mutex);
    if (holder.expired()) holder = std::move(host);
}

AppHostPtr stored_app_host() {
    std::lock_guard lock(holder_mutex);
    return holder.lock();
}

void reset_app_host_for_tests() {
    std::lock_guard lock(holder_mutex);
    holder.reset();
}

std::string web_label(std::uint32_t screen) { return fmt::format("web-{}", screen); }
std::string player_label(std::uint32_t screen) { return fmt::format("player-{}", screen); }

}  // namespace tirvane_wallpaper_lib

#include "ui/embedded_ui.hpp"
#include "ui/official_skins.hpp"

namespace tirvane_wallpaper_lib {
// Both file tables end with an entry whose path is null. Contents are copied with their explicit
// size, so zero bytes inside a file survive.
std::map<std::string, webview::EmbeddedAsset> embedded_ui_assets() {
    std::map<std::string, webview::EmbeddedAsset> out;
    auto add = [&out](std::string path, const tw_ui::EmbeddedFile& f) {
        out[std::move(path)] = webview::EmbeddedAsset{std::string(reinterpret_cast<const char*>(f.data), f.size), ""};
    };
    for (auto* f = tw_ui::embedded_files; f->path; ++f) add(f->path, *f);
    // The built-in page is the official skin's interface in a plainer frame: it loads the skin's
    // stored scripts and style from here, never from the skins folder on disk.
    for (auto* f = tw_ui::fluent_skin_files; f->path; ++f) add(std::string("/skins/fluent/") + f->path, *f);
    return out;
}
}  // namespace tirvane_wallpaper_lib
