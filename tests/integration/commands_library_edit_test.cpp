// The library editing commands in the program's own set-up with real Chromium and the real mpv
// program: a skin page uploads a generated video, imports it, renames it, stages and creates a
// web wallpaper from uploaded files and deletes the video again, all through WallpaperClient;
// the files on disk and the library listing follow each step.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/json.hpp>

#include "app/startup/app_main.hpp"
#include "app/commands/command_table.hpp"
#include "app/schemes/media_scheme.hpp"
#include "app/schemes/schemes.hpp"
#include "app/startup/setup.hpp"
#include "app/startup/state.hpp"
#include "core/config/data_dir.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/test_clip.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace tw = tirvane_wallpaper_lib;
using namespace std::chrono_literals;
using webview::Json;

// Packs up to three bytes into the low 24 bits of `v` and writes them as four letters of six bits
// each. A last group that is short keeps zero bits in the gap and gets '=' for each missing byte:
// "M" gives v = 0x4D0000, the indexes 19 and 16, and so "TQ==". Empty input gives an empty string.
std::string base64(const std::string& bytes) {
    constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
        // char may be signed: without the cast a byte such as 0xFF would widen to all ones and
        // wipe out the byte already packed above it.
        if (i + 1 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<std::uint8_t>(bytes[i + 2]);
        out += a[v >> 18 & 63];
        out += a[v >> 12 & 63];
        out += i + 1 < bytes.size() ? a[v >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// Members are destroyed in reverse order, so the app handle and the harness go before the folders,
// the desktop and the home they were started on. Keep `harness` and `app` below the rest.
class LibraryEditPage : public ::testing::Test {
protected:
    tw_test::TempHome home;
    tw_test::DesktopFixture desk;
    tw_test::TempDir media{"tw-edit-media"};
    tw_test::TempDir library{"tw-edit-lib"};
    tw_test::TempDir shots{"tw-edit-shots"};
    tw_test::WebviewHarness harness;
    webview::AppHandle app;

    // Runs `body` (an async function body using `c` = WallpaperClient.api) in the page and
    // answers its returned value, parsed.
    boost::json::value run(const webview::Window& page, const std::string& body) {
        // JSON.stringify in the page makes the resolved value one string, so nested objects come
        // back whole and are parsed here.
        auto r = tw_test::evaluate(page, "(async () => { const c = WallpaperClient.api; " + body + " })()"
                                  ".then(v => JSON.stringify(v))", 120s);
        // A body that returns nothing yields no string to parse. What did come back is wrapped
        // under "evaluate", so it stays visible where a caller prints the value.
        if (!r.is_string()) return boost::json::value(boost::json::object{{"evaluate", r}});
        return boost::json::parse(r.as_string());
    }

    // Lists the top level of the library, folders included, without the .metadata folder that
    // holds the covers. The order is whatever the file system gives, so an index is only
    // meaningful once the count is known to be one.
    std::vector<fs::path> library_files() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(library.path()))
            if (e.path().filename() != ".metadata") out.push_back(e.path());
        return out;
    }
};

// Takes the page out of the picture: the library functions are called directly, first to create
// the wallpaper's files and then, as a separate step, to make its cover. The metadata is loaded
// again from disk afterwards, because that is where the cover's name must have been written.
TEST(NewWallpaperCover, TheRealMpvGrabsAJpegFrame) {
    tw_test::TempDir dir("tw-edit-grab");
    ASSERT_TRUE(tw_test::make_test_clip(dir / "clip.webm", {.seconds = 2, .encoder = {"--ovc=libvpx", "--of=webm"}}));
    wallpaper_core::library::NewWallpaper request;
    request.library = dir / "lib";
    request.media_source = dir / "clip.webm";
    auto made = wallpaper_core::library::create_wallpaper_files(request);
    ASSERT_TRUE(made) << made.error().message();
    wallpaper_core::library::make_new_wallpaper_cover(made->media, dir / "lib", "/usr/bin/mpv", "");
    const auto meta = wallpaper_core::library::load_wallpaper_meta(made->media);
    ASSERT_EQ(meta.cover, made->media.filename().string() + ".cover.jpg");
    // The metadata holds a bare file name, which has to be joined to the library's .metadata
    // folder. The assertion above also fails on an empty `cover`, so it can be dereferenced here.
    const std::string jpeg = tw_test::read_file(dir / "lib/.metadata" / *meta.cover);
    ASSERT_GE(jpeg.size(), 3u);
    // A JPEG file opens with the bytes FF D8 FF, so an empty file or another image format fails
    // here.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
}

// Each step works on what the one before left on disk, so their order matters: the rename changes
// the imported video's record, and the delete finds it by its new title. ASSERT is used where
// later lines could not go on without the result.
TEST_F(LibraryEditPage, ImportsRenamesStagesAndDeletesThroughThePage) {
    const fs::path clip = media.path() / "clip.webm";
    ASSERT_TRUE(tw_test::make_test_clip(clip, {.seconds = 2, .encoder = {"--ovc=libvpx", "--of=webm"}}));
    const fs::path data = wallpaper_core::data_root();
    ASSERT_TRUE(wallpaper_core::create_data_dirs(data));
    // The program finds its mpv among the data folder's players.
    fs::create_directories(data / "players/mpv");
    fs::create_symlink("/usr/bin/mpv", data / "players/mpv/mpv");
    // Left in tmp by an earlier run two days ago: the start removes it.
    tw_test::write_text(data / "tmp/stale-upload.bin", "old");
    const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Writing the file set its time to now, so the old time has to be put on afterwards. 48 hours
    // is clearly past the one-day limit checked below.
    fs::last_write_time(data / "tmp/stale-upload.bin", stale);
    // The empty temporary library is the one directory configured, so the exact counts of one and
    // two wallpapers below can hold.
    tw_test::write_text(data / "configs/wallpaper.json",
                        "{\"directories\": [\"" + library.path().string() + "\"], \"keepWallpaper\": false}");
    tw_test::write_text(data / "skins/probe/index.html", R"(<!doctype html><html><head>
      <script src="/_sdk/client.js"></script></head><body>probe skin</body></html>)");

    webview::Builder builder;
    builder.register_uri_scheme("media", tw::media_scheme_handler({[data] { return data; }, {}}));
    tw::register_program(builder, data, /*headless=*/false);
    app = harness.start(builder, tw::build_context());
    ASSERT_TRUE(tw_test::eventually([&] { return app.try_state<tw::AppState>() != nullptr; }));
    std::optional<webview::Window> main;
    // The assignment inside the condition keeps the window that was found, so `main` can be
    // dereferenced from here on.
    ASSERT_TRUE(tw_test::eventually([&] { return (main = app.window("main")).has_value(); }));
    ASSERT_TRUE(main->navigate("http://skin.localhost/probe/index.html"));
    ASSERT_TRUE(tw_test::eventually([&] {
        // typeof answers 'undefined' for a name that does not exist yet instead of throwing, so a
        // page still loading is simply asked again.
        return tw_test::evaluate(*main, "typeof WallpaperClient === 'object' && WallpaperClient.api.isRunningInClient()") ==
               Json(true);
    })) << "the skin page has the client and the bridge";
    EXPECT_TRUE(tw_test::eventually([&] { return !fs::exists(data / "tmp/stale-upload.bin"); }))
        << "tmp entries older than a day go at start";

    // Upload and import: the new wallpaper gets a cover grabbed by the real mpv afterwards.
    auto imported = run(*main, "const up = await c.uploadToTmp('clip one.webm', '" + base64(tw_test::read_file(clip)) +
                                   "'); if (up.error) return up;"
                                   "const made = await c.createWallpaperNew({fileUrl: up.data, coverUrl: null,"
                                   " meta: {title: 'Imported', description: 'from the page'}});"
                                   "return {url: up.data, made};");
    // Two changes show in this URL: the space in the name sent became an underscore in the stored
    // file, and then '_' and '.' were percent-encoded, so "clip one.webm" ends as
    // "clip%5Fone%2Ewebm".
    ASSERT_EQ(imported.at("url"), Json("http://media.localhost/tmp/clip%5Fone%2Ewebm")) << imported;
    ASSERT_EQ(imported.at("made").at("error"), Json(nullptr)) << imported;
    EXPECT_FALSE(fs::exists(data / "tmp/clip_one.webm")) << "the upload's copy goes once imported";
    ASSERT_EQ(library_files().size(), 1u);
    const fs::path video = library_files()[0];
    EXPECT_EQ(video.extension(), ".webm");
    EXPECT_EQ(tw_test::read_file(video), tw_test::read_file(clip));
    EXPECT_EQ(imported.at("made").at("data").at("filePath"), Json(video.string())) << "the answer names the new file";

    // The cover's name in the metadata is the signal to wait for. Listing the library any sooner
    // could give a record without the `coverPath` read below.
    ASSERT_TRUE(tw_test::eventually([&] { return wallpaper_core::library::load_wallpaper_meta(video).cover.has_value(); },
                                    90s))
        << "the cover is made after the answer";
    auto listed = run(*main, "return (await c.getWallpapers()).data;");
    ASSERT_EQ(listed.as_array().size(), 1u) << listed;
    const auto item = listed.as_array()[0].as_object();
    EXPECT_EQ(item.at("meta").at("title"), "Imported");
    const fs::path cover(std::string(item.at("coverPath").as_string()));
    // The cover's name keeps the video's own extension: "x.webm" has ".metadata/x.webm.cover.jpg".
    EXPECT_EQ(cover, video.parent_path() / ".metadata" / (video.filename().string() + ".cover.jpg"));
    const std::string jpeg = tw_test::read_file(cover);
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF") << "a real JPEG frame";

    // The page shows the cover through its listed URL.
    auto shown = run(*main, "const w = (await c.getWallpapers()).data[0];"
                            "document.body.style.margin = '0'; document.body.style.background = 'rgb(0, 0, 255)';"
                            "const img = document.createElement('img'); img.src = w.coverUrl;"
                            "img.style.width = '100vw'; img.style.height = '100vh'; img.style.objectFit = 'fill'; img.style.display = 'block';"
                            "document.body.replaceChildren(img); await img.decode();"
                            "return [img.naturalWidth, img.naturalHeight];");
    // These are the image's own pixels, whatever the 100vw styling makes of it. The page awaited
    // decode() first, which rejects when an image cannot be loaded.
    EXPECT_EQ(shown, (boost::json::array{320, 240})) << shown;
    const fs::path png = shots.path() / "library-edit-cover.png";
    desk.capture(png);
    // The picture is kept for a person to look at; no check here reads its pixels.
    tw_test::keep_screenshot(png, "commands-library-edit-cover.png");

    // Rename through the listed record.
    auto renamed = run(*main, "const w = (await c.getWallpapers()).data[0]; w.meta.title = 'Renamed';"
                              "return await c.updateWallpaperNew(w, w.fileUrl);");
    EXPECT_EQ(renamed, Json(boost::json::object{{"error", nullptr}, {"data", true}})) << renamed;
    // Read back from disk, since the answer alone would not prove that the new title was saved.
    EXPECT_EQ(wallpaper_core::library::load_wallpaper_meta(video).title, "Renamed");
    EXPECT_TRUE(wallpaper_core::library::load_wallpaper_meta(video).cover.has_value()) << "the cover stays named";

    // A web wallpaper from files uploaded one by one.
    auto web = run(*main, "const a = await c.uploadToTmp('web-page/index.html', btoa('<h1>page</h1>'));"
                          "const b = await c.uploadToTmp('web-page/css/site.css', btoa('h1{}'));"
                          "const made = await c.createWallpaperFolder({entry: 'web-page/index.html', title: ' Page '});"
                          "return {a: a.data, b: b.error, made};");
    // The slash is escaped too, so the whole relative path "web-page/index.html" travels as a
    // single URL segment after "tmp/".
    EXPECT_EQ(web.at("a"), Json("http://media.localhost/tmp/web%2Dpage%2Findex%2Ehtml")) << web;
    EXPECT_EQ(web.at("made"), Json(boost::json::object{{"error", nullptr}, {"data", true}})) << web;
    EXPECT_FALSE(fs::exists(data / "tmp/web-page")) << "the staged folder goes";
    auto both = run(*main, "return (await c.getWallpapers()).data.map(w => [w.meta.title, w.meta.type]);");
    EXPECT_EQ(both.as_array().size(), 2u) << both;
    // No order is assumed for the two entries, so either one may set the flag. The title was sent
    // as ' Page ' and must be listed without its outer spaces.
    bool page_listed = false;
    for (const auto& p : both.as_array()) page_listed |= p.as_array()[0] == "Page" && p.as_array()[1] == 4;
    EXPECT_TRUE(page_listed) << both;

    // Delete the video; a file outside the library is refused and stays.
    auto deleted = run(*main, "const w = (await c.getWallpapers()).data.find(w => w.meta.title === 'Renamed');"
                              "const ok = await c.deleteWallpaper(w);"
                              "const no = await c.deleteWallpaper({filePath: '/etc/hostname'});"
                              "return {ok, no, left: (await c.getWallpapers()).data.map(w => w.meta.title)};");
    EXPECT_EQ(deleted.at("ok"), Json(boost::json::object{{"error", nullptr}, {"data", true}})) << deleted;
    // The refusal arrives as an answer with `error` set. A rejected promise would have ended the
    // page's code before it listed what is left.
    EXPECT_EQ(deleted.at("no").at("error"), "壁纸不在壁纸库目录内") << deleted;
    EXPECT_EQ(deleted.at("left"), (boost::json::array{"Page"})) << deleted;
    EXPECT_FALSE(fs::exists(video));
    // The cover in .metadata must go together with its video.
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    // Stops the program while its folders and desktop still exist; the fixture's members are
    // destroyed only after the body returns.
    harness.stop();
}

}  // namespace
