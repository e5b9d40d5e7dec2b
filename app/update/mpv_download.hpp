#pragma once
// The player component: its status, and its download from the release feed (a GitHub
// latest-release object) into players/mpv of the data folder, with progress and cancel.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "app/update/update_common.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"

namespace tirvane_wallpaper_lib::mpv_download {

using update::UpdateEnv;
using base::Result;
using base::Status;
using wallpaper_core::async::Task;

inline constexpr std::string_view kMpvDownloadTarget = "tirvane_wallpaper_lib::mpv_download";
inline constexpr std::string_view kMpvDownloadEvent = "mpv-download-event";

extern std::atomic<bool> MPV_DOWNLOADING;
extern std::atomic<bool> MPV_DOWNLOAD_CANCEL;

struct MpvStatus {
    bool available = false;
    std::string path;
    bool downloading = false;
    bool libmpv_available = false;
    // Whether a release feed is set (mpvUrl), and the mpv that the system itself provides
    // (found on the PATH; empty when none), so a page can say where a player comes from.
    bool feed_configured = false;
    std::string system_path;
};
// From the host's player lookups and the configured feed.
MpvStatus mpv_status(const std::filesystem::path& mpv_path, const std::filesystem::path& libmpv_path,
                     std::string_view feed_url = {});
// The first executable regular file named "mpv" in the folders of `path_list` (a PATH value).
std::filesystem::path system_mpv_path(std::string_view path_list);
boost::json::value mpv_status_to_value(const MpvStatus& status);

struct Asset {
    std::string name;
    std::uint64_t size = 0;
    std::string browser_download_url;
    std::string digest;  // "sha256:..." when the feed gives one
};
struct Release {
    std::vector<Asset> assets;
};

// The player's file name on this system, and its place in the data folder.
inline constexpr std::string_view kPlayerFileName = "mpv";
std::filesystem::path data_mpv_exe_path(const std::filesystem::path& data_root);

// The first asset, in the feed's order, of a Linux x86-64 build: "mpv-x86_64-linux-…" as a
// .tar.xz or .tar.gz archive, neither a "-v3-" nor a "dev" build.
std::optional<Asset> pick_mpv_asset(const std::vector<Asset>& assets);
// The first executable regular file named exactly "mpv", depth first; links are never taken.
std::optional<std::filesystem::path> find_mpv_exe(const std::filesystem::path& folder);
Status extract_mpv_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// download_mpv's acceptance: sets the flag or refuses; the caller then starts the task with
// the same feed. With no feed configured (mpvUrl empty) it refuses with kNoFeed.
inline constexpr std::string_view kNoFeed = "未配置 mpv 下载源（Update.mpvUrl）";
Status accept_download(const std::filesystem::path& data_root, std::string_view feed_url);
// The background run; its outcome goes out as events and log lines.
Task<void> download_mpv_task(UpdateEnv env);

}  // namespace tirvane_wallpaper_lib::mpv_download

namespace wallpaper_core::json {
template <>
struct Record<tirvane_wallpaper_lib::mpv_download::Asset> {
    using R = tirvane_wallpaper_lib::mpv_download::Asset;
    static constexpr std::string_view name = "struct Asset";
    static constexpr auto fields = std::tuple{
        field("name", &R::name).required(),
        field("size", &R::size).required(),
        field("browser_download_url", &R::browser_download_url).required(),
        field("digest", &R::digest).null_as_default(),
    };
};
template <>
struct Record<tirvane_wallpaper_lib::mpv_download::Release> {
    using R = tirvane_wallpaper_lib::mpv_download::Release;
    static constexpr std::string_view name = "struct Release";
    static constexpr auto fields = std::tuple{field("assets", &R::assets).required()};
};
}  // namespace wallpaper_core::json
