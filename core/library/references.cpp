/*
 * Carries the move or removal of a file or folder into the records that name it. follow_change
 * decides the fate of one path, follow_items applies it to a list of items and its play index, and
 * follow_in_playlists does that for the playlists on disk, saving those that changed. follow_items
 * touches no file, so it serves a list in memory just as well.
 */
#include "core/library/references.hpp"

#include "core/library/file_io.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "core/media_url.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

bool same_key(const fs::path& a, const fs::path& b) { return normalize_path_key(a) == normalize_path_key(b); }

// A cover beside a single file lives in its folder's .metadata under the file's stem or name;
// the move carries exactly those along.
std::optional<fs::path> cover_after_file_move(const fs::path& cover, const fs::path& old_file, const fs::path& new_file) {
    if (!same_key(cover.parent_path(), old_file.parent_path() / METADATA_DIR)) return std::nullopt;
    const std::string name = file_name_text(cover);
    // The dot in ".cover" ends the name: for "a.mp4" both "a.cover…" and "a.mp4.cover…" match,
    // "ab.cover…" does not.
    if (!name.starts_with(path_text(old_file.stem()) + ".cover") && !name.starts_with(file_name_text(old_file) + ".cover"))
        return std::nullopt;
    // The cover keeps its own name, even when the media file got a new one.
    return new_file.parent_path() / METADATA_DIR / cover.filename();
}

void retarget(Wallpaper& item, const fs::path& to, const PathChange& change) {
    // Copied before the overwrite, because the folder and cover steps below compare with the old
    // place.
    const fs::path old = *item.file_path;
    item.file_path = to;
    if (item.file_url) item.file_url = to_media_url(to);
    if (item.dir) {
        // The folder of the file, or the one above its project folder.
        fs::path d = *item.dir;
        // The fallbacks serve a folder that did not itself move. With /lib/p moved to /lib/q/p,
        // the project file /lib/p/x.mp4 has dir /lib, which is two levels up, so dir becomes
        // /lib/q.
        if (follow_change(change, d) == Fate::moved)
            item.dir = d;
        else if (same_key(d, old.parent_path()))
            item.dir = to.parent_path();
        else if (same_key(d, old.parent_path().parent_path()))
            item.dir = to.parent_path().parent_path();
    }
    if (item.cover_path) {
        fs::path c = *item.cover_path;
        std::optional<fs::path> cover;
        if (follow_change(change, c) == Fate::moved)
            cover = c;
        else if (!change.folder)
            cover = cover_after_file_move(c, old, to);
        if (cover) {
            item.cover_path = *cover;
            if (item.cover_url) item.cover_url = to_media_url(*cover);
        }
    }
}

}  // namespace

Fate follow_change(const PathChange& change, fs::path& p) {
    const std::string from = normalize_path_key(change.from);
    // An empty key would make the prefix below "/", and a folder change would then claim every
    // absolute path.
    if (from.empty()) return Fate::kept;
    const std::string key = normalize_path_key(p);
    std::string rest;
    if (key != from) {
        if (!change.folder) return Fate::kept;
        // The closing slash keeps /lib/ab from counting as below /lib/a.
        const std::string prefix = from.ends_with('/') ? from : from + '/';
        if (!key.starts_with(prefix)) return Fate::kept;
        rest = key.substr(prefix.size());
    }
    if (!change.to) return Fate::gone;
    // For /lib/a moved to /lib/b, /lib/a/x.mp4 leaves the rest "x.mp4" and becomes /lib/b/x.mp4.
    // An empty rest is not joined, as that would add a trailing slash.
    p = rest.empty() ? *change.to : *change.to / fs::path(rest);
    return Fate::moved;
}

ItemsFollowed follow_items(std::vector<Wallpaper>& items, std::uint32_t& play_index, const PathChange& change) {
    ItemsFollowed out;
    // Fates are settled before anything is altered, so an untouched list returns as it was.
    std::vector<Fate> fates(items.size(), Fate::kept);
    std::vector<fs::path> places(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].file_path) continue;
        places[i] = *items[i].file_path;
        fates[i] = follow_change(change, places[i]);
        if (fates[i] == Fate::moved) ++out.moved;
        if (fates[i] == Fate::gone) ++out.gone;
    }
    // Also guards the next step: a change means there is at least one item, so size() - 1 cannot
    // wrap.
    if (!out.changed()) return out;

    const std::size_t current = std::min<std::size_t>(play_index, items.size() - 1);
    out.current = fates[current] != Fate::kept;
    std::vector<Wallpaper> kept;
    std::optional<std::size_t> next_index;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (fates[i] == Fate::gone) continue;
        if (fates[i] == Fate::moved) retarget(items[i], places[i], change);
        // Taken before the push, when kept.size() is the item's new place. With A B C D, index 2
        // and B and C gone, D is the first survivor from there on and the index becomes 1.
        if (!next_index && i >= current) next_index = kept.size();
        kept.push_back(std::move(items[i]));
    }
    items = std::move(kept);
    // No survivor at or after the old index: play wraps to the first item, and an emptied list
    // gets 0 too.
    play_index = static_cast<std::uint32_t>(next_index.value_or(0));
    return out;
}

std::vector<PlaylistFollowed> follow_in_playlists(std::span<const fs::path> roots, const PathChange& change) {
    std::vector<fs::path> files;
    EnteredFolders entered;
    for (const fs::path& root : roots) walk_library_dir(root, files, 0, entered);
    const LibraryBounds bounds = LibraryBounds::of(roots);
    std::vector<PlaylistFollowed> out;
    for (const fs::path& file : files) {
        if (wallpaper_type_from_path(file) != WallpaperType::Playlist) continue;
        // Held from the read to the save, so another writer that takes this lock cannot have its
        // edit overwritten by the older copy read here.
        auto guard = lock_meta_sidecar(file);
        const fs::path sidecar = meta_sidecar_path(file);
        auto meta = read_meta_sidecar(sidecar);
        if (!meta) continue;
        const ItemsFollowed followed = follow_items(meta->wallpapers, meta->play_index, change);
        if (!followed.changed()) continue;
        // A playlist reached through a link out of the library is read, never written.
        if (!bounds.contains(sidecar) || !save_wallpaper_meta(file, *meta)) continue;
        std::string title = meta->title.empty() ? path_text(file.stem()) : meta->title;
        out.push_back(PlaylistFollowed{file, std::move(title), followed, meta->wallpapers.empty()});
    }
    return out;
}

}  // namespace wallpaper_core::library
