/*
 * Turns the `directories` setting into library folders and supplies a default folder when the
 * setting names none.
 */
#include "core/config/library_dirs.hpp"

#include <system_error>

#include "platform/win/known_folders.hpp"

namespace fs = std::filesystem;

namespace wallpaper_core {

std::vector<fs::path> library_directories(const std::vector<std::string>& configured) {
    std::vector<fs::path> out;
    for (const std::string& text : configured)
        if (!text.empty()) out.emplace_back(text);
    if (out.empty()) out.push_back(default_library_directory());
    return out;
}

fs::path default_library_directory() {
    std::error_code ec;
    // The drive must be a folder before anything is created on it.
    if (auto d = win::drive_root('D'); d && fs::is_directory(*d, ec)) {
        fs::path dir = *d / "Murawell";
        fs::create_directories(dir, ec);
        // Asks about the folder, not the creation's error, so an existing one counts.
        if (fs::is_directory(dir, ec)) return dir;
    }
    // Stays empty when neither known folder is found, which makes the result relative.
    fs::path base;
    if (auto videos = win::get_known_folder_path(win::KnownFolder::Videos)) base = *videos;
    else if (auto profile = win::get_known_folder_path(win::KnownFolder::Profile)) base = *profile;
    fs::path dir = base / "Murawell";
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace wallpaper_core
