// The media scheme's answers: statuses, headers, ranges, thumbnails and refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <sys/stat.h>

#include "app/schemes/media_scheme.hpp"
#include "core/config/data_dir.hpp"
#include "core/media_url.hpp"
#include "tests/support/temp_home.hpp"

namespace tw = tirvane_wallpaper_lib;
namespace fs = std::filesystem;

namespace {

// An answer with its stream already read into the body, so tests compare plain strings. A header
// that is absent reads as "", which is how the tests below check that one was not sent.
struct Answer {
    int status = 0;
    webview::Headers headers;
    std::string body;
    std::string header(std::string_view name) const { return webview::find_header(headers, name).value_or(""); }
};

// Serves requests against a temporary library and data folder. The context's callbacks capture the
// fixture, so they see its current members: the thumbnail callback only records the path in the
// queue list and makes no thumbnail.
class MediaScheme : public ::testing::Test {
protected:
    MediaScheme() {
        fs::create_directories(data / "tmp");
        fs::create_directories(data / "configs");
        fs::create_directories(lib);
        fs::create_directories(outside);
        context.data_folder = [this] { return data; };
        context.queue_thumbnail = [this](const fs::path& p) { queued.push_back(p); };
        set_library({lib.string()});
    }
    // Rewrites the setting file with these folders, for example {"directories":["/a","/b"]}. The
    // paths are pasted in without escaping, so they must contain no quotes or backslashes.
    void set_library(const std::vector<std::string>& dirs) {
        std::string list;
        for (auto& d : dirs) list += (list.empty() ? "\"" : ",\"") + d + "\"";
        tw_test::write_file(wallpaper_core::config_file_path(data, "wallpaper"), "{\"directories\":[" + list + "]}");
    }
    webview::Response respond(const std::string& url, std::optional<std::string> range = std::nullopt,
                              std::optional<std::string> origin = "http://app.localhost") {
        webview::Request r{"GET", url, {}, "", "player-0"};
        if (range) r.headers.push_back({"Range", *range});
        if (origin) r.headers.push_back({"Origin", *origin});
        // The responder may be called during the serving call or later; waiting on the future
        // covers both. The handler has to answer exactly once: with no answer the test would block
        // here, and a second one would make the promise throw.
        std::promise<webview::Response> done;
        tw::serve_media(r, webview::Responder([&](webview::Response res) { done.set_value(std::move(res)); }), context);
        return done.get_future().get();
    }
    Answer get(const std::string& url, std::optional<std::string> range = std::nullopt,
               std::optional<std::string> origin = "http://app.localhost") {
        auto res = respond(url, std::move(range), std::move(origin));
        Answer a{res.status, res.headers, res.body};
        if (res.stream) {
            char buf[65536];
            // Reads until the stream returns 0, its sign for the end. Error answers carry their
            // text in the body directly and have no stream, so they skip this loop.
            for (std::size_t n; (n = res.stream->read(buf, sizeof buf)) > 0;) a.body.append(buf, n);
        }
        return a;
    }
    // Header names in the order they were sent, so that one comparison catches a missing, an extra
    // and a misplaced header.
    static std::vector<std::string> names(const Answer& a) {
        std::vector<std::string> out;
        for (auto& h : a.headers) out.push_back(h.name);
        return out;
    }

    tw_test::TempHome home;
    tw_test::TempDir root{"tw-media"};
    // These paths are built from the root, so they must stay declared after it.
    fs::path data = root / "data";
    fs::path lib = root / "Lib";
    // The name begins with the library's own name on purpose: a check that compared paths as bare
    // text would take "Lib2/x.mp4" for a file inside "Lib".
    fs::path outside = root / "Lib2";
    tw::MediaSchemeContext context;
    std::vector<fs::path> queued;
};

// The upper-case rows show that the extension is matched without regard to case. Anything unknown,
// or with no extension at all, falls back to the generic binary type.
TEST_F(MediaScheme, ContentTypesByExtension) {
    struct {
        const char* name;
        const char* type;
    } table[] = {{"a.JPG", "image/jpeg"}, {"a.jfif", "image/jpeg"}, {"a.png", "image/png"}, {"a.bmp", "image/bmp"},
                 {"a.gif", "image/gif"},  {"a.webp", "image/webp"}, {"a.avif", "image/avif"}, {"a.mp4", "video/mp4"},
                 {"a.m4v", "video/mp4"},  {"a.webm", "video/webm"}, {"a.mkv", "video/x-matroska"},
                 {"a.avi", "video/x-msvideo"}, {"a.mov", "video/quicktime"}, {"a.flv", "video/x-flv"},
                 {"a.blv", "video/x-flv"}, {"a.HTM", "text/html"}, {"a.css", "text/css"}, {"a.js", "text/javascript"},
                 {"a.txt", "application/octet-stream"}, {"noext", "application/octet-stream"}};
    for (auto& c : table) EXPECT_EQ(tw::media_mime_for_path(c.name), c.type) << c.name;
}

TEST_F(MediaScheme, AWholeFileWithItsHeadersInOrder) {
    tw_test::write_file(lib / "sea.mp4", "0123456789");
    auto a = get(wallpaper_core::to_media_url(lib / "sea.mp4"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "0123456789");
    EXPECT_EQ(names(a), (std::vector<std::string>{"Content-Type", "Accept-Ranges", "Cache-Control", "Content-Length",
                                                   "Access-Control-Allow-Origin", "Vary"}));
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_EQ(a.header("Content-Length"), "10");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://app.localhost");
    EXPECT_EQ(a.header("Vary"), "Origin");
    // The path is absolute, so this URL has two slashes after the host. Only the first belongs to
    // the URL; the second starts the file path.
    EXPECT_EQ(get("http://media.localhost/" + (lib / "sea.mp4").string()).status, 200) << "the plain form";
}

TEST_F(MediaScheme, RangesAreAnsweredInPiecesOfAtMostFourMebibytes) {
    const std::uint64_t n = 10'000'000;
    {
        std::ofstream out(lib / "big.mp4", std::ios::binary);
        std::string block(1'000'000, 'x');
        for (int i = 0; i < 10; ++i) out << block;
    }
    auto url = wallpaper_core::to_media_url(lib / "big.mp4");
    // An end that cannot be read counts as no end: "100-abc" and the list "100-200,300-400" both
    // run from 100 to the cut at four mebibytes, 100 + 4194304 - 1 = 4194403. An end past the file
    // is cut likewise, from 10 to 4194313. A start at or past the size, or after the end, is
    // refused with 416. A range without a readable start, or in another unit, is ignored and the
    // whole file is sent with 200.
    struct Case {
        std::string range;
        int status;
        std::string content_range;
        std::uint64_t length;
    } cases[] = {
        {"bytes=0-", 206, "bytes 0-4194303/10000000", 4'194'304},
        {"bytes=9999990-", 206, "bytes 9999990-9999999/10000000", 10},
        {"bytes=+5-9", 206, "bytes 5-9/10000000", 5},
        {"bytes=100-abc", 206, "bytes 100-4194403/10000000", 4'194'304},
        {"bytes=100-200,300-400", 206, "bytes 100-4194403/10000000", 4'194'304},
        {"bytes=10-99999999", 206, "bytes 10-4194313/10000000", 4'194'304},
        {"bytes=10000000-", 416, "", 0},
        {"bytes=500-100", 416, "", 0},
        {"bytes=-500", 200, "", n},
        {"items=0-5", 200, "", n},
        {"bytes= 0-5", 200, "", n},
        {"bytes=+-5", 200, "", n},
        {"bytes=5", 200, "", n},
    };
    for (auto& c : cases) {
        auto a = get(url, c.range);
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.header("Content-Range"), c.content_range) << c.range;
        // A refused range carries only the two origin headers, so the file's type and size are not
        // sent along with the error.
        if (c.status == 416) {
            EXPECT_EQ(a.body, "error") << c.range;
            EXPECT_EQ(names(a), (std::vector<std::string>{"Access-Control-Allow-Origin", "Vary"}));
        } else {
            // The body's real size is checked as well as the stated length, since a mismatch would
            // leave a client waiting or cut the data short.
            EXPECT_EQ(a.body.size(), c.length) << c.range;
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length)) << c.range;
        }
    }
    // A partial answer has the whole file's headers plus Content-Range, placed before the length.
    auto ranged = get(url, "bytes=0-1");
    EXPECT_EQ(names(ranged), (std::vector<std::string>{"Content-Type", "Accept-Ranges", "Cache-Control",
                                                        "Content-Range", "Content-Length", "Access-Control-Allow-Origin",
                                                        "Vary"}));
}

// An answer's body is a span of the served file itself, so it can be sent with no copy: the span
// starts at the first byte asked for and moves on as the body is read.
TEST_F(MediaScheme, AnswersAreSpansOfTheServedFile) {
    tw_test::write_file(lib / "sea.mp4", "0123456789");
    auto res = respond(wallpaper_core::to_media_url(lib / "sea.mp4"), "bytes=3-");
    ASSERT_EQ(res.status, 206);
    ASSERT_TRUE(res.stream);
    auto span = res.stream->file_span();
    ASSERT_TRUE(span);
    EXPECT_EQ(span->offset, 3u);
    // Equal inode numbers show that the descriptor is open on the library file itself and not on a
    // temporary copy.
    struct stat opened{}, named{};
    ASSERT_EQ(fstat(span->fd, &opened), 0);
    ASSERT_EQ(stat((lib / "sea.mp4").c_str(), &named), 0);
    EXPECT_EQ(opened.st_ino, named.st_ino);
    char buf[2];
    ASSERT_EQ(res.stream->read(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "34");
    // The span is asked for again because it describes what is still unread: starting at 3, two
    // bytes read put it at 5.
    EXPECT_EQ(res.stream->file_span()->offset, 5u);
}

// A remote wallpaper or a foreign frame may embed a library file but never read it; the
// program's own pages may, on answers and on errors alike.
TEST_F(MediaScheme, OnlyTheProgramsOwnOriginsMayReadAnswers) {
    tw_test::write_file(lib / "private.png", "secret");
    const auto url = wallpaper_core::to_media_url(lib / "private.png");
    const auto missing = wallpaper_core::to_media_url(lib / "gone.png");
    // The origin must equal one of the program's own exactly. A port, a longer host, an extra
    // sub-domain or other letter case makes it a different one, and "null", which browsers send
    // for sandboxed pages, is no match either.
    struct Case {
        std::optional<std::string> origin;
        bool readable;
    } cases[] = {
        {"http://app.localhost", true},
        {"http://skin.localhost", true},
        {"http://ui.localhost", true},
        {"http://appres.localhost", true},
        // Pages of the media host are wallpapers' or sandboxed: never the program's.
        {"http://media.localhost", false},
        {"http://w0123456789abcdef0123456789abcdef.media.localhost", false},
        {std::nullopt, false},
        {"null", false},
        {"https://wallpapers.example", false},
        {"http://skin.localhost:8080", false},
        {"http://skin.localhost.example", false},
        {"http://evil.skin.localhost", false},
        {"HTTP://SKIN.LOCALHOST", false},
        {"*", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin.value_or("no Origin"));
        // The status is the same for every origin. What changes is whether the allowing header is
        // present, and without it a browser keeps the answer from the page's scripts.
        for (const auto& [target, status] : {std::pair{url, 200}, std::pair{missing, 404}}) {
            auto a = get(target, std::nullopt, c.origin);
            EXPECT_EQ(a.status, status);
            EXPECT_EQ(a.header("Access-Control-Allow-Origin"), c.readable ? *c.origin : "");
        }
        // The file holds six bytes, so a range from 99 is refused, which covers the 416 answer
        // next to the 200 and 404 above.
        EXPECT_EQ(get(url, "bytes=99-", c.origin).header("Access-Control-Allow-Origin"), c.readable ? *c.origin : "");
    }
}

// A local web wallpaper's own origin reaches its own folder only: never another wallpaper's
// folder, the library folder's own files, other library folders or tmp.
TEST_F(MediaScheme, AWallpapersOwnOriginReachesOnlyItsFolder) {
    tw_test::write_file(lib / "site" / "index.html", "<p>a</p>");
    tw_test::write_file(lib / "site" / "assets" / "a.js", "js");
    tw_test::write_file(lib / "other" / "secret.mp4", "b");
    tw_test::write_file(lib / "loose.mp4", "c");
    tw_test::write_file(outside / "o.mp4", "d");
    tw_test::write_file(data / "tmp" / "upload.png", "e");
    // The link lies inside the wallpaper's folder but leads out of it, so a check on the path as
    // written would accept it. The request below must be judged by where the link ends.
    fs::create_directory_symlink(lib / "other", lib / "site" / "link-out");
    const std::string page = tw::wallpaper_page_url(lib / "site" / "index.html");
    // The 16 is the length of ".media.localhost", so the cut keeps the scheme and the whole host
    // and drops the path.
    const std::string host = page.substr(0, page.find(".media.localhost") + 16);
    ASSERT_TRUE(page.starts_with("http://w")) << page;
    EXPECT_EQ(host, "http://" + tw::wallpaper_origin_label(fs::canonical(lib / "site")) + ".media.localhost");
    // Moves a file's normal URL to the wallpaper's own host by replacing the shared prefix. The
    // path part stays as it was, so only the host decides whether the request is allowed.
    const auto on_own = [&](const fs::path& p) {
        return host + wallpaper_core::to_media_url(p).substr(std::string("http://media.localhost").size());
    };
    // The row with the made-up label asks for a file that does exist: a well-formed label is not
    // enough, it has to belong to the folder the file is in.
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {page, 200},
        {on_own(lib / "site" / "assets" / "a.js"), 200},
        {on_own(lib / "other" / "secret.mp4"), 404},
        {on_own(lib / "site" / "link-out" / "secret.mp4"), 404},
        {on_own(lib / "loose.mp4"), 404},
        {on_own(outside / "o.mp4"), 404},
        {host + "/tmp/upload.png", 404},
        {"http://wffffffffffffffffffffffffffffffff.media.localhost" +
             wallpaper_core::to_media_url(lib / "site" / "index.html").substr(22), 404},
        // The shared host still serves the interface's own media.
        {wallpaper_core::to_media_url(lib / "other" / "secret.mp4"), 200},
        {"http://media.localhost/tmp/upload.png", 200},
    };
    for (const auto& c : cases) {
        // No Origin is sent, as with plain embedding, so none of these answers may carry the
        // allowing header, whatever their status.
        auto a = get(c.url, std::nullopt, std::nullopt);
        EXPECT_EQ(a.status, c.status) << c.url;
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << c.url;
    }
    // A page lying in the library folder itself reaches that folder's own files, not its sub-folders.
    tw_test::write_file(lib / "top.html", "<p>top</p>");
    const std::string top = tw::wallpaper_page_url(lib / "top.html");
    const std::string top_host = top.substr(0, top.find(".media.localhost") + 16);
    // The same move to another host as above, now for the page that lies directly in the library
    // folder.
    const auto on_top = [&](const fs::path& p) {
        return top_host + wallpaper_core::to_media_url(p).substr(std::string("http://media.localhost").size());
    };
    EXPECT_EQ(get(top, std::nullopt, std::nullopt).status, 200);
    EXPECT_EQ(get(on_top(lib / "loose.mp4"), std::nullopt, std::nullopt).status, 200);
    EXPECT_EQ(get(on_top(lib / "other" / "secret.mp4"), std::nullopt, std::nullopt).status, 404);
    EXPECT_EQ(get(on_top(outside / "o.mp4"), std::nullopt, std::nullopt).status, 404);
    // A page opened on the shared host runs sandboxed, in an origin that reads nothing.
    EXPECT_EQ(get(wallpaper_core::to_media_url(lib / "site" / "index.html")).header("Content-Security-Policy"),
              "sandbox allow-scripts");
    // On its own host the page gets no sandbox header, so it keeps the origin its folder was
    // given.
    EXPECT_EQ(get(page).header("Content-Security-Policy"), "");
}

TEST_F(MediaScheme, AnEmptyFileIsWholeButNeverRanged) {
    tw_test::write_file(lib / "empty.mp4", "");
    auto url = wallpaper_core::to_media_url(lib / "empty.mp4");
    auto a = get(url);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "0");
    // An empty file has no first byte, so even a range starting at 0 begins at its end and cannot
    // be met.
    EXPECT_EQ(get(url, "bytes=0-").status, 416);
}

TEST_F(MediaScheme, OnlyLibraryFilesAreServed) {
    tw_test::write_file(outside / "x.mp4", "secret");
    tw_test::write_file(lib / "in.mp4", "ok");
    // A link inside the library to a folder outside it; the file behind it must be refused even
    // though its written path starts with the library's.
    fs::create_symlink(outside, lib / "link");
    // The refusals cover the neighbouring folder, a link out, the library folder itself, which is
    // no file, and ".." both plain and percent-encoded. All get the same status and body, so a
    // file outside the library cannot be told from one that does not exist.
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {wallpaper_core::to_media_url(lib / "in.mp4"), 200},
        {wallpaper_core::to_media_url(outside / "x.mp4"), 404},
        {wallpaper_core::to_media_url(lib / "link" / "x.mp4"), 404},
        {wallpaper_core::to_media_url(lib / "missing.mp4"), 404},
        {wallpaper_core::to_media_url(lib), 404},
        {"http://media.localhost/" + (lib / ".." / "Lib2" / "x.mp4").string(), 404},
        {"http://media.localhost/" + lib.string() + "/%2E%2E/Lib2/x.mp4", 404},
        {"http://media.localhost/wallpapers/a.mp4", 404},
        {"http://media.localhost/", 404},
        {"not a url", 404},
    };
    for (auto& c : cases) {
        auto a = get(c.url);
        EXPECT_EQ(a.status, c.status) << c.url;
        if (c.status == 404) {
            EXPECT_EQ(a.body, "error") << c.url;
        }
    }
    // Adding the second folder makes the very URL refused above succeed, so the earlier 404 came
    // from the folder check and not from the file.
    set_library({lib.string(), outside.string()});
    EXPECT_EQ(get(wallpaper_core::to_media_url(outside / "x.mp4")).status, 200) << "read afresh for every request";
}

TEST_F(MediaScheme, WithoutAUsableSettingOnlyTheDefaultLibraryServes) {
    // With no setting file the list falls back to one default folder. The fixture's library is
    // then no longer served, although its files are still there.
    fs::remove(wallpaper_core::config_file_path(data, "wallpaper"));
    auto folders = tw::media_library_folders(data);
    ASSERT_EQ(folders.size(), 1u);
    tw_test::write_file(folders[0] / "d.png", "png");
    EXPECT_EQ(get(wallpaper_core::to_media_url(folders[0] / "d.png")).status, 200);
    tw_test::write_file(lib / "in.mp4", "ok");
    EXPECT_EQ(get(wallpaper_core::to_media_url(lib / "in.mp4")).status, 404);
    // The setting is valid JSON, but neither entry is a string. That counts as no setting and
    // gives the default again, not an empty list that would serve nothing.
    tw_test::write_file(wallpaper_core::config_file_path(data, "wallpaper"), R"({"directories":[1,null]})");
    EXPECT_EQ(tw::media_library_folders(data), folders);
}

TEST_F(MediaScheme, TemporaryFilesStayInsideTmp) {
    tw_test::write_file(data / "tmp" / "upload.webp", "webp");
    tw_test::write_file(data / "configs" / "general.json", "{}");
    // A link inside tmp to the configs folder, where a real file waits, so the 404 for it comes
    // from the check and not from a missing target.
    fs::create_symlink(data / "configs", data / "tmp" / "out");
    // The path is decoded before it is checked, so "%2E%2E" is treated like "..". An absolute
    // remainder matters because joining "/etc/passwd" to a folder path yields "/etc/passwd" alone.
    // The "%00" row must fail too: a C call would stop at the zero byte and open the existing
    // "upload.webp". The "tmp" prefix is matched with its exact case.
    struct Case {
        std::string url;
        int status;
    } cases[] = {
        {"http://media.localhost/tmp/upload.webp", 200},
        {"http://media.localhost/tmp/upload%2Ewebp?x=1", 200},
        {"http://media.localhost/tmp/%2E%2E/configs/general.json", 404},
        {"http://media.localhost/tmp/../configs/general.json", 404},
        {"http://media.localhost/tmp/a..b.webp", 404},
        {"http://media.localhost/tmp/C:/x", 404},
        {"http://media.localhost/tmp//etc/passwd", 404},
        {"http://media.localhost/tmp/%2Fetc%2Fpasswd", 404},
        {"http://media.localhost/tmp/out/general.json", 404},
        {"http://media.localhost/tmp/upload.webp%00.png", 404},
        {"http://media.localhost/tmp/", 404},
        {"http://media.localhost/TMP/upload.webp", 404},
    };
    for (auto& c : cases) EXPECT_EQ(get(c.url).status, c.status) << c.url;
    EXPECT_EQ(get("http://media.localhost/tmp/upload.webp").header("Content-Type"), "image/webp");
}

TEST_F(MediaScheme, ThumbnailsForCoversOnly) {
    tw_test::write_file(lib / "cover.png", "big cover");
    tw_test::write_file(lib / "clip.mp4", "video");
    auto cover = wallpaper_core::to_media_url(lib / "cover.png");
    // No thumbnail exists yet, so the original is sent at once and its path is queued for one to
    // be made; the request does not wait for it.
    auto a = get(cover + "?thumb=1");
    EXPECT_EQ(a.body, "big cover");
    EXPECT_EQ(a.header("Content-Type"), "image/png");
    ASSERT_EQ(queued.size(), 1u);
    // The queued path is the resolved one, so the thumbnail is made for the real file even when
    // the request went through a link.
    EXPECT_EQ(queued[0], fs::canonical(lib / "cover.png"));
    // The thumbnail lies next to its picture, with ".thumb.jpg" in place of the extension. From
    // here on it is served with its own type, not the original's.
    tw_test::write_file(lib / "cover.thumb.jpg", "small");
    auto b = get(cover + "?a=2&thumb=1");
    EXPECT_EQ(b.body, "small");
    EXPECT_EQ(b.header("Content-Type"), "image/jpeg");
    // The parameter must be exactly "thumb=1" between the separators; "thumb=10" only starts with
    // it and gets the full picture.
    EXPECT_EQ(get(cover + "?thumb=10").body, "big cover");
    EXPECT_EQ(get(cover + "?thumb%3D1").body, "big cover") << "the query is compared as sent";
    EXPECT_EQ(get(wallpaper_core::to_media_url(lib / "clip.mp4") + "?thumb=1").body, "video");
    // The count is still one: an existing thumbnail is not queued again, and a video is never
    // queued.
    EXPECT_EQ(queued.size(), 1u);
}

TEST_F(MediaScheme, TheRequestPathIsCutAndDecoded) {
    // One slash after the host is dropped, the query is cut off and the escapes are decoded.
    // Library paths therefore keep their leading slash while temporary ones start with "tmp/",
    // which tells the two apart.
    EXPECT_EQ(tw::media_request_path("http://media.localhost//v/a%2Emp4?thumb=1"), "/v/a.mp4");
    // "%zz" is no valid escape and stays as it is, so a file name with a stray percent sign is not
    // damaged.
    EXPECT_EQ(tw::media_request_path("http://media.localhost/tmp/a%zz"), "tmp/a%zz");
    EXPECT_EQ(tw::media_request_path("http://media.localhost"), "");
    // Without a scheme there is no host to cut off, so the text gives an empty path instead of a
    // guessed one.
    EXPECT_EQ(tw::media_request_path("media.localhost/x"), "");
}

}  // namespace
