/*
 * Keeps the list of finished downloads in memory and mirrors it to one JSON file. Loading turns
 * the file into a vector and answers every failure with an empty list, so a damaged history never
 * stops the caller. Each change edits the list under the history's mutex, lets go of it, and then
 * calls the save, which takes the same mutex again and writes whatever the list holds by then. A
 * separate conversion builds the page's JSON from a span and takes no lock.
 */
#include "core/download/history.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/base_names.hpp"
#include "base/file_read.hpp"
#include "base/file_replace.hpp"
#include "base/log.hpp"
#include "core/media_url.hpp"

namespace wallpaper_core::download {

namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::download";

// Keeps a file the history cannot read, so the next save does not destroy what a person
// might still recover by hand.
void keep_bad_file(const fs::path& path) {
    fs::path bad = path;
    bad += ".bad";
    // The error_code form keeps rename from throwing; a failed move is only logged, and the load
    // still goes on with an empty list.
    std::error_code ec;
    fs::rename(path, bad, ec);
    if (ec) log::warn(kLogTarget, "keep unreadable download history as {} failed: {}", bad.string(), ec.message());
    else log::warn(kLogTarget, "download history unreadable, kept as {}", bad.string());
}

}  // namespace

std::int64_t unix_millis_now() {
    using namespace std::chrono;
    // This is wall-clock time, so it can step back when the system clock is set. The order of the
    // history rests on where items are inserted, not on this value.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<DownloadHistoryItem> load_download_history(const std::optional<fs::path>& path) {
    if (!path) return {};
    int error = 0;
    auto text = base::read_regular_file(*path, base::kConfigFileCap, &error);
    if (!text) {
        // No file yet is the normal state before the first save, so it gives an empty list without
        // a warning.
        if (error == ENOENT) return {};
        log::warn(kLogTarget, "read download history failed: {}", text.error().message());
        // A regular file that cannot be read is kept aside; anything else (a FIFO, a folder)
        // is no file of ours to move, and a later save fails on a folder instead of replacing it.
        if (error != EINVAL) keep_bad_file(*path);
        return {};
    }
    if (!is_valid_utf8(*text)) {
        keep_bad_file(*path);
        return {};
    }
    auto items = json::from_text<std::vector<DownloadHistoryItem>>(*text);
    if (!items) {
        keep_bad_file(*path);
        return {};
    }
    return std::move(*items);
}

// Takes no lock itself. The temporary file has one fixed name, so two writers at once would share
// it; save_download_history prevents that by holding the history's mutex around this call.
Status write_download_history(const fs::path& path, std::span<const DownloadHistoryItem> entries) {
    std::vector<DownloadHistoryItem> list(entries.begin(), entries.end());
    auto text = json::to_compact(list);
    // Serialising comes before any file is touched, so a failure here leaves the disk as it was.
    if (!text) return fail(std::move(text.error()));
    base::ReplaceOptions options;
    options.temporary = base::TemporaryName::Fixed;  // download-history.json.tmp
    auto r = base::replace_file_contents(path, *text, options);
    if (!r) return failf("{}: {}", base::step_text(r.error().step), r.error().error.message());
    return {};
}

Status save_download_history(DownloadHistory& history, const std::optional<fs::path>& path) {
    if (!path) return {};
    // Held through the file write, not just while the list is read, so that a slower save cannot
    // put an older list over a newer one. The mutex is not recursive: callers must have released
    // it before they get here.
    std::lock_guard lock(history.mutex);
    if (auto s = write_download_history(*path, history.items); !s) {
        log::warn(kLogTarget, "save download history failed: {}", s.error().message());
        return failf("save download history failed: {}", s.error().message());
    }
    return {};
}

void record_download_history(DownloadHistory& history, const std::optional<fs::path>& path, std::string_view id,
                             std::string_view title, const fs::path& media, const std::optional<fs::path>& cover,
                             std::uint64_t total_bytes) {
    // The item is built before the lock is taken, which keeps the disk check for the cover out of
    // the locked part.
    DownloadHistoryItem item;
    item.id = std::string(id);
    item.title = std::string(title);
    item.file_path = path_text_lossy(media);
    if (cover) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // present. If the check fails, the cover is left out.
        if (fs::exists(fs::symlink_status(*cover, ec))) item.cover_path = path_text_lossy(*cover);
    }
    item.total_bytes = total_bytes;
    item.completed_at = unix_millis_now();
    {
        std::lock_guard lock(history.mutex);
        // Erasing first keeps one entry per id: with ids b, a, c, recording a again gives a, b, c.
        // The id must not be a view into this list, because erasing moves the strings it would
        // point to.
        std::erase_if(history.items, [&](const DownloadHistoryItem& e) { return e.id == id; });
        history.items.insert(history.items.begin(), std::move(item));
        // The new item went in at the front, so the cut drops the oldest: 200 entries plus one
        // make 201, and the last goes.
        if (history.items.size() > kMaxHistoryItems) history.items.resize(kMaxHistoryItems);
    }
    (void)save_download_history(history, path);  // logged; the download itself stays complete
}

Status remove_download_history_item(DownloadHistory& history, const std::optional<fs::path>& path,
                                    std::string_view id) {
    {
        std::lock_guard lock(history.mutex);
        std::erase_if(history.items, [&](const DownloadHistoryItem& e) { return e.id == id; });
    }
    // An id that is not in the list is no error; the unchanged list is simply written again.
    return save_download_history(history, path);
}

Status clear_download_history(DownloadHistory& history, const std::optional<fs::path>& path) {
    {
        std::lock_guard lock(history.mutex);
        history.items.clear();
    }
    return save_download_history(history, path);
}

// The span may view the live list, and nothing is locked here, so a caller that passes it must
// hold the history's mutex or hand over a copy.
boost::json::value download_history_to_value(std::span<const DownloadHistoryItem> entries) {
    boost::json::array out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        boost::json::object o;
        o["id"] = e.id;
        o["title"] = e.title;
        o["filePath"] = e.file_path;
        o["coverPath"] = e.cover_path ? boost::json::value(*e.cover_path) : boost::json::value(nullptr);
        o["totalBytes"] = e.total_bytes;
        o["completedAt"] = e.completed_at;
        // Both URLs are worked out from the stored paths on each call and are not part of the
        // saved file.
        o["coverUrl"] = e.cover_path ? boost::json::value(to_media_url(fs::path(*e.cover_path)))
                                     : boost::json::value(nullptr);
        o["fileUrl"] = to_media_url(fs::path(e.file_path));
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace wallpaper_core::download
