// The library listing's answer is written as text straight from the records: the page must get
// exactly the bytes that the value tree serialised gives, for every kind of odd title.
#include <gtest/gtest.h>

#include <set>

#include <boost/json.hpp>

#include "app/commands/listing.hpp"
#include "app/startup/runtime.hpp"
#include "core/async/block_on.hpp"
#include "core/library/cover.hpp"
#include "core/system/events.hpp"
#include "platform/win/window.hpp"
#include "platform/win/window_memory.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/unit/api_fakes.hpp"
#include "tests/unit/commands_fixture.hpp"
#include "tests/unit/library_test_images.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace lib = wallpaper_core::library;
namespace tw = tirvane_wallpaper_lib;
using commands_test::CommandApp;

std::string old_form(std::span<const lib::Wallpaper> list) { return json::serialize(tw::wallpapers_to_json(list)); }

// Titles no plain text has: quotes, back-slashes, every control character, DEL, non-ASCII,
// characters outside the basic plane, script end tags and invalid UTF-8.
std::vector<std::string> odd_texts() {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls += c;
    return {"say \"hi\" \\ back\\slash",
            controls + "\x7f",
            std::string("nul\0inside", 10),
            "山间晨雾 🌄 é \u2028 \u2029",
            "</script><!-- &amp; '",
            "bad \xff\xfe lead, cut \xe5\xb1, lone \x80, overlong \xc0\xaf, surrogate \xed\xa0\x80"};
}

TEST(ListingText, RecordsInMemoryGiveTheBytesOfTheValueTree) {
    std::vector<lib::Wallpaper> list;
    for (const auto& text : odd_texts()) {
        auto w = api_test::video("/lib/" + std::to_string(list.size()) + ".mp4");
        w.meta.title = text;
        w.meta.description = text;
        w.meta.author = text;
        w.file_name = text;
        auto item = api_test::image("/lib/item.png");
        item.meta.title = text;
        w.meta.wallpapers.push_back(item);  // a playlist's items are records of their own
        list.push_back(w);
    }
    auto unwritable = api_test::video("/lib/bad-\xff.mp4");  // a path that is no text: left out
    list.insert(list.begin() + 2, unwritable);
    const std::string text = tw::wallpapers_to_json_text(list);
    EXPECT_EQ(text, old_form(list));
    EXPECT_EQ(json::parse(text).as_array().size(), list.size() - 1);
    EXPECT_EQ(tw::wallpapers_to_json_text({}), "[]");
    EXPECT_EQ(tw::wallpapers_to_json_text(std::span(&unwritable, 1)), "[]");
}

// A large listing is written in stretches side by side: the stretches join into the same bytes,
// also when a stretch holds only records that are left out.
TEST(ListingText, ALargeListingWrittenInStretchesIsTheSameBytes) {
    std::vector<lib::Wallpaper> list;
    for (int i = 0; i < 6000; ++i) {
        const bool unwritable = i < 1600 || i % 997 == 0 || i == 5999;
        auto w = api_test::video("/lib/" + std::to_string(i) + (unwritable ? "-\xff.mp4" : ".mp4"));
        w.meta.title = odd_texts()[static_cast<std::size_t>(i) % odd_texts().size()];
        list.push_back(std::move(w));
    }
    EXPECT_EQ(tw::wallpapers_to_json_text(list), old_form(list));
}

TEST(ListingText, TheAnswerOfALibraryOnDiskIsTheSameBytes) {
    CommandApp app;
    tw_test::TempDir dir{"tw-listing-text"};
    const fs::path folder = dir.path();
    fs::create_directories(folder / ".metadata");
    const auto texts = odd_texts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string stem = "clip " + std::to_string(i);
        tw_test::write_text(folder / (stem + ".mp4"), "media");
        // Side-cars written by hand: the invalid UTF-8 stays as it is on disk (and makes the
        // side-car unreadable, so that wallpaper gets its title from the file name).
        std::string meta = "{\"id\": \"id-" + std::to_string(i) + "\", \"title\": " +
                           json::serialize(json::value(texts[i])) + ", \"type\": 3}";
        if (i + 1 == texts.size()) meta = "{\"id\": \"raw\", \"title\": \"" + texts[i] + "\", \"type\": 3}";
        tw_test::write_text(folder / ".metadata" / (stem + ".mp4.meta.json"), meta);
    }
    tw_test::write_text(folder / "quote \" and \\ in the name.png", "png");
    tw_test::write_text(folder / "control \x01\x1f name.png", "png");
    tw_test::write_text(folder / "名前 🌄.png", "png");
    tw_test::write_text(folder / "invalid \xff name.png", "png");  // no text: left out of both
    {
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->wallpaper.directories = {folder.string()};
    }
    app.start();
    // The first listing repairs the library (ids, titles, covers): compare the settled one.
    ASSERT_TRUE(app.call("get_wallpapers").ok);

    webview::Request request{"POST", "http://ipc.localhost/invoke/get_wallpapers",
                             {{"Origin", "http://skin.localhost"}, {"Content-Type", "text/plain"}}, "{}", "main"};
    auto raw = app.engine->fetch("main", request).get();
    ASSERT_EQ(raw.status, 200) << raw.body;
    auto list = wallpaper_core::async::block_on(tw::app_runtime().io, tw::list_library_wallpapers(*app.state));
    EXPECT_EQ(raw.body, old_form(list));
    const auto answer = json::parse(raw.body).as_array();
    EXPECT_EQ(answer.size(), texts.size() + 3) << "every wallpaper but the one whose name is no text";
    std::set<std::string> titles;
    for (const auto& w : answer) titles.insert(std::string(w.at("meta").at("title").as_string()));
    EXPECT_TRUE(titles.contains(texts[0]));
    EXPECT_TRUE(titles.contains(texts[3]));
    EXPECT_TRUE(titles.contains("clip 5")) << "an unreadable side-car gives the file's own name";
}

// A library read by several threads over several folders, with tied instants and names that are
// no text scattered through it: the answer keeps the listing's order and leaves out the same.
TEST(ListingText, AnAnswerReadSideBySideKeepsTheOrderAndLeavesOutTheSame) {
    CommandApp app;
    tw_test::TempDir dir{"tw-listing-order"};
    std::vector<std::string> folders;
    for (int f = 0; f < 3; ++f) {
        const fs::path folder = dir.path() / ("folder " + std::to_string(f));
        fs::create_directories(folder / ".metadata");
        for (int i = 0; i < 70; ++i) {
            const std::string stem = "clip " + std::to_string(f * 100 + i) + (i % 23 == 5 ? " \xff" : "");
            tw_test::write_text(folder / (stem + ".mp4"), "media");
            tw_test::write_text(folder / ".metadata" / (stem + ".mp4.meta.json"),
                                "{\"title\": \"t\", \"createTime\": \"2024-05-01T08:00:0" + std::to_string(i % 3) +
                                    "Z\", \"type\": 3}");
        }
        folders.push_back(folder.string());
    }
    {
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->wallpaper.directories = folders;
    }
    app.start();
    ASSERT_TRUE(app.call("get_wallpapers").ok);  // the first listing repairs the library

    webview::Request request{"POST", "http://ipc.localhost/invoke/get_wallpapers",
                             {{"Origin", "http://skin.localhost"}, {"Content-Type", "text/plain"}}, "{}", "main"};
    auto raw = app.engine->fetch("main", request).get();
    ASSERT_EQ(raw.status, 200) << raw.body;
    auto list = wallpaper_core::async::block_on(tw::app_runtime().io, tw::list_library_wallpapers(*app.state));
    ASSERT_EQ(list.size(), 210u);
    EXPECT_EQ(raw.body, old_form(list));
    EXPECT_EQ(json::parse(raw.body).as_array().size(), 210u - 9u) << "the names that are no text are left out";
}

// The listing hands its covers to the thumbnail queue after the answer; a large cover without a
// thumbnail gets one, however many times the library is listed meanwhile.
TEST(ListingText, ListingQueuesTheCoversThumbnailsOnce) {
    CommandApp app;
    tw_test::TempDir dir{"tw-listing-thumbs"};
    fs::create_directories(dir.path() / ".metadata");
    tw_test::write_text(dir.path() / "big.jpg", "jpg");
    const fs::path cover = dir.path() / ".metadata/big.cover.jpg";
    tw_test::write_file(cover, library_test::make_image(library_test::Format::jpeg, 2000, 1000));
    tw_test::write_text(dir.path() / ".metadata/big.jpg.meta.json",
                        R"({"id": "b", "title": "big", "cover": "big.cover.jpg", "type": 1})");
    {
        std::lock_guard l(*app.state->config_mutex);
        app.state->config->wallpaper.directories = {dir.path().string()};
    }
    app.start();
    for (int i = 0; i < 3; ++i) {
        auto answer = app.call("get_wallpapers");
        ASSERT_TRUE(answer.ok);
        ASSERT_TRUE(answer.value.is_array()) << json::serialize(answer.value);
        ASSERT_EQ(answer.value.as_array().size(), 1u);
        EXPECT_EQ(answer.value.as_array()[0].at("meta").at("title"), "big");
    }
    EXPECT_TRUE(tw_test::eventually([&] { return fs::exists(lib::thumbnail_path(cover)); }, std::chrono::seconds(60)));
}

// The screens are kept between calls, yet a display change (its system event) or another window
// layer is seen by the very next call.
TEST(ScreenListing, ADisplayChangeOrAnotherWindowLayerIsSeenAtOnce) {
    auto desk = std::make_shared<win::MemoryWindowSystem>();
    desk->add_monitor({"DISPLAY1", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true});
    std::optional<win::ScopedWindowSystem> use(std::in_place, desk);
    CommandApp app;
    app.start();
    auto screens = [&] {
        auto r = app.call("get_screens");
        EXPECT_TRUE(r.ok) << r.value;
        return r.value.is_array() ? r.value.as_array().size() : 0u;
    };
    EXPECT_EQ(screens(), 1u);
    desk->add_monitor({"DISPLAY2", {1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, false});
    wallpaper_core::system::events::publish_system_event(wallpaper_core::system::events::SystemEvent::display_changed());
    EXPECT_EQ(screens(), 2u) << "after the display change";

    auto other = std::make_shared<win::MemoryWindowSystem>();
    for (int i = 0; i < 3; ++i) {
        const int left = i * 100;
        other->add_monitor({"D" + std::to_string(i), {left, 0, left + 100, 100}, {left, 0, left + 100, 90}, i == 0});
    }
    use.emplace(other);
    EXPECT_EQ(screens(), 3u) << "another window layer";
}

}  // namespace
