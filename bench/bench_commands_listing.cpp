// get_wallpapers over libraries of 1,000, 10,000 and 50,000 media files in folders of 100, side-cars, covers and
// their thumbnails present, warm cache: the whole answer (scan, media URLs, thumbnail queue,
// JSON text) against the bare library scan of the same folders in the same run. Goal: within
// 1.3x. Prints both medians, the ratio and the answer's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "bench/listing_library.hpp"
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

constexpr int kRounds = 15;
// Rounds run first and not timed: the first passes of a kind grow the allocator's arenas of the
// threads they run on.
constexpr int kWarmRounds = 3;

double elapsed_ms(const std::function<void()>& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The medians of `a` and `b`, timed in turns so that both see the same load on a shared machine.
std::pair<double, double> median_ms(const std::function<void()>& a, const std::function<void()>& b) {
    for (int i = 0; i < kWarmRounds; ++i) a(), b();
    std::vector<double> ta, tb;
    for (int i = 0; i < kRounds; ++i) {
        ta.push_back(elapsed_ms(a));
        tb.push_back(elapsed_ms(b));
    }
    return {median(ta), median(tb)};
}

// One library size: the medians, the ratio against the goal and the answer's size.
void measure(int folders_count) {
    const fs::path root = bench::make_listing_library(folders_count);
    const auto folders = bench::listing_library_folders(root, folders_count);
    bench::wait_until_library_settled();

    tw::AppState state;
    state.data_root = root;
    state.config = std::make_shared<wallpaper_core::Config>();
    for (auto& f : folders) state.config->wallpaper.directories.push_back(f.string());
    state.config_mutex = std::make_shared<std::mutex>();

    std::size_t scanned = 0, listed = 0, bytes = 0, tree_bytes = 0;
    const auto [scan, answer] = median_ms([&] { scanned = lib::scan_library(folders, {}, {}).size(); },
                                          [&] {
                                              bytes = wallpaper_core::async::block_on(
                                                          tw::app_runtime().io, tw::library_listing_text(state))
                                                          .size();
                                          });
    // The JSON text alone, written from the records against the value tree serialised.
    auto list = wallpaper_core::async::block_on(tw::app_runtime().io, tw::list_library_wallpapers(state));
    listed = list.size();
    const auto [text, tree] = median_ms([&] { bytes = tw::wallpapers_to_json_text(list).size(); },
                                        [&] { tree_bytes = boost::json::serialize(tw::wallpapers_to_json(list)).size(); });
    std::printf("-- %zu items\n", scanned);
    std::printf("bare scan:      %8.1f ms (%zu wallpapers)\n", scan, scanned);
    std::printf("get_wallpapers: %8.1f ms (%zu wallpapers, answer %zu bytes)\n", answer, listed, bytes);
    std::printf("ratio:          %8.2f (goal <= 1.30)\n", answer / scan);
    std::printf("answer text:    %8.1f ms from the records, %8.1f ms as a value tree serialised (%s bytes)\n", text,
                tree, tree_bytes == bytes ? "same" : "DIFFERENT");
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace

// Sizes in items may be named on the command line (`bench_commands_listing 1000`, for a profile
// of one size); by default 1,000, 10,000 and 50,000.
int main(int argc, char** argv) {
    std::vector<int> folders;
    for (int i = 1; i < argc; ++i) {
        const int items = std::atoi(argv[i]);
        if (items < bench::kListingPerFolder || items % bench::kListingPerFolder != 0) {
            std::fprintf(stderr, "%s: a size is a multiple of %d items, not \"%s\"\n", argv[0],
                         bench::kListingPerFolder, argv[i]);
            return 2;
        }
        folders.push_back(items / bench::kListingPerFolder);
    }
    if (folders.empty()) folders = {10, bench::kListingFolders, 500};  // folders of 100
    for (int f : folders) measure(f);
    return 0;
}
