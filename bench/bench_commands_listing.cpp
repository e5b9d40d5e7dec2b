// get_wallpapers over a library of 10,000 media files in 100 folders, side-cars, covers and
// their thumbnails present, warm cache: the whole answer (scan, media URLs, thumbnail queue,
// JSON text) against the bare library scan of the same folders in the same run. Goal: within
// 1.3x. Prints both medians, the ratio and the answer's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "app/commands/listing.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/block_on.hpp"
#include "core/library/cover.hpp"
#include "core/library/scan.hpp"

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
namespace lib = wallpaper_core::library;

namespace {

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;
constexpr int kRounds = 7;

void put(const fs::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

fs::path make_library() {
    char tmpl[] = "/tmp/bench-get-wallpapers-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    const fs::path root = tmpl;
    for (int f = 0; f < kFolders; ++f) {
        const fs::path folder = root / fmt::format("folder-{:03}", f);
        fs::create_directories(folder / ".metadata");
        for (int i = 0; i < kPerFolder; ++i) {
            const int n = f * kPerFolder + i;
            const std::string stem = fmt::format("clip {:05}", n);  // a blank, as user files have
            const std::string ext = n % 4 == 0 ? ".jpg" : ".mp4";
            put(folder / (stem + ext), "media");
            put(folder / ".metadata" / (stem + ".cover.jpg"), "jpg");
            put(lib::thumbnail_path(folder / ".metadata" / (stem + ".cover.jpg")), "thumb");
            put(folder / ".metadata" / (stem + ext + ".meta.json"),
                fmt::format(R"({{"id": "{0}", "title": "山间晨雾 {1}", "description": "A quiet morning",
  "cover": "{0}.cover.jpg", "createTime": "2024-05-01T08:{2:02}:{3:02}+08:00", "type": 3}})",
                            stem, n, (n / 60) % 60, n % 60));
            put(folder / ".metadata" / (stem + ext + ".setting.json"), R"({"fit": 4, "keepWallpaper": true})");
        }
    }
    return root;
}

template <class F>
double median_ms(F f) {
    std::vector<double> t;
    for (int i = 0; i < kRounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main() {
    const fs::path root = make_library();
    std::vector<fs::path> folders;
    for (int f = 0; f < kFolders; ++f) folders.push_back(root / fmt::format("folder-{:03}", f));

    tw::AppState state;
    state.data_root = root;
    state.config = std::make_shared<wallpaper_core::Config>();
    for (auto& f : folders) state.config->wallpaper.directories.push_back(f.string());
    state.config_mutex = std::make_shared<std::mutex>();

    std::size_t scanned = 0, listed = 0, bytes = 0;
    const double scan = median_ms([&] { scanned = lib::scan_library(folders, {}, {}).size(); });
    const double answer = median_ms([&] {
        auto list = wallpaper_core::async::block_on(tw::app_runtime().io, tw::list_library_wallpapers(state));
        listed = list.size();
        bytes = boost::json::serialize(tw::wallpapers_to_json(list)).size();
    });
    std::printf("bare scan:      %8.1f ms (%zu wallpapers)\n", scan, scanned);
    std::printf("get_wallpapers: %8.1f ms (%zu wallpapers, answer %zu bytes)\n", answer, listed, bytes);
    std::printf("ratio:          %8.2f (goal <= 1.30)\n", answer / scan);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
