// The configuration file "window": its reading rules, the size rule and the safe write.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "app/windows/main_window.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tirvane_wallpaper_lib;

// Reads the whole file as text; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowState, ReadsAnyOrderMissingKeysAndRefusesDuplicates) {
    tw_test::TempDir dir{"tw-window"};
    auto file = dir.path() / "window.json";
    // Here ok says whether the file can be read at all, and applied whether restorable() then
    // accepts the size. A file can be read well and still not be applied.
    struct Case {
        const char* text;
        bool ok;
        double w, h;
        bool max;
        bool applied;
    };
    // Missing keys become 0 or false and unknown keys are ignored, but a duplicate key or a wrong
    // type rejects the whole file. 800 by 482 is accepted and a width of 799 is not. Reading sets
    // no upper limit, so 1e300 passes here and is cut later by fitted_window_size.
    const Case cases[] = {
        {R"({"maximized": true, "height": 700, "width": 900, "x": 1})", true, 900, 700, true, true},
        {R"({"width": 799, "height": 600, "maximized": true})", true, 799, 600, true, false},
        {R"({"height": 700})", true, 0, 700, false, false},
        {R"({"width": 800, "height": 482})", true, 800, 482, false, true},
        {R"({"width": 900, "width": 901, "height": 700})", false, 0, 0, false, false},
        {R"({"width": "wide", "height": 700})", false, 0, 0, false, false},
        {"not json", false, 0, 0, false, false},
        {R"({"width": 1e300, "height": 70000})", true, 1e300, 70000, false, true},
    };
    for (const auto& c : cases) {
        // Opening truncates the text of the previous case, and the temporary stream closes before
        // the read.
        std::ofstream(file) << c.text;
        auto r = read_window_restore(file);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(r->width, c.w) << c.text;
        EXPECT_EQ(r->height, c.h) << c.text;
        EXPECT_EQ(r->maximized, c.max) << c.text;
        EXPECT_EQ(restorable(*r), c.applied) << c.text;
    }
    // A missing file gives the same empty result as a malformed one.
    EXPECT_FALSE(read_window_restore(dir.path() / "missing.json"));
}

TEST(WindowState, StoredSizesAreFittedToTheMonitorsAndTheMinimum) {
    const webview::Size layout{3840, 1080};  // two monitors side by side
    struct Case {
        double w, h;
        bool applied;
        double out_w, out_h;
    };
    // NaN makes every ordering comparison false, so a check that only rejects values below the
    // minimum would let it through.
    const double nan = std::nan("");
    // Each side is limited on its own: 5000 by 600 becomes 3840 by 600, with the height untouched.
    // A huge finite size is cut to the layout, while infinite, NaN and negative values give no
    // size at all.
    const Case cases[] = {
        {1e300, 70000, true, 3840, 1080},
        {1280, 720, true, 1280, 720},
        {5000, 600, true, 3840, 600},
        {INFINITY, 700, false, 0, 0},
        {900, nan, false, 0, 0},
        {-1e300, 700, false, 0, 0},
    };
    for (const Case& c : cases) {
        auto size = fitted_window_size({c.w, c.h, false}, layout);
        ASSERT_EQ(size.has_value(), c.applied) << c.w << "x" << c.h;
        if (!size) continue;
        EXPECT_EQ(size->width, c.out_w);
        EXPECT_EQ(size->height, c.out_h);
    }
    // A layout smaller than the minimum never sizes the window below it; no layout cuts nothing.
    auto small = fitted_window_size({1000, 700, false}, webview::Size{640, 480});
    ASSERT_TRUE(small);
    // The monitor layout would cut 1000 by 700 to 640 by 480, but the minimum is stronger than
    // that cut.
    EXPECT_EQ(small->width, kMinWidth);
    EXPECT_EQ(small->height, kMinHeight);
    EXPECT_EQ(fitted_window_size({1000, 700, false}, std::nullopt)->width, 1000);
}

TEST(WindowState, WrittenPrettyInOrderThroughARename) {
    tw_test::TempDir dir{"tw-window"};
    auto file = dir.path() / "configs/window.json";
    fs::create_directories(file.parent_path());
    // Existing content makes the write replace a file rather than create one.
    std::ofstream(file) << "old";
    ASSERT_TRUE(write_window_restore(file, {1280, 720.5, true}));
    // Whole numbers keep a decimal part, so 1280 is written as 1280.0. The comparison covers every
    // byte, including the indent, the key order and the absent final newline.
    EXPECT_EQ(slurp(file), "{\n  \"width\": 1280.0,\n  \"height\": 720.5,\n  \"maximized\": true\n}");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp")) << "no temporary file left";
    auto back = read_window_restore(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->height, 720.5);
}

TEST(WindowState, AFailedWriteKeepsTheOldFile) {
    tw_test::TempDir dir{"tw-window"};
    auto file = dir.path() / "window.json";
    std::ofstream(file) << R"({"width": 900, "height": 700})";
    // A folder under the temporary name cannot be opened as a file, so the write fails before the
    // rename that would replace window.json.
    fs::create_directory(dir.path() / "window.json.tmp");  // the temporary name is taken
    EXPECT_FALSE(write_window_restore(file, {1000, 800, false}));
    // Still the old width of 900, not the 1000 of the failed write.
    EXPECT_EQ(read_window_restore(file)->width, 900);
}

}  // namespace
