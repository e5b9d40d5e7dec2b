#include "core/library/wallpaper_edit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/json/date_time.hpp"
#include "core/library/cover.hpp"
#include "core/library/file_io.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/media_sniff.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "core/library/tmp_files.hpp"
#include "core/library/web_folder.hpp"
#include "base/file_below.hpp"
#include "base/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

bool file_metadata_readable(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && fs::exists(st);
}

std::string system_text(const std::error_code& ec) { return fs_error_text(ec); }

// The .metadata of `folder`, made when missing; a link there is never entered.
Status make_metadata_folder(const fs::path& folder) {
    if (auto r = base::open_folder_below(folder, METADATA_DIR, true); !r) return fail(base::below_text(r.error()));
    return {};
}

}  // namespace

std::optional<std::string> plain_cover_name(const std::optional<std::string>& cover) {
    if (!cover) return std::nullopt;
    const std::string& c = *cover;
    if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos)
        return std::nullopt;
    return c;
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

Result<CreatedWallpaper> create_wallpaper_files(NewWallpaper request) {
    const fs::path& library = request.library;
    const fs::path& source = request.media_source;
    if (!file_metadata_readable(source)) return failf("media file not found: {}", path_text(source));
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return fail(system_text(ec));
    if (auto r = make_metadata_folder(library); !r) return fail(r.error());

    const std::string id = new_uuid_v4();
    const fs::path media = library / (id + lowercase_extension(source));
    fs::copy_file(source, media, ec);
    if (ec) return failf("copy media {}", path_text(source));

    WallpaperMeta meta = std::move(request.meta);
    meta.cover = plain_cover_name(meta.cover);
    if (request.cover_source && file_metadata_readable(*request.cover_source)) {
        const std::string name = id + ".cover" + lowercase_extension(*request.cover_source);
        if (copy_into_metadata(*request.cover_source, library, name)) meta.cover = name;
    }
    meta.id = id;
    if (meta.title.empty()) meta.title = id;
    const auto now = json::DateTime::now();
    meta.create_time = now;
    meta.update_time = now;
    meta.type = wallpaper_type_of_file(media);

    {
        auto guard = lock_meta_sidecar(media);
        if (auto r = save_wallpaper_meta(media, meta); !r) return fail(r.error());
    }
    if (auto r = save_wallpaper_setting(media, request.setting); !r) return fail(r.error());
    return CreatedWallpaper{media, meta.cover.has_value()};
}

void make_new_wallpaper_cover(const fs::path& media, const fs::path& library, const fs::path& mpv_exe,
                              const fs::path& default_cover) {
    const std::string name = file_name_text(media);
    const fs::path metadata = library / METADATA_DIR;
    const fs::path grabbed = metadata / (name + std::string(COVER_SUFFIX));
    std::error_code ec;
    // Covers go only into a .metadata of the library's own, never through a link.
    if (!make_metadata_folder(library)) return;
    std::optional<fs::path> cover;
    if (wallpaper_type_from_path(media) == WallpaperType::Img) {
        // A byte copy: the cover keeps the image's own format under the .jpg name.
        if (copy_into_metadata(media, library, grabbed.filename().native())) cover = grabbed;
    } else if (generate_cover_with_mpv(mpv_exe, media, grabbed)) {
        cover = grabbed;
    }
    if (!cover && fs::exists(default_cover, ec)) {
        const std::string fallback = name + std::string(DEFAULT_COVER_SUFFIX);
        if (copy_into_metadata(default_cover, library, fallback)) cover = metadata / fallback;
    }
    if (!cover) return;
    auto guard = lock_meta_sidecar(media);
    // Deleted while the cover was made: no side-car comes back for a file that is gone.
    if (!fs::exists(media, ec)) {
        fs::remove(*cover, ec);
        return;
    }
    WallpaperMeta meta = load_wallpaper_meta(media);
    meta.cover = file_name_text(*cover);
    (void)save_wallpaper_meta(media, meta);
}

Status update_wallpaper_files(std::span<const Wallpaper> items, WallpaperEdit edit) {
    const Wallpaper* found = nullptr;
    for (const auto& w : items) {
        if (w.file_path && same_path(*w.file_path, edit.old_path)) {
            found = &w;
            break;
        }
    }
    if (!found) return fail("未找到要更新的壁纸");
    const fs::path media = *found->file_path;

    auto guard = lock_meta_sidecar(media);
    WallpaperMeta meta = found->meta;
    // A cover made after the scan read the side-car (the new-wallpaper cover) is kept.
    if (auto on_disk = read_meta_sidecar(meta_sidecar_path(media)); on_disk && on_disk->cover)
        meta.cover = on_disk->cover;
    meta.title = std::move(edit.title);
    meta.description = std::move(edit.description);
    meta.wallpapers = std::move(edit.wallpapers);
    meta.play_index = edit.play_index;
    meta.update_time = json::DateTime::now();

    if (edit.cover_source && file_metadata_readable(*edit.cover_source)) {
        const std::string id = new_wallpaper_id(meta, media);
        const std::string name = id + ".cover" + lowercase_extension(*edit.cover_source);
        if (auto r = make_metadata_folder(folder_of(media)); !r) return r;
        // An id read from a side-car could hold separators; such a cover would leave .metadata.
        if (plain_cover_name(name) && copy_into_metadata(*edit.cover_source, folder_of(media), name)) meta.cover = name;
    }
    if (auto r = save_wallpaper_meta(media, meta); !r) return fail(r.error());
    return {};
}

Status check_editable(std::span<const fs::path> library_folders, const fs::path& tmp, const fs::path& path) {
    std::vector<fs::path> roots(library_folders.begin(), library_folders.end());
    roots.push_back(tmp);
    const auto location = locate_in_library(roots, path);
    if (!location || location->level < 1) return fail("壁纸不在壁纸库目录内");
    // By text it is inside; with links resolved it must be too.
    const LibraryBounds bounds = LibraryBounds::of(roots);
    if (!bounds.contains(path) || bounds.is_root(path)) return fail("壁纸不在壁纸库目录内");
    return {};
}

Status delete_editable_wallpaper(std::span<const fs::path> library_folders, const fs::path& tmp,
                                 const fs::path& path) {
    if (auto r = check_editable(library_folders, tmp, path); !r) return r;
    std::vector<fs::path> roots(library_folders.begin(), library_folders.end());
    roots.push_back(tmp);
    Wallpaper w;
    w.file_path = path;
    if (auto r = delete_wallpaper_files(w, roots); !r) return r;
    // Covers made for a new wallpaper are named after the whole file name ("clip.mp4.cover.jpg"),
    // which the stem rule of the deletion does not reach.
    const fs::path metadata = folder_of(path) / METADATA_DIR;
    std::error_code ec;
    if (fs::exists(path, ec) || !LibraryBounds::of(roots).contains(metadata)) return {};
    const std::string prefix = path.filename().native() + ".cover";
    std::vector<fs::path> covers;
    fs::directory_iterator it(metadata, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        if (it->path().filename().native().starts_with(prefix)) covers.push_back(it->path());
    for (const auto& c : covers) fs::remove(c, ec);
    return {};
}

Result<std::string> copy_to_tmp(const fs::path& tmp, const std::string& src_path, std::int64_t now_ms) {
    const fs::path src(src_path);
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return failf("file not found: {}", src_path);
    auto clean = sanitize_relative_path(file_name_text(src));
    if (!clean) return fail("invalid file name");
    fs::create_directories(tmp, ec);
    if (ec) return fail(system_text(ec));
    // Copies made in the same millisecond of files named alike would share a name, and the later
    // would replace the earlier: each copy first takes its name for itself (O_EXCL), counting up
    // past the names taken.
    std::string name;
    for (int n = 1, links = 0;; ++n) {
        name = n == 1 ? fmt::format("{}-{}", now_ms, *clean) : fmt::format("{}-{}-{}", now_ms, n, *clean);
        auto claimed = base::open_file_below(tmp, name, O_EXCL, 0644, false);
        if (claimed) break;
        // A link planted at the name is the program's name taken from it: removed, never followed.
        if (claimed.error().error == ELOOP && fs::is_symlink(tmp / name, ec) && links++ < 8) {
            fs::remove(tmp / name, ec);
            --n;
            continue;
        }
        if (claimed.error().error != EEXIST || n >= 10'000)
            return failf("copy failed: {}", base::below_text(claimed.error()));
    }
    if (auto r = base::copy_file_below(src, tmp, name); !r) {
        fs::remove(tmp / name, ec);
        return failf("copy failed: {}", write_failure_text(r.error()));
    }
    return tmp_media_url(name);
}

Result<std::string> upload_to_tmp(const fs::path& tmp, const std::string& file_name, std::string_view content,
                                  std::size_t max_bytes) {
    auto rel = sanitize_relative_path(file_name);
    if (!rel) return fail("invalid file name");
    // A link planted in tmp, named like the upload or on its way, is replaced or refused, never followed.
    if (auto folder = base::open_folder_below(tmp, fs::path(*rel).parent_path(), true); !folder)
        return fail(base::below_text(folder.error()));
    // Four symbols carry three bytes: a longer text cannot decode to at most max_bytes.
    if (content.size() / 4 > (max_bytes + 2) / 3) return failf("file too large: more than {} bytes", max_bytes);
    auto bytes = decode_base64(content);
    if (!bytes) return failf("bad base64: {}", bytes.error().message());
    if (bytes->size() > max_bytes) return failf("file too large: more than {} bytes", max_bytes);
    if (auto r = base::replace_file_below(tmp, *rel, *bytes); !r) return fail(write_failure_text(r.error()));
    return tmp_media_url(*rel);
}

Result<std::string> copy_web_folder_to_tmp(const fs::path& tmp, const std::string& src_dir) {
    const fs::path src(src_dir);
    std::error_code ec;
    if (!fs::is_directory(src, ec)) return failf("folder not found: {}", src_dir);
    const std::string name = "web-" + new_uuid_v4();
    fs::create_directories(tmp, ec);
    if (ec) return fail(system_text(ec));
    // A chosen folder that holds tmp would receive its own copy while being copied, without end.
    const fs::path src_real = fs::weakly_canonical(src, ec);
    const fs::path tmp_real = fs::weakly_canonical(tmp, ec);
    if (!ec) {
        const auto [end, _] = std::mismatch(src_real.begin(), src_real.end(), tmp_real.begin(), tmp_real.end());
        if (end == src_real.end()) return fail("copy folder failed: the folder holds the tmp folder");
    }
    if (auto r = copy_web_folder_tree(src, tmp / name); !r) return failf("copy folder failed: {}", r.error().message());
    return name;
}

WallpaperSetting default_web_setting() {
    WallpaperSetting s;
    s.duration = std::nullopt;
    s.overlay = std::nullopt;
    s.enable_mouse_event = true;
    s.hardware_decoding = true;
    s.is_pan_scan = true;
    s.video_player = VideoPlayer::Default_Player;
    s.play_mode = PlayMode::Order;
    s.fit = FitMode::Fill;
    s.keep_wallpaper = true;
    s.embed_desktop = true;
    return s;
}

Result<fs::path> create_web_wallpaper_folder(const fs::path& library, const fs::path& tmp, const std::string& entry,
                                             const std::string& title, std::optional<WallpaperSetting> setting) {
    auto rel = sanitize_relative_path(entry);
    // An entry with no folder part would make tmp itself the folder to copy and remove.
    if (!rel || rel->find('/') == std::string::npos) return fail("invalid entry path");
    const fs::path entry_path = tmp / *rel;
    std::error_code ec;
    if (!fs::is_regular_file(entry_path, ec)) return fail("入口网页不存在");
    // The staged folder is copied and then removed: one reached through a link lies outside tmp.
    if (auto staged = base::open_folder_below(tmp, fs::path(*rel).parent_path(), false); !staged)
        return fail(base::below_text(staged.error()));
    const std::string ext = lowercase_extension(entry_path);
    if (ext != ".html" && ext != ".htm") return fail("入口文件不是网页");
    const fs::path source = entry_path.parent_path();
    if (source.empty() || !entry_path.has_filename()) return fail("invalid entry path");

    const std::string id = new_uuid_v4();
    const fs::path target = library / id;
    if (auto r = copy_web_folder_tree(source, target); !r) return fail(r.error());
    const fs::path media = target / entry_path.filename();
    const std::string project =
        boost::json::serialize(boost::json::value(boost::json::object{{"file", file_name_text(media)}}));
    if (auto r = write_file_replacing(library, target / PROJECT_FILE, project); !r) return fail(r.error());

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    json::DateTime utc{secs.count(),
                       static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count()),
                       0};
    WallpaperMeta meta;
    meta.id = id;
    meta.title = std::string(base::trim_unicode_space(title));
    if (meta.title.empty()) meta.title = stem_text(media);
    meta.create_time = utc;
    meta.update_time = utc;
    meta.type = WallpaperType::Web;
    {
        auto guard = lock_meta_sidecar(media);
        if (auto r = save_wallpaper_meta(media, meta); !r) return fail(r.error());
    }
    if (auto r = save_wallpaper_setting(media, setting ? *setting : default_web_setting()); !r) return fail(r.error());
    fs::remove_all(source, ec);
    return media;
}

}  // namespace wallpaper_core::library
