// Listing a library of 10,000 media files in 100 folders, each with its side-cars and cover,
// warm cache, against the I/O floor: a plain walk that stats every file and reads every
// side-car. Prints both times and their ratio, and the memory the listing holds per wallpaper.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/library/scan.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core::library;

namespace {

// The product of these two, 10,000, is also the exact count BM_ScanLibrary demands of the listing,
// so any further media file put into the library must be reflected here.
constexpr int kFolders = 100;
constexpr int kPerFolder = 100;

// Aborts if the file can't be opened, because a library with files missing would give figures that
// mean nothing.
void put(const fs::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Owns the temporary tree: the constructor writes all of it and the destructor deletes it.
struct Library {
    fs::path root;
    Library() {
        // Has to be a writable array, since mkdtemp replaces the X characters in place with the
        // name it picked.
        char tmpl[] = "/tmp/bench-library-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        root = tmpl;
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = root / fmt::format("folder-{:03}", f);
            fs::create_directories(folder / ".metadata");
            for (int i = 0; i < kPerFolder; ++i) {
                // Numbers run on across folders, so no two files share a name: folder 3, file 7 is
                // 307, giving clip-00307. One in four is an image; 307 leaves 3 when divided by 4,
                // so it is an .mp4.
                const int n = f * kPerFolder + i;
                const std::string stem = fmt::format("clip-{:05}", n);
                const std::string ext = n % 4 == 0 ? ".jpg" : ".mp4";
                put(folder / (stem + ext), "media");
                // The cover is named after the stem alone, while both side-cars keep the media
                // extension: clip-00307.cover.jpg, but clip-00307.mp4.meta.json. io_floor builds
                // the same names, so a change here must be made there too.
                put(folder / ".metadata" / (stem + ".cover.jpg"), "jpg");
                // Doubled braces stand for single ones in the format string. Minutes and seconds
                // come from n, so 307 gives 08:05:07; the modulus keeps the minutes below 60 for
                // the higher numbers.
                put(folder / ".metadata" / (stem + ext + ".meta.json"),
                    fmt::format(R"({{
  "id": "{0}",
  "title": "山间晨雾 {1}",
  "description": "A quiet morning in the hills",
  "cover": "{0}.cover.jpg",
  "author": null,
  "authorID": null,
  "createTime": "2024-05-01T08:{2:02}:{3:02}+08:00",
  "updateTime": null,
  "type": 3,
  "playIndex": 0,
  "wallpapers": []
}})",
                                stem, n, (n / 60) % 60, n % 60));
                // Identical for every file and not passed through fmt, so its braces are single.
                put(folder / ".metadata" / (stem + ext + ".setting.json"), R"({
  "duration": null,
  "overlay": null,
  "enableMouseEvent": true,
  "hardwareDecoding": true,
  "isPanScan": true,
  "videoPlayer": 0,
  "playMode": 0,
  "fit": 4,
  "keepWallpaper": true,
  "embedDesktop": true
})");
            }
        }
    }
    ~Library() {
        // The overload taking an error code is used so that a failed removal doesn't throw out of
        // a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on first use and destroyed when the program exits normally, which is when the tree is
// removed.
Library& library() {
    static Library lib;
    return lib;
}

std::size_t read_all(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that can't be opened counts as zero bytes, and the walk goes on.
    if (fd < 0) return 0;
    char buf[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// What any listing must do at least: list the folders, stat every media file, read its two
// side-cars and find its cover.
std::size_t io_floor(const fs::path& root) {
    std::size_t bytes = 0;
    for (const auto& folder : fs::directory_iterator(root)) {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            // Skips .metadata; its files are reached by name from the media file they belong to,
            // so none is counted twice.
            if (entry.is_directory()) continue;
            // The results are never looked at; the two stat calls are made for their cost alone.
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            const fs::path meta = folder.path() / ".metadata";
            const std::string name = entry.path().filename().string();
            bytes += read_all(meta / (name + ".meta.json"));
            bytes += read_all(meta / (name + ".setting.json"));
            ::stat((meta / (entry.path().stem().string() + ".cover.jpg")).c_str(), &st);
        }
    }
    // Returned so that the caller has a result to hand to DoNotOptimize.
    return bytes;
}

void BM_IoFloor(benchmark::State& state) {
    const fs::path root = library().root;
    for (auto _ : state) benchmark::DoNotOptimize(io_floor(root));
    state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
}
// The minimum time becomes part of the reported name, as "/min_time:2.000", and main looks the
// result up by that full name. Changing it here means changing the key there.
BENCHMARK(BM_IoFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScanLibrary(benchmark::State& state) {
    const std::vector<fs::path> folders{library().root};
    for (auto _ : state) {
        auto list = scan_library(folders, "/nonexistent/mpv", "/nonexistent/default_cover.webp");
        // A listing that missed files would look fast, so a wrong count marks the run as an error.
        if (list.size() != kFolders * kPerFolder) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kPerFolder);
}
BENCHMARK(BM_ScanLibrary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's time per iteration so the ratio can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate rows such as means are left out, and with repetitions the last one wins. The
        // base class is still called afterwards, as it prints the table.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Keyed by full benchmark name. The values are in the unit each benchmark was registered with,
    // milliseconds for both here.
    std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // This first call writes the whole library, before anything is timed.
    const fs::path root = library().root;
    (void)io_floor(root);  // warm cache
    (void)scan_library(std::vector<fs::path>{root}, "/nonexistent/mpv", "/nonexistent/default_cover.webp");

    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Indexing a map with an unknown name yields 0, so when a filter leaves one benchmark out, the
    // check below drops the ratio line instead of dividing by zero.
    const double scan = reporter.ms["BM_ScanLibrary/min_time:2.000"];
    const double floor = reporter.ms["BM_IoFloor/min_time:2.000"];
    if (scan > 0 && floor > 0) std::printf("scan %.1f ms, I/O floor %.1f ms, ratio %.2f\n", scan, floor, scan / floor);

    // Memory the listing holds: heap in use while the list lives, per wallpaper.
    malloc_trim(0);
    // Taken after the earlier scans, so whatever they left allocated is already in this figure and
    // drops out of the difference.
    const std::size_t before = mallinfo2().uordblks;
    {
        auto list = scan_library(std::vector<fs::path>{root}, "/nonexistent/mpv", "/nonexistent/default_cover.webp");
        // Must be read while the list is still in scope; after the block its memory would be given
        // back and the difference would no longer show it.
        const std::size_t held = mallinfo2().uordblks - before;
        std::printf("listing of %zu wallpapers holds %.0f bytes each\n", list.size(),
                    static_cast<double>(held) / static_cast<double>(list.size()));
    }
    benchmark::Shutdown();
    return 0;
}
