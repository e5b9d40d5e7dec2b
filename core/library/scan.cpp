#include "core/library/scan.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/async/parallel.hpp"
#include "core/library/cover.hpp"
#include "core/library/file_io.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "core/base_names.hpp"
#include "base/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

// Files a helper is worth; the helpers are kept between calls (parallel_for), so a small
// library is split too.
constexpr std::size_t kFilesPerScanWorker = 64;

struct KindRow {
    std::array<std::string_view, 7> extensions;
    WallpaperType type;
    bool scanned;
};

// Tested in this order; the first row listing the extension wins.
constexpr std::array<KindRow, 6> kKindTable{{
    {{".jpg", ".jpeg", ".bmp", ".png", ".jfif", ".avif"}, WallpaperType::Img, true},
    {{".mp4", ".flv", ".blv", ".avi", ".mov", ".webm", ".mkv"}, WallpaperType::Video, true},
    {{".html", ".htm"}, WallpaperType::Web, true},
    {{".exe"}, WallpaperType::Exe, false},
    {{".gif", ".webp"}, WallpaperType::AnimatedImg, true},
    {{".playlist", ".group"}, WallpaperType::Playlist, true},
}};

const KindRow* kind_row(std::string_view ext) {
    if (ext.empty()) return nullptr;
    for (const KindRow& row : kKindTable)
        for (std::string_view e : row.extensions)
            if (!e.empty() && e == ext) return &row;
    return nullptr;
}

}  // namespace

std::string lowercase_extension(const fs::path& p) {
    fs::path ext = p.filename().extension();
    if (ext.empty()) return {};
    return base::unicode_lower(path_text(ext));
}

WallpaperType wallpaper_type_from_path(const fs::path& p) {
    const KindRow* row = kind_row(lowercase_extension(p));
    return row ? row->type : WallpaperType::NotSupported;
}

bool is_playable_kind(WallpaperType type) {
    switch (type) {
        case WallpaperType::Img:
        case WallpaperType::AnimatedImg:
        case WallpaperType::Video:
        case WallpaperType::Web:
        case WallpaperType::Playlist:
            return true;
        default:
            return false;
    }
}

bool is_playable_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    return is_playable_kind(wallpaper_type_from_path(p));
}

std::uint64_t file_time_unix_secs(const fs::path& p) {
    struct statx st {};
    if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0) return 0;
    if (!(st.stx_mask & STATX_BTIME)) return 0;
    if (st.stx_btime.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.stx_btime.tv_sec);
}

void walk_library_dir(const fs::path& folder, std::vector<fs::path>& out, std::uint8_t level) {
    EnteredFolders entered;
    walk_library_dir(folder, out, level, entered);
}

void walk_library_dir(const fs::path& folder, std::vector<fs::path>& out, std::uint8_t level,
                      EnteredFolders& entered) {
    if (level > MAX_FOLDER_DEPTH) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    if (!entered.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)).second) return;
    if (auto name = project_json_media_file(folder)) {
        fs::path media = folder / fs::path(*name);
        std::error_code ec;
        if (fs::is_regular_file(media, ec)) out.push_back(std::move(media));
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        const std::string name = file_name_text(entry.path());
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec)) {  // follows links; `entered` stops loops
            if (name.starts_with('.')) continue;  // .metadata, .git, .cache
            walk_library_dir(entry.path(), out, static_cast<std::uint8_t>(level + 1), entered);
            continue;
        }
        if (kind_ec) continue;  // an entry that cannot be read
        // A FIFO, socket or device named like media is no wallpaper: reading one would block.
        if (!entry.is_regular_file(kind_ec) || kind_ec) continue;
        const KindRow* row = kind_row(lowercase_extension(entry.path()));
        if (!row || !row->scanned) continue;
        // The program's own covers and their thumbnails, never a file that only has ".cover" in its name.
        if (name.ends_with(COVER_SUFFIX) || name.ends_with(DEFAULT_COVER_SUFFIX) || name.ends_with(".cover.thumb.jpg"))
            continue;
        out.push_back(entry.path());
    }
}

std::int64_t wallpaper_sort_key(const Wallpaper& w) {
    if (w.meta.create_time) return w.meta.create_time->seconds * 1000 + w.meta.create_time->nanos / 1'000'000;
    const std::uint64_t secs = w.file_path ? file_time_unix_secs(*w.file_path) : 0;
    return static_cast<std::int64_t>(secs) * 1000;
}

ScannedLibrary scan_library_with(std::span<const fs::path> folders, const fs::path& mpv_exe,
                                 const fs::path& default_cover, const std::function<std::string(Wallpaper&)>& finish) {
    std::vector<fs::path> paths;
    EnteredFolders entered;
    for (const fs::path& folder : folders) walk_library_dir(folder, paths, 0, entered);
    const LibraryBounds bounds = LibraryBounds::of(folders);

    // Reading the side-cars of thousands of files is mostly system calls that wait on nothing
    // but the kernel: the folders are read side by side. A folder's files stay together, in
    // walk order, with the facts kept about their folder.
    std::vector<std::size_t> runs;  // first path of each run of files in one folder
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (i == 0 || folder_of(paths[i]) != folder_of(paths[i - 1])) runs.push_back(i);
    runs.push_back(paths.size());

    // New videos get their covers here only for a short while; the rest come from the worker.
    const auto grab_until = std::chrono::steady_clock::now() + LISTING_GRAB_BUDGET;
    ScannedLibrary out;
    out.records.resize(paths.size());
    out.texts.resize(paths.size());
    std::vector<std::pair<std::int64_t, std::size_t>> order(paths.size());  // sort key, place in walk order
    async::parallel_for(runs.size() - 1, async::parallel_workers(paths.size(), kFilesPerScanWorker), [&](std::size_t r) {
        FolderFacts facts;
        for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) {
            Wallpaper& w = out.records[i];
            w = load_wallpaper(paths[i], mpv_exe, default_cover, facts, &bounds, grab_until);
            out.texts[i] = finish(w);
            order[i] = {wallpaper_sort_key(w), i};
        }
    });
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    out.newest_first.reserve(order.size());
    for (const auto& [key, index] : order) out.newest_first.push_back(index);
    return out;
}

std::vector<Wallpaper> scan_library(std::span<const fs::path> folders, const fs::path& mpv_exe,
                                    const fs::path& default_cover, const std::function<void(Wallpaper&)>& finish) {
    auto scanned = scan_library_with(folders, mpv_exe, default_cover, [&finish](Wallpaper& w) {
        if (finish) finish(w);
        return std::string();
    });
    // Records are large: each is moved once, into its place.
    std::vector<Wallpaper> out;
    out.reserve(scanned.records.size());
    for (std::size_t index : scanned.newest_first) out.push_back(std::move(scanned.records[index]));
    return out;
}

}  // namespace wallpaper_core::library
