#pragma once
// Records that name a wallpaper by its path (playlist items, on disk and playing) and how
// those names follow when the file, or a folder above it, moves or goes. Without this a moved
// item blacks out its screen when its turn comes and a deleted one stays listed for good.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/library/wallpaper.hpp"

namespace wallpaper_core::library {

// A file or folder of the library that moved to `to`, or went (`to` none).
struct PathChange {
    std::filesystem::path from;
    std::optional<std::filesystem::path> to;
    bool folder = false;  // everything below `from` moved (or went) with it
};

enum class Fate { kept, moved, gone };

// What the change does to `p` (compared by path key): a moved `p` is set to its new place.
Fate follow_change(const PathChange& change, std::filesystem::path& p);

struct ItemsFollowed {
    std::size_t moved = 0;
    std::size_t gone = 0;
    bool current = false;  // the item at the play index moved or went
    bool changed() const { return moved + gone > 0; }
};

// Items that named a moved file name its new place (path, folder, URLs, and a cover that moved
// with it); items whose file went leave the list. The play index keeps to the item that played
// or, when that one went, to the one after it (the first after the last).
ItemsFollowed follow_items(std::vector<Wallpaper>& items, std::uint32_t& play_index, const PathChange& change);

struct PlaylistFollowed {
    std::filesystem::path file;
    std::string title;
    ItemsFollowed items;
    bool empty = false;  // no item left
};

// Every playlist file of the library folders (as the scan finds them) whose items the change
// touched, with its metadata side-car rewritten. Files that cannot be read or written are
// passed over: the change itself has happened and is not undone for them.
std::vector<PlaylistFollowed> follow_in_playlists(std::span<const std::filesystem::path> roots,
                                                  const PathChange& change);

}  // namespace wallpaper_core::library
