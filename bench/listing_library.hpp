#pragma once
// The library of the listing benchmarks: 10,000 media files in 100 folders (or another number of
// folders of 100) under a fresh folder of /tmp, each with its meta and setting side-cars, a cover and the cover's thumbnail. The
// media and picture files hold a few bytes only; the listing never reads them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/library/cover.hpp"

namespace bench {

inline constexpr int kListingFolders = 100;
inline constexpr int kListingPerFolder = 100;

inline void put_file(const std::filesystem::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

inline std::vector<std::filesystem::path> listing_library_folders(const std::filesystem::path& root,
                                                                   int count = kListingFolders) {
    std::vector<std::filesystem::path> folders;
    for (int f = 0; f < count; ++f) folders.push_back(root / fmt::format("folder-{:03}", f));
    return folders;
}

inline std::filesystem::path make_listing_library(int folder_count = kListingFolders) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/bench-get-wallpapers-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const fs::path root = tmpl;
    const auto folders = listing_library_folders(root, folder_count);
    for (int f = 0; f < folder_count; ++f) {
        const fs::path& folder = folders[static_cast<std::size_t>(f)];
        fs::create_directories(folder / ".metadata");
        for (int i = 0; i < kListingPerFolder; ++i) {
            const int n = f * kListingPerFolder + i;
            const std::string stem = fmt::format("clip {:05}", n);  // a blank, as user files have
            const std::string ext = n % 4 == 0 ? ".jpg" : ".mp4";
            put_file(folder / (stem + ext), "media");
            put_file(folder / ".metadata" / (stem + ".cover.jpg"), "jpg");
            put_file(wallpaper_core::library::thumbnail_path(folder / ".metadata" / (stem + ".cover.jpg")), "thumb");
            put_file(folder / ".metadata" / (stem + ext + ".meta.json"),
                     fmt::format(R"({{"id": "{0}", "title": "山间晨雾 {1}", "description": "A quiet morning",
  "cover": "{0}.cover.jpg", "createTime": "2024-05-01T08:{2:02}:{3:02}+08:00", "type": 3}})",
                                 stem, n, (n / 60) % 60, n % 60));
            put_file(folder / ".metadata" / (stem + ext + ".setting.json"), R"({"fit": 4, "keepWallpaper": true})");
        }
    }
    return root;
}

// Side-cars written in the last few seconds are read again on every scan (their time stamps may
// not yet tell a later change apart); a user's library is older. Waits until the fresh one is.
inline void wait_until_library_settled() { std::this_thread::sleep_for(std::chrono::milliseconds(3500)); }

}  // namespace bench
