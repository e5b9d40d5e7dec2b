#pragma once
// Wallpaper paths are compared as Windows-style file-system paths, component by
// component: '/' and '\' both separate, repeated separators and "." components
// don't count, letters compare exactly. std::filesystem::path cannot do this on
// Linux, where '\' is an ordinary character.
#include <compare>
#include <filesystem>
#include <set>
#include <string_view>

namespace wallpaper_core::calendar {

// Whether a leading drive letter ("c:" against "C:") is compared without case.
// The calendar keeps case everywhere; callers that match played wallpapers fold it.
enum class DriveLetter { exact, fold };

// Components in order: a drive prefix ("C:"), the root (a leading separator after
// the prefix), then ".." before ordinary names. Shorter wins on a common start,
// so the empty path sorts first.
std::strong_ordering compare_paths(std::string_view a, std::string_view b, DriveLetter drive = DriveLetter::exact);

inline std::strong_ordering compare_paths(const std::filesystem::path& a, const std::filesystem::path& b,
                                          DriveLetter drive = DriveLetter::exact) {
    return compare_paths(std::string_view(a.native()), std::string_view(b.native()), drive);
}

inline bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b,
                        DriveLetter drive = DriveLetter::exact) {
    return compare_paths(a, b, drive) == 0;
}

// Ordering for sets and maps keyed by wallpaper path.
struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return compare_paths(a, b) < 0;
    }
};

using PathSet = std::set<std::filesystem::path, PathLess>;

}  // namespace wallpaper_core::calendar
