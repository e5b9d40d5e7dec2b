/*
 * Places paths within the configured library folders, copies folder trees, moves and deletes a
 * media file's side-cars, and stores each folder's arrangement as JSON. Before a deletion
 * membership is judged twice: by path text, which also gives the level, and then with links
 * resolved through LibraryBounds. Side-cars are found by names built from the media file's full
 * name or its stem. Nothing is kept between calls.
 */
#include "core/library/folder_ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/file_below.hpp"
#include "core/library/file_io.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "platform/win/file_ops.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "wallpaper_core::library";

bool has_dot_dot(const fs::path& p) {
    for (const fs::path& part : p)
        if (part.native() == "..") return true;
    return false;
}

// Appends to the full name and keeps its extension: clip.mp4 with ".meta.json" gives
// clip.mp4.meta.json, while replace_extension would give the stem form clip.meta.json.
fs::path with_suffix(const fs::path& name, std::string_view suffix) {
    std::string s = name.native();
    s += suffix;
    return fs::path(std::move(s));
}

Error fs_error(const std::error_code& ec) { return Error(fs_error_text(ec)); }

// `inner` equals `outer` or lies below it, compared component by component.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Calls itself for each real subfolder and relies on copy_dir_recursive having refused a target
// inside the source, since the walk could otherwise meet its own output. An existing target is
// merged into: files of the same name are overwritten, others stay.
Status copy_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(fs_error(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return fail(fs_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail(fs_error(ec));
        const fs::directory_entry& entry = *it;
        const fs::path to = target / entry.path().filename();
        std::error_code kind_ec;
        // The entry's own kind is asked first, without following a link, so that a link to a
        // folder is not descended into as a folder.
        const fs::file_status own = entry.symlink_status(kind_ec);
        if (kind_ec) continue;  // cannot be read
        if (fs::is_symlink(own)) {
            std::error_code link_ec;
            const fs::file_status pointed = entry.status(link_ec);
            // A link whose target cannot be examined, such as a dangling one, is kept as a link
            // too. A link to a file goes on to copy_file below, which copies the contents it
            // points to.
            if (link_ec || fs::is_directory(pointed)) {
                // A directory link is copied as the link: following it could loop or leave the tree.
                std::error_code copy_ec;
                fs::remove(to, copy_ec);
                fs::copy_symlink(entry.path(), to, copy_ec);
                if (copy_ec)
                    return fail(Error::with_context(fmt::format("copy {}", path_text(entry.path())), fs_error(copy_ec)));
                continue;
            }
        } else if (fs::is_directory(own)) {
            if (auto s = copy_tree(entry.path(), to); !s) return s;
            continue;
        }
        std::error_code copy_ec;
        fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, copy_ec);
        if (copy_ec) return fail(Error::with_context(fmt::format("copy {}", path_text(entry.path())), fs_error(copy_ec)));
    }
    return {};
}

}  // namespace

// Works on text alone and resolves no link: /lib//a/./b/ becomes /lib/a/b, and two routes to one
// folder through a link give different keys.
std::string normalize_path_key(const fs::path& p) {
    std::string key = path_text(p.lexically_normal());
    std::size_t end = key.size();
    while (end > 0 && key[end - 1] == '/') --end;
    if (end == 0) return key;  // "/" (or "") stays as it is
    key.resize(end);
    return key;
}

std::optional<LibraryLocation> locate_in_library(std::span<const fs::path> folders, const fs::path& p) {
    // Normalising folds ".." by text and would turn /lib/link/../x into /lib/x, although the
    // system goes to the parent of the link's target; such paths are refused before that.
    if (has_dot_dot(p)) return std::nullopt;
    const std::string key = normalize_path_key(p);
    for (const fs::path& folder : folders) {
        const std::string root = normalize_path_key(folder);
        if (root.empty()) continue;
        if (key == root) return LibraryLocation{folder, 0};
        // The separator keeps /lib2/a from matching /lib. A root of "/" already ends in one, so it
        // is not doubled.
        const std::string prefix = root.ends_with('/') ? root : root + '/';
        if (!key.starts_with(prefix)) continue;
        // For /lib/a/clip.mp4 below /lib the rest is "a/clip.mp4": "a" makes level 1 and
        // "clip.mp4" level 2. A file directly in the library folder has level 1.
        std::size_t level = 0;
        std::string_view rest = std::string_view(key).substr(prefix.size());
        while (!rest.empty()) {
            const std::size_t slash = rest.find('/');
            const std::string_view piece = rest.substr(0, slash);
            if (!piece.empty()) ++level;
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        return LibraryLocation{folder, level};
    }
    return std::nullopt;
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    // weakly_canonical accepts a target that does not exist yet and resolves links in the part
    // that does, so a target that leads into the source through a link is refused too.
    const fs::path source_real = fs::weakly_canonical(source, ec);
    if (ec) return fail(fs_error(ec));
    const fs::path target_real = fs::weakly_canonical(target, ec);
    if (ec) return fail(fs_error(ec));
    if (is_within(target_real, source_real))
        return failf("cannot copy {} into itself: {}", path_text(source), path_text(target));
    return copy_tree(source, target);
}

namespace {

// Another media file of the folder has this stem: the stem-named side-cars are its too.
bool stem_shared(const fs::path& folder, const fs::path& name, const fs::path& stem) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        const fs::path other = it->path().filename();
        // Skipping the file by its name gives the same answer whether or not it has already been
        // moved away.
        if (other == name || other.stem() != stem) continue;
        std::error_code kind_ec;
        if (!it->is_regular_file(kind_ec)) continue;
        if (wallpaper_type_from_path(other) != WallpaperType::NotSupported) return true;
    }
    return false;
}

// A side-car belongs to the media file that now lies beside the target: one left there by an
// earlier file of that name is replaced. Across devices it is copied and the source removed.
void move_sidecar(const fs::path& from, const fs::path& to) {
    if (win::rename_replacing(from, to) != std::errc::cross_device_link) return;
    std::error_code ec;
    fs::remove(to, ec);
    if (win::copy_file_no_replace(from, to)) return;
    fs::remove(from, ec);
}

}  // namespace

void move_wallpaper_files(const fs::path& source_dir, const fs::path& target_dir, const fs::path& file_name) {
    std::error_code ec;
    const fs::path from = source_dir / METADATA_DIR;
    // Side-cars move only between .metadata folders of their own, never through a link.
    if (!base::open_folder_below(source_dir, METADATA_DIR, false)) return;

    const fs::path name = file_name.filename();
    const fs::path stem = name.stem();
    std::vector<fs::path> names{with_suffix(name, ".meta.json"), with_suffix(name, ".setting.json")};
    // clip.mp4 and clip.webm share clip.meta.json and the clip.cover files: they go only with
    // the last media file of that stem.
    if (!stem_shared(source_dir, name, stem)) {
        names.push_back(with_suffix(stem, ".meta.json"));
        names.push_back(with_suffix(stem, ".setting.json"));
        // The prefix takes a cover of any extension and its thumbnail: clip.cover.png and
        // clip.cover.thumb.jpg both begin with "clip.cover".
        const std::string cover_prefix = stem.native() + ".cover";
        fs::directory_iterator it(from, ec);
        if (!ec) {
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                fs::path entry = it->path().filename();
                if (entry.native().starts_with(cover_prefix)) names.push_back(std::move(entry));
            }
        }
    }

    const fs::path to = target_dir / METADATA_DIR;
    // Nothing has been moved yet: when the target's .metadata cannot be opened, every side-car
    // stays at the source.
    if (!base::open_folder_below(target_dir, METADATA_DIR, true)) return;
    for (const fs::path& n : names) {
        std::error_code move_ec;
        if (!fs::exists(fs::symlink_status(from / n, move_ec))) continue;
        move_sidecar(from / n, to / n);
    }
}

std::optional<fs::path> metadata_entry_path(const fs::path& folder, const std::optional<fs::path>& name) {
    if (!name) return std::nullopt;
    return folder / METADATA_DIR / *name;
}

// The checks that can refuse come before the first removal. Once removing has begun the result is
// success whatever ec holds, so success does not prove that the files are gone.
Status delete_wallpaper_files(const Wallpaper& wallpaper, std::span<const fs::path> library_folders) {
    if (!wallpaper.file_path) return fail("wallpaper has no file path");
    const fs::path& media = *wallpaper.file_path;
    // The record may come from a page: only files of the library are ever deleted.
    const auto location = locate_in_library(library_folders, media);
    if (!location || location->level < 1) return failf("wallpaper is outside the library: {}", path_text(media));
    const fs::path folder = folder_of(media);
    // A link inside the library may lead out of it: what is removed must resolve inside it too.
    const LibraryBounds bounds = LibraryBounds::of(library_folders);
    if (!bounds.contains(folder))
        return failf("wallpaper is outside the library: {}", path_text(media));
    // Library folders may lie inside each other: none of them is ever removed.
    bool folder_is_root = location->level == 1 || bounds.is_root(folder);
    // The comparison by text also covers library folders that LibraryBounds left out because they
    // could not be resolved.
    const std::string folder_key = normalize_path_key(folder);
    for (const fs::path& root : library_folders)
        if (normalize_path_key(root) == folder_key) folder_is_root = true;
    std::error_code ec;

    if (!folder_is_root && fs::is_regular_file(folder / PROJECT_FILE, ec)) {
        auto named = project_json_media_file(folder);
        // The folder goes as a whole only when project.json names this very file; for another
        // media file in it, that file alone is removed with its side-cars.
        if (named && folder / fs::path(*named) == media) {
            fs::remove_all(folder, ec);
            return {};
        }
    }

    fs::remove(media, ec);
    const fs::path metadata = folder / METADATA_DIR;
    if (!bounds.contains(metadata)) return {};  // side-cars behind a link that leaves the library stay
    const fs::path name = media.filename();
    fs::remove(metadata / with_suffix(name, ".meta.json"), ec);
    fs::remove(metadata / with_suffix(name, ".setting.json"), ec);
    if (const fs::path stem = media.stem(); !stem.empty()) {
        const std::string cover_prefix = stem.native() + ".cover";
        std::vector<fs::path> covers;
        fs::directory_iterator it(metadata, ec);
        if (!ec) {
            for (fs::directory_iterator end; it != end; it.increment(ec)) {
                if (ec) break;
                if (it->path().filename().native().starts_with(cover_prefix)) covers.push_back(it->path());
            }
        }
        for (const fs::path& c : covers) fs::remove(c, ec);
    }
    // Only a folder that holds nothing is removed; one that still has a .metadata inside is not
    // empty and stays.
    if (!folder_is_root && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    return {};
}

Status remove_context(Status outcome, const fs::path& p) {
    if (outcome) return {};
    return fail(Error::with_context(fmt::format("remove {}", path_text(p)), std::move(outcome.error())));
}

// An error_code is true when it holds an error, the reverse of Status, hence the negated test. The
// code is turned into a Status and wrapped by the overload above.
Status remove_context(const std::error_code& outcome, const fs::path& p) {
    if (!outcome) return {};
    return remove_context(Status(fail(fs_error(outcome))), p);
}

Status move_dir_context(Status outcome, const fs::path& from, const fs::path& to) {
    if (outcome) return {};
    return fail(Error::with_context(fmt::format("移动目录 {} -> {}", path_text(from), path_text(to)),
                                    std::move(outcome.error())));
}

Status move_dir_context(const std::error_code& outcome, const fs::path& from, const fs::path& to) {
    if (!outcome) return {};
    return move_dir_context(Status(fail(fs_error(outcome))), from, to);
}

fs::path layout_json_path(const fs::path& folder) { return folder / METADATA_DIR / "layout.json"; }

Status write_layout_slots(json::Writer& writer, const FolderLayout& layout) {
    if (layout.size() > kMaxLayoutEntries)
        return failf("布局条目过多: {}（上限 {}）", layout.size(), kMaxLayoutEntries);
    // Pointers are sorted instead of entries, so the const map keeps its order and no key is
    // copied. The same slots give the same text in whatever order the map holds them.
    std::vector<const FolderLayout::value_type*> entries;
    entries.reserve(layout.size());
    for (const auto& e : layout) entries.push_back(&e);
    // std::string compares as unsigned bytes: the order of the UTF-8 texts.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    writer.begin_object();
    for (const auto* e : entries) {
        writer.key(e->first);
        writer.begin_object();
        writer.key("c");
        writer.uint64(e->second.c);
        writer.key("r");
        writer.uint64(e->second.r);
        writer.end_object();
    }
    writer.end_object();
    return {};
}

Result<FolderLayout> parse_layout(std::string_view text) { return json::from_text<FolderLayout>(text); }

// The caller cannot tell a failed read from an empty layout; writing the result back would replace
// the file that could not be read.
FolderLayout read_layout_file(const fs::path& folder) {
    const fs::path file = layout_json_path(folder);
    int error = 0;
    auto text = read_whole_file(file, &error);
    if (!text) {
        if (error != ENOENT) log::warn(kLogTarget, "read {} failed: {}", file.string(), std::strerror(error));
        return {};
    }
    auto layout = parse_layout(*text);
    if (!layout) {
        log::warn(kLogTarget, "parse {} failed: {}", file.string(), layout.error().message());
        return {};
    }
    return std::move(*layout);
}

Status write_layout_file(const fs::path& folder, const FolderLayout& layout) {
    json::TextWriter w(json::Layout::compact);
    // The whole text is built before the file is touched, so a refused layout leaves the old
    // layout.json in place.
    if (auto s = write_layout_slots(w, layout); !s) return s;
    return write_file_replacing(folder, layout_json_path(folder), w.text());
}

}  // namespace wallpaper_core::library
