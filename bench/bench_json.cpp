// Reading and writing a library-sized list of wallpapers in every JSON form, and a large folder layout.
#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "core/library/folder_ops.hpp"
#include "core/library/wallpaper.hpp"

namespace json = wallpaper_core::json;
using namespace wallpaper_core::library;

namespace {

// Counts top-level entries only. The playlists in library() carry 200 further records inside them,
// so the item rates below are per list entry, not per record read or written.
constexpr int kWallpapers = 2000;

// Everything is derived from i, so each run and each benchmark works on the same data. The title
// and folder hold multi-byte text, and the description holds quotes and a newline that must be
// escaped, so the string paths of the readers and writers do more than copy plain ASCII.
Wallpaper make_item(int i) {
    Wallpaper w;
    // The extension and the type set further down use the same test on i and must stay in step: 3
    // gives clip-3.jpg and Img, 4 gives clip-4.mp4 and Video.
    const std::string name = "clip-" + std::to_string(i) + (i % 3 ? ".mp4" : ".jpg");
    w.dir = std::filesystem::path("/home/user/视频/壁纸库/folder-" + std::to_string(i % 40));
    w.file_name = name;
    w.file_path = *w.dir / name;
    w.cover_path = *w.dir / ".metadata" / ("clip-" + std::to_string(i) + ".cover.jpg");
    // Adding i to a twelve-digit number keeps the id the same length for every item, so i changes
    // the text size only through the other fields.
    w.meta.id = "3f2a9c1e-5b7d-4e8f-9a0b-" + std::to_string(100000000000 + i);
    w.meta.title = "山间晨雾 " + std::to_string(i);
    w.meta.description = "A \"quiet\" morning\nin the hills";
    w.meta.author = "作者";
    w.meta.create_time = json::DateTime::local(1714521600 + i * 61, 500'000'000);
    w.meta.update_time = json::DateTime::local(1714521600 + i * 67);
    w.meta.type = i % 3 ? WallpaperType::Video : WallpaperType::Img;
    // The cast is not checked, so the modulus has to match the range of FitMode; here it yields 0
    // to 5 in turn.
    w.setting.fit = static_cast<FitMode>(i % 6);
    w.setting.overlay = OverlayConfig{i % 2 == 0};
    return w;
}

// The list is built once, on the first call, and then shared by reference. Callers must not rely
// on it being cheap the first time, and nothing may change it, since all the benchmarks compare
// work on the same records.
const std::vector<Wallpaper>& library() {
    static const std::vector<Wallpaper> list = [] {
        std::vector<Wallpaper> out;
        for (int i = 0; i < kWallpapers; ++i) {
            Wallpaper w = make_item(i);
            // True for 0, 50, 100 and so on up to 1950, which makes 40 playlists. The children of
            // entry 50 are items 501 to 505, so a child may repeat the id of a top-level entry.
            // Only the type is replaced; the file name and paths stay those make_item gave.
            if (i % 50 == 0) {  // a playlist of five now and then
                w.meta.type = WallpaperType::Playlist;
                for (int k = 1; k <= 5; ++k) w.meta.wallpapers.push_back(make_item(i * 10 + k));
            }
            out.push_back(std::move(w));
        }
        return out;
    }();
    return list;
}

// Streams the records one by one into a single writer, so the array has to be opened before the
// first record and closed after the last for the text to be one valid document.
std::string pretty_text() {
    json::TextWriter w(json::Layout::pretty);
    w.begin_array();
    for (const auto& wp : library()) (void)write_wallpaper_json(w, wp);
    w.end_array();
    return w.take();
}

// The text is made before the loop, so only parsing and the release of the parsed list are timed.
void BM_ReadPrettyText(benchmark::State& state) {
    const std::string text = pretty_text();
    for (auto _ : state) {
        auto r = json::from_text<std::vector<Wallpaper>>(text);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_ReadPrettyText)->Unit(benchmark::kMillisecond);

// Reads the same records as BM_ReadPrettyText from text without the layout. The two texts differ
// in length, so compare the two by items per second rather than bytes per second.
void BM_ReadCompactText(benchmark::State& state) {
    const std::string text = serialize_wallpaper_list(library()).value();
    for (auto _ : state) {
        auto r = json::from_text<std::vector<Wallpaper>>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_ReadCompactText)->Unit(benchmark::kMillisecond);

// For scale: Boost.JSON building its own DOM from the same text, no records.
void BM_BoostParseOnly(benchmark::State& state) {
    // This is the same text BM_ReadCompactText reads, so the two times can be set side by side
    // directly.
    const std::string text = serialize_wallpaper_list(library()).value();
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostParseOnly)->Unit(benchmark::kMillisecond);

void BM_ReadValue(benchmark::State& state) {
    // The DOM is built once outside the loop, leaving only the step from values to records in the
    // timing. With no text involved, only an item rate is reported.
    const boost::json::value v = wallpapers_to_value(library()).value();
    for (auto _ : state) {
        auto r = json::from_value<std::vector<Wallpaper>>(v);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_ReadValue)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    // Lives outside the loop so the size is still there for the rate afterwards. Each pass writes
    // the same list, so the last size stands for all of them.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = pretty_text();
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Writes the list in one call, where pretty_text drives the writer record by record.
        auto text = serialize_wallpaper_list(library());
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so the time covers tearing the DOM down
        // as well as building it.
        auto v = wallpapers_to_value(library());
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * kWallpapers);
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

// A folder layout of 150,000 entries (about 4.7 MB): reading it grows with its size, not its square.
void BM_ReadLargeLayout(benchmark::State& state) {
    constexpr int kEntries = 150'000;
    std::string text = "{";
    // Only the first entry goes without a leading comma. Entries fill rows of twelve, so no key
    // and no cell repeats: 13 becomes "wallpaper-13.mp4":{"c":1,"r":1}, and the last, 149999,
    // lands at column 11, row 12499.
    for (int i = 0; i < kEntries; ++i)
        text += (i ? ",\"" : "\"") + std::string("wallpaper-") + std::to_string(i) + ".mp4\":{\"c\":" +
                std::to_string(i % 12) + ",\"r\":" + std::to_string(i / 12) + "}";
    text += "}";
    for (auto _ : state) {
        auto r = parse_layout(text);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReadLargeLayout)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main. The BENCHMARK lines register themselves during static initialisation, so a new
// benchmark needs no entry here.
BENCHMARK_MAIN();
