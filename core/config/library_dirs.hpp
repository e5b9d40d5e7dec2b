#pragma once
// The library folders of the `directories` setting, and the default library folder used
// when that list holds no usable entry.
#include <filesystem>
#include <string>
#include <vector>

namespace wallpaper_core {

// The configured folders in order without empty texts (no trimming, no existence check);
// the default library folder alone when none remain. Never empty.
std::vector<std::filesystem::path> library_directories(const std::vector<std::string>& configured);

// D:\Murawell where drive D exists and the folder can be had; else Videos/Murawell; else
// Profile/Murawell; else the relative "Murawell". Created when possible; returned anyway.
std::filesystem::path default_library_directory();

}  // namespace wallpaper_core
