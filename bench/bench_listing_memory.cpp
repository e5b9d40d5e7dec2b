// The program's memory around big answers: twelve get_wallpapers listings of a library of 10,000
// media files, one after the other as a page or the pipe asks them. Prints the resident size
// before, at the peak and a few seconds after the last listing, and the allocator's own count of
// what it holds in use and what it keeps free, which tells memory still used (a leak) from memory
// the allocator keeps for later. Goal: after within 48 MiB of before (the side-car cache of the
// 10,000 records and the pages it pins; the allocator kept 125 MiB more for good).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/commands/listing.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "bench/listing_library.hpp"
#include "core/async/block_on.hpp"

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;

namespace {

constexpr int kListings = 12;

double rss_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void print_heap(const char* when, double rss) {
    const struct mallinfo2 m = ::mallinfo2();
    std::printf("%-7s RSS %7.1f MiB   heap in use %7.1f MiB, kept free %7.1f MiB, mapped %6.1f MiB\n", when, rss,
                static_cast<double>(m.uordblks) / (1 << 20), static_cast<double>(m.fordblks) / (1 << 20),
                static_cast<double>(m.hblkhd) / (1 << 20));
}

}  // namespace

int main() {
    tw::bound_listing_memory();
    const fs::path root = bench::make_listing_library(bench::kListingFolders);
    const auto folders = bench::listing_library_folders(root, bench::kListingFolders);
    bench::wait_until_library_settled();

    tw::AppState state;
    state.data_root = root;
    state.config = std::make_shared<wallpaper_core::Config>();
    for (auto& f : folders) state.config->wallpaper.directories.push_back(f.string());
    state.config_mutex = std::make_shared<std::mutex>();

    // The runtime's threads exist before the first measure, as in the running program.
    (void)tw::app_runtime();
    const double before = rss_mib();
    print_heap("before", before);
    double peak = before;
    std::size_t bytes = 0;
    for (int i = 0; i < kListings; ++i) {
        bytes = wallpaper_core::async::block_on(tw::app_runtime().io, tw::library_listing_text(state)).size();
        peak = std::max(peak, rss_mib());
    }
    print_heap("peak", peak);
    // Idle: what the listings freed behind their answers has been freed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double after = rss_mib();
    print_heap("after", after);
    // What stays is the side-car cache (the heap in use) and the pages it pins.
    const bool met = after <= before + 48;
    std::printf("listings: %d of %zu bytes; after/before %.2f (goal: after <= before + 48 MiB: %s)\n",
                kListings, bytes, after / before, met ? "met" : "MISSED");
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
