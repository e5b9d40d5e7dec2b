#include "core/library/sidecar.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>
#include <unordered_map>

#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json/json.hpp"
#include "core/library/cover.hpp"
#include "core/library/file_io.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/media_sniff.hpp"
#include "core/library/scan.hpp"
#include "core/library/text.hpp"
#include "core/base_names.hpp"
#include "base/file_below.hpp"
#include "base/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::library";

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

fs::path with_suffix(const fs::path& name, std::string_view suffix) {
    std::string s = name.native();
    s += suffix;
    return fs::path(std::move(s));
}

fs::path sidecar_path(const fs::path& media, std::string_view suffix) {
    const fs::path folder = folder_of(media) / METADATA_DIR;
    fs::path stem_form = folder / with_suffix(media.stem(), suffix);
    if (path_exists(stem_form)) return stem_form;
    return folder / with_suffix(media.filename(), suffix);
}

const boost::json::string* string_member(const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    return v ? v->if_string() : nullptr;
}

// A side-car there that cannot be read is kept beside as "{name}.bad" before it is replaced, as
// the configuration files are: its title, description and cover are not lost without a word.
void set_aside_unreadable(const fs::path& path, bool (*readable)(const std::string&)) {
    int err = 0;
    auto old = read_whole_file(path, &err);
    if (!old && err == ENOENT) return;
    if (old && readable(*old)) return;
    fs::path bad = path;
    bad += ".bad";
    std::error_code ec;
    fs::rename(path, bad, ec);
    if (ec)
        log::warn(kLogTarget, "unreadable side-car {} could not be kept as {}: {}", path_text(path), path_text(bad),
                  ec.message());
    else
        log::warn(kLogTarget, "unreadable side-car kept as {}", path_text(bad));
}

Status write_record(const fs::path& path, const Result<std::string>& text, bool (*readable)(const std::string&)) {
    if (!text) return fail(text.error());
    set_aside_unreadable(path, readable);
    // The side-car's folder is the wallpaper's, which the caller checked; .metadata below it is not.
    return write_file_replacing(path.parent_path().parent_path(), path, *text);
}

}  // namespace

fs::path meta_sidecar_path(const fs::path& media) { return sidecar_path(media, ".meta.json"); }

fs::path setting_sidecar_path(const fs::path& media) { return sidecar_path(media, ".setting.json"); }

std::optional<WallpaperMeta> read_meta_sidecar(const fs::path& sidecar) {
    auto text = read_whole_file(sidecar);
    if (!text) return std::nullopt;
    auto meta = deserialize_wallpaper_meta_json(*text);
    if (!meta) return std::nullopt;
    return std::move(*meta);
}

std::optional<WallpaperSetting> read_setting_sidecar(const fs::path& sidecar) {
    auto text = read_whole_file(sidecar);
    if (!text) return std::nullopt;
    auto setting = deserialize_wallpaper_setting_json(*text);
    if (!setting) return std::nullopt;
    return *setting;
}

namespace {

// What identifies one version of a file's content without reading it.
struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::int64_t nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Timestamps are written at the file system's granularity (two seconds on some), so a file
// changed this recently may change again under the same stamp: such a file is not kept.
constexpr std::int64_t kSettledNanos = 3'000'000'000;
// The listing holds a few entries per wallpaper; past this the cache starts over.
constexpr std::size_t kCacheEntries = 1u << 17;

template <class T>
class SidecarCache {
public:
    using Read = std::optional<T> (*)(const fs::path&);

    std::optional<T> get(const fs::path& path, Read read) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            forget(path);
            return read(path);
        }
        const FileStamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
        {
            std::lock_guard lock(mutex_);
            if (auto it = entries_.find(path.native()); it != entries_.end() && it->second.stamp == stamp)
                return it->second.value;
        }
        // Read after the stat: a change in between leaves an older stamp, which the next
        // lookup sees as different.
        std::optional<T> value = read(path);
        const bool settled = stamp.ctime_ns < nanos(now) - kSettledNanos && stamp.mtime_ns < nanos(now) - kSettledNanos;
        std::lock_guard lock(mutex_);
        if (!settled) {
            entries_.erase(path.native());
        } else {
            if (entries_.size() >= kCacheEntries) entries_.clear();
            entries_.insert_or_assign(path.native(), Entry{stamp, value});
        }
        return value;
    }

    bool holds(const fs::path& path) {
        std::lock_guard lock(mutex_);
        return entries_.contains(path.native());
    }

private:
    void forget(const fs::path& path) {
        std::lock_guard lock(mutex_);
        entries_.erase(path.native());
    }

    struct Entry {
        FileStamp stamp;
        std::optional<T> value;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

SidecarCache<WallpaperMeta>& meta_cache() {
    static auto* cache = new SidecarCache<WallpaperMeta>;  // never destroyed: workers may outlive main
    return *cache;
}

SidecarCache<WallpaperSetting>& setting_cache() {
    static auto* cache = new SidecarCache<WallpaperSetting>;
    return *cache;
}

}  // namespace

std::optional<WallpaperMeta> read_meta_sidecar_cached(const fs::path& sidecar) {
    return meta_cache().get(sidecar, &read_meta_sidecar);
}

std::optional<WallpaperSetting> read_setting_sidecar_cached(const fs::path& sidecar) {
    return setting_cache().get(sidecar, &read_setting_sidecar);
}

bool sidecar_cached(const fs::path& sidecar) { return meta_cache().holds(sidecar) || setting_cache().holds(sidecar); }

WallpaperMeta load_wallpaper_meta(const fs::path& media) {
    return read_meta_sidecar(meta_sidecar_path(media)).value_or(WallpaperMeta{});
}

Status write_json_pretty(const fs::path& path, const WallpaperMeta& meta) {
    return write_record(path, write_wallpaper_meta_json(meta),
                        [](const std::string& t) { return deserialize_wallpaper_meta_json(t).has_value(); });
}

Status write_json_pretty(const fs::path& path, const WallpaperSetting& setting) {
    return write_record(path, write_wallpaper_setting_json(setting),
                        [](const std::string& t) { return deserialize_wallpaper_setting_json(t).has_value(); });
}

Status save_wallpaper_meta(const fs::path& media, const WallpaperMeta& meta) {
    return write_json_pretty(meta_sidecar_path(media), meta);
}

Status save_wallpaper_setting(const fs::path& media, const WallpaperSetting& setting) {
    return write_json_pretty(setting_sidecar_path(media), setting);
}

namespace {

std::optional<std::string> media_file_from_project(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    const boost::json::object* o = value->if_object();
    if (!o) return std::nullopt;
    const boost::json::string* file = string_member(*o, "file");
    if (!file) return std::nullopt;
    std::string name(base::trim_unicode_space(std::string_view(file->data(), file->size())));
    if (name.empty() || name.find("..") != std::string::npos) return std::nullopt;
    // An absolute "file" would replace the folder when joined: the project must stay inside it.
    if (!is_plain_relative_path(name)) return std::nullopt;
    return name;
}

std::optional<WallpaperMeta> meta_from_project(std::string_view text, const fs::path& media) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    WallpaperMeta meta;
    if (const boost::json::object* o = value->if_object()) {
        if (auto* s = string_member(*o, "title")) meta.title = std::string(s->data(), s->size());
        if (auto* s = string_member(*o, "description")) meta.description = std::string(s->data(), s->size());
        if (auto* s = string_member(*o, "preview"); s && !s->empty()) {
            std::string preview(s->data(), s->size());
            if (is_plain_relative_path(preview)) meta.cover = std::move(preview);
        }
        if (auto* s = string_member(*o, "workshopid"); s && !s->empty()) meta.id = std::string(s->data(), s->size());
    }
    if (!meta.id) {
        const fs::path folder_name = media.parent_path().filename();
        if (!folder_name.empty()) meta.id = path_text(folder_name);
    }
    meta.type = wallpaper_type_of_file(media);
    new_wallpaper_id(meta, media);
    return meta;
}

}  // namespace

std::optional<std::string> project_json_media_file(const fs::path& folder) {
    auto text = read_whole_file(folder / PROJECT_FILE);
    if (!text) return std::nullopt;
    return media_file_from_project(*text);
}

std::optional<WallpaperMeta> import_project_json(const fs::path& project_file, const fs::path& media) {
    auto text = read_whole_file(project_file);
    if (!text) return std::nullopt;
    return meta_from_project(*text, media);
}

std::string new_wallpaper_id(WallpaperMeta& meta, const fs::path& media) {
    if (meta.id && !meta.id->empty()) return *meta.id;
    std::string stem = stem_text(media);
    meta.id = stem.empty() ? new_uuid_v4() : std::move(stem);
    return *meta.id;
}

std::unique_lock<std::mutex> lock_meta_sidecar(const fs::path& media) {
    // A fixed set of locks: two side-cars may share one, which only costs a short wait, and
    // only one is ever held at a time, so none can deadlock.
    static std::array<std::mutex, 64> locks;
    const std::size_t slot = std::hash<std::string>{}(normalize_path_key(media)) % locks.size();
    return std::unique_lock<std::mutex>(locks[slot]);
}

Status rename_path(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return fail(fs_error_text(ec));
    return {};
}

Status copy_into_metadata(const fs::path& source, const fs::path& folder, const fs::path& name) {
    if (auto r = base::copy_file_below(source, folder, fs::path(METADATA_DIR) / name); !r)
        return fail(write_failure_text(r.error()));
    return {};
}

Wallpaper load_wallpaper(const fs::path& media, const fs::path& mpv_exe, const fs::path& default_cover) {
    FolderFacts facts;
    return load_wallpaper(media, mpv_exe, default_cover, facts);
}

Wallpaper load_wallpaper(const fs::path& media, const fs::path& mpv_exe, const fs::path& default_cover,
                         FolderFacts& facts, const LibraryBounds* bounds,
                         std::optional<std::chrono::steady_clock::time_point> grab_until) {
    std::error_code ec;
    const fs::path parent = media.parent_path();
    const fs::path folder = folder_of(media);
    if (facts.folder != folder || facts.bounds != bounds) facts = FolderFacts{folder};
    // Resolving a path against the bounds costs a system call per path component; a scan asks
    // the same questions for every file of a folder, so the answers are kept per folder.
    const bool keep_answers = bounds != nullptr;
    facts.bounds = bounds;
    LibraryBounds own;
    if (!bounds) {
        own = LibraryBounds::of(std::span<const fs::path>(&folder, 1));
        bounds = &own;
    }
    // A folder reached through a link that leaves the library is only read.
    bool may_write = false;
    if (keep_answers && facts.may_write) {
        may_write = *facts.may_write;
    } else {
        may_write = !parent.empty() && bounds->contains(parent) && bounds->contains(parent / METADATA_DIR);
        if (keep_answers) facts.may_write = may_write;
    }
    auto usable_cover = [&](const fs::path& p) {
        // A regular file that is no link lies where its folder resolves to: only the folder
        // needs resolving. A link is resolved whole.
        struct stat st {};
        if (keep_answers && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            const fs::path dir = p.parent_path();
            auto known = facts.inside.find(dir);
            if (known == facts.inside.end()) known = facts.inside.emplace(dir, bounds->contains(dir)).first;
            return known->second;
        }
        return fs::is_regular_file(p, ec) && bounds->contains(p);
    };

    // The folder's project.json, read at most once per load.
    std::optional<std::string> project_text;
    bool project_read = false;
    auto project = [&]() -> const std::optional<std::string>& {
        if (!project_read && !facts.no_project) {
            int err = 0;
            project_text = read_whole_file(folder / PROJECT_FILE, &err);
            if (!project_text && err == ENOENT) facts.no_project = true;
        }
        project_read = true;
        return project_text;
    };

    // Older side-cars: side-cars of the older layout lay beside the file; they move into .metadata once.
    if (may_write && !facts.metadata_dir) {
        const fs::path metadata = parent / METADATA_DIR;
        if (fs::is_directory(metadata, ec)) {
            facts.metadata_dir = true;
        } else {
            const fs::path old_meta = parent / with_suffix(media.filename(), ".meta.json");
            const fs::path old_setting = parent / with_suffix(media.filename(), ".setting.json");
            if (path_exists(old_meta) || path_exists(old_setting)) {
                fs::create_directories(metadata, ec);
                if (!ec) {
                    facts.metadata_dir = true;
                    (void)rename_path(old_meta, metadata / old_meta.filename());
                    (void)rename_path(old_setting, metadata / old_setting.filename());
                    log::info(kLogTarget, "migrated v3.0 sidecars for {}", file_name_text(media));
                }
            }
        }
    }

    // Metadata: the side-car, else the folder's project, else empty.
    std::optional<WallpaperMeta> read = read_meta_sidecar_cached(meta_sidecar_path(media));
    const std::optional<WallpaperMeta> read_at_start = read;
    if (read && read->cover && !is_plain_relative_path(*read->cover)) read->cover.reset();
    if (!read && !parent.empty()) {
        if (const auto& text = project()) read = meta_from_project(*text, media);
    }
    WallpaperMeta meta = read ? std::move(*read) : WallpaperMeta{};

    // Settings.
    WallpaperSetting setting = read_setting_sidecar_cached(setting_sidecar_path(media)).value_or(WallpaperSetting{});

    // Project media: the media file of a project folder takes the project's cover and id.
    const std::string stem = stem_text(media);
    bool project_media = false;
    if (const auto& text = project()) {
        if (auto name = media_file_from_project(*text); name && folder / fs::path(*name) == media) {
            project_media = true;
            if (auto imported = meta_from_project(*text, media)) {
                if ((!meta.cover || meta.cover->ends_with(DEFAULT_COVER_SUFFIX)) && imported->cover)
                    meta.cover = imported->cover;
                if (!meta.id || meta.id->empty() || *meta.id == stem) meta.id = imported->id;
            }
        }
    }

    // Title, type and id.
    if (meta.title.empty()) meta.title = stem;
    meta.type = wallpaper_type_of_file(media);
    new_wallpaper_id(meta, media);

    // Existing cover: in .metadata first, then beside the media.
    std::optional<fs::path> cover_path;
    if (meta.cover) {
        const fs::path value(*meta.cover);
        if (fs::path inside = folder / METADATA_DIR / value; usable_cover(inside))
            cover_path = std::move(inside);
        else if (fs::path beside = folder / value; usable_cover(beside))
            cover_path = std::move(beside);
    }

    // New cover: the metadata side-car is written only here.
    // Only a regular file is copied or given to the player: a FIFO would hold the load.
    struct stat media_st {};
    if (!cover_path && may_write && ::stat(media.c_str(), &media_st) == 0 && S_ISREG(media_st.st_mode)) {
        const fs::path metadata = parent / METADATA_DIR;
        fs::create_directories(metadata, ec);
        if (!ec) {
            facts.metadata_dir = true;
            const fs::path cover_stem = media.stem().empty() ? fs::path("cover") : media.stem();
            const WallpaperType kind = wallpaper_type_from_path(media);
            std::optional<fs::path> made;
            bool deferred = false;
            const fs::path grabbed = metadata / with_suffix(cover_stem, COVER_SUFFIX);
            // Anyone who can write in the folder can plant a link at a cover's name: the copies
            // replace it and never write through it.
            auto copy_cover = [&](const fs::path& source, const fs::path& target) {
                auto r = copy_into_metadata(source, parent, target.filename());
                if (!r) log::warn(kLogTarget, "cover {} not made: {}", path_text(target), r.error().message());
                return r.has_value();
            };
            if (kind == WallpaperType::Img) {
                // A byte copy: the cover keeps the image's own format under the .jpg name.
                if (copy_cover(media, grabbed)) made = grabbed;
            } else if (kind == WallpaperType::Video || kind == WallpaperType::AnimatedImg) {
                // Without a player program nothing runs: the default cover comes at once.
                const auto left = grab_until ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   *grab_until - std::chrono::steady_clock::now())
                                             : COVER_GRAB_TIME_LIMIT;
                bool timed_out = false;
                if (grab_until && ::access(mpv_exe.c_str(), X_OK) == 0 &&
                    (left.count() <= 0 || cover_grab_queued(media))) {
                    deferred = true;
                } else if (generate_cover_with_mpv(mpv_exe, media, grabbed, std::min(left, COVER_GRAB_TIME_LIMIT),
                                                   &timed_out) &&
                           path_exists(grabbed)) {
                    made = grabbed;
                } else if (timed_out && grab_until) {
                    deferred = true;  // the listing's time ran out, not the player's
                }
                if (deferred) queue_cover_grab(media, mpv_exe, default_cover);
            }
            // A grab that a quit cut short is tried again at the next start, not given the default.
            if (!made && !deferred && !cover_grabs_stopping()) {
                const fs::path fallback = metadata / with_suffix(cover_stem, DEFAULT_COVER_SUFFIX);
                if (copy_cover(default_cover, fallback)) made = fallback;
            }
            if (made) {
                meta.cover = file_name_text(*made);
                cover_path = made;
                auto guard = lock_meta_sidecar(media);
                // A grab takes seconds: an edit saved meanwhile is kept, with the cover put in.
                auto on_disk = read_meta_sidecar(meta_sidecar_path(media));
                if (on_disk && on_disk != read_at_start) {
                    on_disk->cover = meta.cover;
                    (void)write_json_pretty(meta_sidecar_path(media), *on_disk);
                } else {
                    (void)write_json_pretty(meta_sidecar_path(media), meta);
                }
            }
        }
    }

    // Playlist: a playlist replaces the project that its folder described.
    if (!meta.wallpapers.empty() && !facts.no_project && may_write) {
        const fs::path project = folder / PROJECT_FILE;
        if (path_exists(project) && fs::remove(project, ec)) facts.no_project = true;
    }

    // The entry: returned, not written.
    if (!meta.create_time)
        meta.create_time = json::DateTime::local(static_cast<std::int64_t>(file_time_unix_secs(media)));

    Wallpaper w;
    if (project_media) {
        const fs::path above = folder.parent_path();
        w.dir = above.empty() ? folder : above;
    } else {
        w.dir = folder;
    }
    w.file_name = file_name_text(media);
    w.file_path = media;
    w.cover_path = std::move(cover_path);
    w.meta = std::move(meta);
    w.setting = std::move(setting);
    return w;
}

}  // namespace wallpaper_core::library
