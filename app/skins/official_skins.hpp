#pragma once
// The official skins the program carries ("fluent") and their upkeep at every start: retired
// official skins removed, an active skin that no longer exists moved to "fluent", "fluent"
// installed or upgraded.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tirvane_wallpaper_lib {

inline constexpr std::string_view kOfficialSkinsTarget = "tirvane_wallpaper_lib::official_skins";
// The author every official manifest names; with the id, the mark of a folder the program installed.
inline constexpr std::string_view kOfficialSkinAuthor = "TirvaneMan";

struct SkinFile {
    std::string path;  // relative, "/" separators
    std::string_view bytes;
};
struct OfficialSkin {
    std::string id;
    std::vector<SkinFile> files;  // skin.json last, so an interrupted write is redone
};

// The embedded table: one row, "fluent".
const std::vector<OfficialSkin>& official_skin_table();
// Official skin ids no longer carried, in removal order. A folder of such an id is removed at
// start only when its manifest carries the official mark; a user's own skin of that id is kept.
std::span<const std::string_view> retired_skin_ids();

// Runs the three upkeep steps for `data`; every failure is logged and the next step goes on.
void install_official_skins(const std::filesystem::path& data);
void install_official_skins(const std::filesystem::path& data, const std::vector<OfficialSkin>& table);

// Writes every file below `dir`, in list order; the first failure ends it (files written
// before it stay). A path that is absolute or climbs out of `dir` is a fault of the table.
std::optional<std::string> write_skin_files(const std::vector<SkinFile>& files, const std::filesystem::path& dir);

// "1.0.18" -> {1, 0, 18}; nothing unless every "."-separated part is a decimal u64
// (one optional leading "+"). The empty text gives nothing here; callers treat it as {}.
std::optional<std::vector<std::uint64_t>> parse_skin_version(std::string_view text);

}  // namespace tirvane_wallpaper_lib
