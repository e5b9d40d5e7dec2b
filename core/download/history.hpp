#pragma once
// The history of finished downloads: newest first, at most 200 entries after an insertion,
// kept in memory and written whole to download-history.json after every change.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json/json.hpp"
#include "core/base_names.hpp"
#include "base/result.hpp"

namespace wallpaper_core::download {

inline constexpr std::size_t kMaxHistoryItems = 200;

struct DownloadHistoryItem {
    std::string id;
    std::string title;
    std::string file_path;
    std::optional<std::string> cover_path;  // null: no cover, or none on disk when recorded
    std::uint64_t total_bytes = 0;
    std::int64_t completed_at = 0;  // ms since 1970-01-01 UTC
    friend bool operator==(const DownloadHistoryItem&, const DownloadHistoryItem&) = default;
};

// The list and the lock that also serialises its file writes. Never held together with the
// download table or a status lock.
struct DownloadHistory {
    std::mutex mutex;  // guards `items` and the history file
    std::vector<DownloadHistoryItem> items;
};

// The file's entries; empty without a path, for a missing file, or for one that is not
// exactly one valid array of entries. Such a file, or a regular one that cannot be read, is
// kept beside as "<name>.bad" (replacing an older one) instead of being overwritten by the
// next save. Something other than a regular file (a FIFO, a folder) is logged and left as it is.
std::vector<DownloadHistoryItem> load_download_history(const std::optional<std::filesystem::path>& path);

// Writes the entries as one compact array through a temporary sibling and a rename, so a
// write that fails leaves the previous file whole.
Status write_download_history(const std::filesystem::path& path, std::span<const DownloadHistoryItem> entries);

// Writes the whole list under its lock; a failure is logged as "save download history
// failed: {}" (Warn) and given back with that text. Without a path there is nothing to do.
Status save_download_history(DownloadHistory& history, const std::optional<std::filesystem::path>& path);

// Adds a completed download at the front (dropping older entries of the id and any beyond
// the 200th), then saves. `cover` counts only when a file is at that path now.
void record_download_history(DownloadHistory& history, const std::optional<std::filesystem::path>& path,
                             std::string_view id, std::string_view title, const std::filesystem::path& media,
                             const std::optional<std::filesystem::path>& cover, std::uint64_t total_bytes);

// Both change the list and save it; a failed save is the answer (the list keeps the change,
// the next save that works writes it).
Status remove_download_history_item(DownloadHistory& history, const std::optional<std::filesystem::path>& path,
                                    std::string_view id);
Status clear_download_history(DownloadHistory& history, const std::optional<std::filesystem::path>& path);

// The page's form: each entry's six keys, then "coverUrl" (null without a cover) and "fileUrl".
boost::json::value download_history_to_value(std::span<const DownloadHistoryItem> entries);

std::int64_t unix_millis_now();

}  // namespace wallpaper_core::download

namespace wallpaper_core::json {
template <>
struct Record<download::DownloadHistoryItem> {
    using R = download::DownloadHistoryItem;
    static constexpr std::string_view name = "struct DownloadHistoryItem";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("title", &R::title),
        field("filePath", &R::file_path),
        field("coverPath", &R::cover_path),
        field("totalBytes", &R::total_bytes),
        field("completedAt", &R::completed_at),
    };
};
}  // namespace wallpaper_core::json
