// Scheme answers in real Chromium through both body paths (the DevTools pipe and the loopback
// relay): the page sees the same statuses, texts, headers (but for the relay's word that its
// answers are not to be stored), CORS outcome and address either way, and large bodies arrive whole.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/schemes/media_scheme.hpp"
#include "core/config/data_dir.hpp"
#include "core/media_url.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/webview_http_server.hpp"

namespace {

using webview::Json;
namespace json = boost::json;

// Byte i of a generated body; the page checks the same formula.
unsigned char pattern(std::uint64_t i) { return static_cast<unsigned char>((i * 7 + i / 65521) & 0xff); }
// The same sum in page script, for a variable i in scope. The second term matters: i * 7 alone
// repeats every 256 bytes, so a block moved by 64 KiB would pass unseen. With it, byte 0 is 0 and
// byte 65536 is 1.
constexpr const char* js_pattern = "((i * 7 + Math.floor(i / 65521)) & 255)";

// Makes a stretch of the pattern on demand, so a body of many megabytes needs no buffer here. It
// can be read through once: the position only moves forward.
class PatternBody : public webview::BodySource {
public:
    // Takes a start and a count, not an end: PatternBody(30 MiB, 10 MiB) yields the bytes from 30
    // MiB up to, but not including, 40 MiB.
    PatternBody(std::uint64_t first, std::uint64_t n) : at_(first), end_(first + n), size_(n) {}
    // The full length of the body, which stays the same however much has been read.
    std::uint64_t size() const override { return size_; }
    std::size_t read(char* buf, std::size_t n) override {
        // Caps the request at what is left, so the last read may be short and any read after it
        // returns 0.
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - at_));
        // Uses the absolute position, so the bytes do not depend on how the reader splits its
        // reads.
        for (std::size_t k = 0; k < n; ++k) buf[k] = static_cast<char>(pattern(at_ + k));
        at_ += n;
        return n;
    }

private:
    // at_ is the next byte to produce and end_ is one past the last, both counted from the start
    // of the pattern; at_ never passes end_.
    std::uint64_t at_, end_, size_;
};

// 104,857,600 bytes, the body of the relay-only test.
constexpr std::uint64_t big = 100u << 20;
// 41,943,040 bytes, the full length behind /ranged and /whole.
constexpr std::uint64_t ranged = 40u << 20;

// The test parameter: which way the bodies take to the browser.
enum class Path { Pipe, Relay };

// Each TEST_P runs once per path with the same handler and the same expectations. Only the relay
// threshold set in SetUp differs, so a difference in results comes from the path.
class WebviewSchemeBody : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        builder.register_uri_scheme("media", [](const webview::AppHandle&, const webview::Request& r,
                                                webview::Responder out) {
            auto path = r.url.substr(std::string("http://media.localhost").size());
            auto range = webview::find_header(r.headers, "Range");
            // substr(6) drops "bytes=" and stoull stops at the dash, so "bytes=31457280-" gives
            // 31457280. Without the header the answer starts at 0.
            std::uint64_t first = range ? std::stoull(range->substr(6)) : 0;
            if (path == "/index.html")
                return out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>media</title>", nullptr});
            if (path == "/ok.txt")
                return out.respond({200, {{"Content-Type", "text/plain"}, {"X-First", "1"}, {"X-Second", "2"}}, "hello", nullptr});
            if (path == "/missing") return out.respond({404, {{"Content-Type", "text/plain"}}, "no such file", nullptr});
            // An exception leaving the handler must still reach the page as an answer; the test
            // expects a 500 with the text "internal error".
            if (path == "/throws") throw std::runtime_error("handler broke");
            if (path == "/dropped") return;  // the responder goes without an answer
            // This answer and /closed differ in the allow header, which is what the CORS test
            // turns on.
            if (path == "/open")
                return out.respond({200, {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}}, "open", nullptr});
            if (path == "/closed") return out.respond({200, {{"Content-Type", "text/plain"}}, "closed", nullptr});
            if (path == "/no-cache")
                return out.respond({200, {{"Content-Type", "text/plain"}, {"Cache-Control", "no-cache"}}, "again", nullptr});
            // The last position in Content-Range is inclusive, hence ranged - 1. For a start of
            // 31457280 the header reads "bytes 31457280-41943039/41943040" and the body holds
            // 10,485,760 bytes.
            if (path == "/ranged")  // a handler that answers ranges itself
                return out.respond({206,
                                    {{"Content-Type", "video/mp4"},
                                     {"Content-Range", fmt::format("bytes {}-{}/{}", first, ranged - 1, ranged)}},
                                    "",
                                    std::make_shared<PatternBody>(first, ranged - first)});
            // Ignores the Range header on purpose. The range test still expects a 206 with the
            // right part, so the cutting has to happen outside the handler.
            if (path == "/whole")  // one that always answers the whole body
                return out.respond({200, {{"Content-Type", "video/mp4"}}, "", std::make_shared<PatternBody>(0, ranged)});
            out.respond({404, {}, "unknown", nullptr});
        });
        // A threshold of 0 sends even the shortest body through the relay; the largest possible
        // value keeps every body on the pipe.
        harness.relay_min_body = GetParam() == Path::Relay ? 0 : std::numeric_limits<std::uint64_t>::max();
        webview::Context c;
        c.identifier = "test.scheme-body";
        c.capabilities = {{"local", {"*"}, {"media"}, {}, {}, webview::core_default_permissions()}};
        app = harness.start(builder, c, webview::EngineKind::Chromium, true);
    }

    webview::Window open(const std::string& label, const std::string& url) {
        auto w = app.build_window(webview::WindowBuilder(label, url));
        EXPECT_TRUE(w);
        // The address is checked along with readyState, because a new window's first empty
        // document can also report "complete".
        EXPECT_TRUE(tw_test::eventually([&] {
            return tw_test::evaluate(*w, "document.readyState") == Json("complete") && w->url().value_or("") == url;
        }));
        return *w;
    }

    // What the page learns of one fetch: status, status text, address, two headers, text or error.
    json::object fetch(const webview::Window& w, const std::string& url, const std::string& init = "{}") {
        // Both outcomes become an object: the answer's fields, or a single error key when the
        // fetch fails. Absent headers read as null. The init argument is pasted in as script, so
        // it must be a valid expression.
        auto v = tw_test::evaluate(w, "fetch('" + url + "', " + init + R"().then(async r => ({status: r.status,
            statusText: r.statusText, url: r.url, type: r.headers.get('content-type'),
            second: r.headers.get('x-second'), range: r.headers.get('content-range'), text: await r.text()}),
            e => ({error: String(e)})))", std::chrono::seconds(60));
        EXPECT_TRUE(v.is_object()) << json::serialize(v);
        // A failed evaluation gives an empty object, so the callers' lookups find null and report
        // a mismatch instead of throwing.
        return v.is_object() ? v.as_object() : json::object{};
    }

    webview::Builder builder;
    tw_test::WebviewHarness harness;
    webview::AppHandle app;
};

// A thrown exception and a dropped responder must look the same to the page, so a handler that
// never answers does not leave the fetch hanging.
TEST_P(WebviewSchemeBody, AnswersLookTheSameToThePageOnBothPaths) {
    auto w = open("main", "http://media.localhost/index.html");
    struct Case {
        const char* path;
        int status;
        const char* status_text;
        const char* text;
    } cases[] = {
        {"/ok.txt", 200, "OK", "hello"},
        {"/missing", 404, "Not Found", "no such file"},
        {"/throws", 500, "Internal Server Error", "internal error"},
        {"/dropped", 500, "Internal Server Error", "internal error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string url = std::string("http://media.localhost") + c.path;
        auto r = fetch(w, url);
        EXPECT_EQ(r["status"], Json(c.status)) << json::serialize(r);
        EXPECT_EQ(r["statusText"], Json(c.status_text));
        EXPECT_EQ(r["text"], Json(c.text));
        // Even when the body came from the relay, the address must be the one the page asked for.
        EXPECT_EQ(r["url"], Json(url)) << "the page sees its own address";
    }
    auto ok = fetch(w, "http://media.localhost/ok.txt");
    EXPECT_EQ(ok["type"], Json("text/plain"));
    // X-Second follows another header of the handler's, so this also shows that more than the
    // content type gets through.
    EXPECT_EQ(ok["second"], Json("2"));
}

// The relay's addresses serve one request each, so its answers also tell the browser not to store
// them; the handler's own directives stay as they were.
TEST_P(WebviewSchemeBody, RelayedAnswersAreNeverStoredByTheBrowser) {
    auto w = open("main", "http://media.localhost/index.html");
    const bool relayed = GetParam() == Path::Relay;
    // Gives the cache-control value the page should read on each path, with null for no header.
    // The relay adds "no-store" after an existing directive instead of replacing it.
    struct Case {
        const char* path;
        Json piped, through_relay;
    } cases[] = {
        {"/no-cache", Json("no-cache"), Json("no-cache, no-store")},
        {"/ok.txt", Json(nullptr), Json("no-store")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto v = tw_test::evaluate(w, std::string("fetch('http://media.localhost") + c.path +
                                          "').then(async r => ({cache: r.headers.get('cache-control'), text: await r.text()}))");
        ASSERT_TRUE(v.is_object()) << json::serialize(v);
        EXPECT_EQ(v.at("cache"), relayed ? c.through_relay : c.piped);
    }
}

// The page lives on the loopback server, so its fetches to the media host are cross-origin and the
// browser applies its CORS rules.
TEST_P(WebviewSchemeBody, CorsIsDecidedByTheHandlersHeadersAlone) {
    tw_test::LoopbackHttpServer remote;
    remote.page("/page.html", "<!doctype html><title>remote</title>");
    auto w = open("web-0", remote.origin() + "/page.html");
    auto open_answer = fetch(w, "http://media.localhost/open");
    EXPECT_EQ(open_answer["text"], Json("open")) << json::serialize(open_answer);
    auto closed = fetch(w, "http://media.localhost/closed");
    // Without the allow header the fetch itself rejects, so the page gets an error and no text.
    EXPECT_TRUE(closed.contains("error")) << json::serialize(closed);
}

TEST_P(WebviewSchemeBody, RangeRequestsGetTheirPartialAnswers) {
    auto w = open("main", "http://media.localhost/index.html");
    // 31,457,280: the request starts 30 MiB into a 40 MiB body and asks for the last 10 MiB.
    const std::uint64_t first = 30u << 20;
    // One handler cuts the range itself and the other sends everything; the page must get the same
    // partial answer from both.
    for (const char* path : {"/ranged", "/whole"}) {
        SCOPED_TRACE(path);
        // Doubled braces stand for single ones in the format string. The script adds the start to
        // k, because the pattern goes by position in the whole body, and counts wrong bytes in bad
        // instead of stopping at the first.
        auto v = tw_test::evaluate(w, fmt::format(R"((async () => {{
            const r = await fetch('http://media.localhost{}', {{headers: {{Range: 'bytes={}-'}}}});
            const b = new Uint8Array(await r.arrayBuffer());
            let bad = 0; for (let k = 0; k < b.length; k++) {{ const i = k + {}; if (b[k] !== {}) bad++; }}
            return {{status: r.status, range: r.headers.get('content-range'), length: b.length, bad}}; }})())",
            path, first, first, js_pattern), std::chrono::seconds(60));
        ASSERT_TRUE(v.is_object()) << json::serialize(v);
        EXPECT_EQ(v.at("status"), Json(206));
        EXPECT_EQ(v.at("range"), Json(fmt::format("bytes {}-{}/{}", first, ranged - 1, ranged)));
        // 41,943,040 - 31,457,280 = 10,485,760 bytes. A whole body sent by mistake would be four
        // times as long.
        EXPECT_EQ(v.at("length"), Json(ranged - first));
        EXPECT_EQ(v.at("bad"), Json(0));
    }
}

// Names the two runs Pipe and Relay in the test output, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(Paths, WebviewSchemeBody, ::testing::Values(Path::Pipe, Path::Relay),
                         [](const auto& info) { return info.param == Path::Pipe ? "Pipe" : "Relay"; });

// Only the relay can carry a body above the pipe's message limit.
TEST(WebviewSchemeRelay, HundredMegabyteBodyArrivesWholeAndInOrder) {
    webview::Builder builder;
    builder.register_uri_scheme("media", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
        if (r.url.ends_with("/index.html"))
            return out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>big</title>", nullptr});
        // Any address but the index gets the big body, generated while it is being read.
        out.respond({200, {{"Content-Type", "application/octet-stream"}, {"X-Second", "2"}}, "",
                     std::make_shared<PatternBody>(0, big)});
    });
    webview::Context c;
    c.identifier = "test.scheme-relay";
    c.capabilities = {{"local", {"*"}, {"media"}, {}, {}, webview::core_default_permissions()}};
    tw_test::WebviewHarness harness;  // the default threshold
    auto app = harness.start(builder, c, webview::EngineKind::Chromium, true);
    auto w = *app.build_window(webview::WindowBuilder("main", "http://media.localhost/index.html"));
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.readyState") == Json("complete"); }));
    // Checks every byte in the page, since the length alone would not show pieces that arrived in
    // the wrong order.
    auto v = tw_test::evaluate(w, fmt::format(R"((async () => {{
        const r = await fetch('http://media.localhost/big');
        const b = new Uint8Array(await r.arrayBuffer());
        let bad = 0; for (let i = 0; i < b.length; i++) if (b[i] !== {}) bad++;
        return {{status: r.status, url: r.url, second: r.headers.get('x-second'), length: b.length, bad}}; }})())",
        js_pattern), std::chrono::seconds(90));
    ASSERT_TRUE(v.is_object()) << json::serialize(v);
    EXPECT_EQ(v.at("status"), Json(200));
    EXPECT_EQ(v.at("url"), Json("http://media.localhost/big"));
    EXPECT_EQ(v.at("second"), Json("2"));
    // All 104,857,600 bytes must arrive; a cut body would have a bad count of 0 and fail only
    // here.
    EXPECT_EQ(v.at("length"), Json(big));
    EXPECT_EQ(v.at("bad"), Json(0));
}

// A library file through the program's own media handler, read as a video element reads it: the
// relay sends each 4 MiB piece straight from the file, every byte in its place.
TEST(WebviewSchemeRelay, AMediaFileArrivesExactInItsPieces) {
    // Declared before the builder and the harness, so the folder outlives the handler that reads
    // from it.
    tw_test::TempDir data("tw-relay-media");
    // 10,498,105 bytes: deliberately no multiple of the piece size, so the last piece is a short
    // one.
    constexpr std::uint64_t size = (10u << 20) + 12345;
    {
        // The block frees this copy of the file before the browser starts.
        std::string bytes(size, '\0');
        for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(pattern(i));
        // A web wallpaper's folder of the library, read by its own page on its own origin.
        tw_test::write_file(data / "lib" / "site" / "movie.mp4", bytes);
        tw_test::write_file(data / "lib" / "site" / "index.html", "<!doctype html><title>player</title>");
        // Writes the settings that name the lib folder as a library directory, read from the data
        // folder given to the media handler.
        tw_test::write_file(wallpaper_core::config_file_path(data.path(), "wallpaper"),
                            R"({"directories":[")" + (data / "lib").string() + R"("]})");
    }
    const std::string page = tirvane_wallpaper_lib::wallpaper_page_url(data / "lib" / "site" / "index.html");
    // Only the path is kept, because the page fetches from its own location.origin and not from
    // the shared host.
    const std::string movie = wallpaper_core::to_media_url(std::filesystem::canonical(data / "lib" / "site" / "movie.mp4"))
                                  .substr(std::string("http://media.localhost").size());
    webview::Builder builder;
    // The lambda holds a reference to data, so data must live as long as the handler.
    builder.register_uri_scheme("media", tirvane_wallpaper_lib::media_scheme_handler({[&data] { return data.path(); }, {}}));
    webview::Context c;
    c.identifier = "test.scheme-relay-media";
    c.capabilities = {{"local", {"*"}, {"media"}, {}, {}, webview::core_default_permissions()}};
    tw_test::WebviewHarness harness;  // the default threshold: each piece goes through the relay
    auto app = harness.start(builder, c, webview::EngineKind::Chromium, true);
    auto w = *app.build_window(webview::WindowBuilder("main", page));
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.readyState") == Json("complete"); }));
    // The second start lies inside a piece as counted from 0, so the pieces of that run begin at
    // uneven places in the file.
    for (std::uint64_t from : {std::uint64_t{0}, std::uint64_t{5'000'001}}) {
        SCOPED_TRACE(from);
        // Each request is open-ended, and the length of the answer moves the position on. The loop
        // ends when the position reaches the total after the slash in Content-Range; the test for
        // an empty piece keeps it from running forever.
        auto v = tw_test::evaluate(w, fmt::format(R"((async () => {{
            let at = {}, bad = 0, pieces = 0, cache = '';
            while (true) {{
              const r = await fetch(location.origin + '{}', {{headers: {{Range: 'bytes=' + at + '-'}}}});
              if (r.status !== 206) return {{status: r.status}};
              const b = new Uint8Array(await r.arrayBuffer());
              for (let k = 0; k < b.length; k++) {{ const i = at + k; if (b[k] !== {}) bad++; }}
              at += b.length; pieces++; cache = r.headers.get('cache-control');
              if (b.length === 0 || at >= +r.headers.get('Content-Range').split('/')[1]) break;
            }}
            return {{status: 206, at, bad, pieces, cache}}; }})())", from, movie, js_pattern), std::chrono::seconds(90));
        ASSERT_TRUE(v.is_object()) << json::serialize(v);
        EXPECT_EQ(v.at("status"), Json(206));
        EXPECT_EQ(v.at("at"), Json(size));
        EXPECT_EQ(v.at("bad"), Json(0));
        // Division rounded up. With 4 MiB pieces, 10,498,105 bytes from 0 take 3 requests, and the
        // 5,498,104 bytes left from 5,000,001 take 2.
        EXPECT_EQ(v.at("pieces"), Json((size - from + tirvane_wallpaper_lib::kMediaRangeChunk - 1) /
                                       tirvane_wallpaper_lib::kMediaRangeChunk));
        // Taken from the last piece. The "no-store" is the relay's addition, so the short final
        // piece went through the relay as well.
        EXPECT_EQ(v.at("cache"), Json("no-cache, no-store"));
    }
}

// The browser reads one list of address-space overrides: the relay's must survive the caller's.
TEST(WebviewSchemeRelay, AnswersStillArriveWhenTheBrowserArgumentsDeclareAddressSpacesOfTheirOwn) {
    webview::Builder builder;
    builder.register_uri_scheme("media", [](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
        if (r.url.ends_with("/index.html"))
            return out.respond({200, {{"Content-Type", "text/html"}}, "<!doctype html><title>spaces</title>", nullptr});
        out.respond({200, {{"Content-Type", "text/plain"}}, "through the relay", nullptr});
    });
    webview::Context c;
    c.identifier = "test.scheme-relay-spaces";
    c.capabilities = {{"local", {"*"}, {"media"}, {}, {}, webview::core_default_permissions()}};
    // Started only for its port number, which must differ from the relay's for both entries to
    // matter.
    tw_test::LoopbackHttpServer other;  // a port of the caller's, declared public as a test would
    tw_test::WebviewHarness harness;
    // Even this short text must go through the relay, or the test would pass over the pipe without
    // touching the override list.
    harness.relay_min_body = 0;
    // Must be set before start, which launches the browser. Had this list replaced the relay's own
    // entry, the fetch below would be expected to fail.
    harness.extra_args = fmt::format("--ip-address-space-overrides=127.0.0.1:{}=public", other.port());
    auto app = harness.start(builder, c, webview::EngineKind::Chromium, true);
    auto w = *app.build_window(webview::WindowBuilder("main", "http://media.localhost/index.html"));
    ASSERT_TRUE(tw_test::eventually([&] { return tw_test::evaluate(w, "document.readyState") == Json("complete"); }));
    // A rejected fetch becomes a "failed: ..." text, so the comparison prints the browser's
    // reason.
    auto v = tw_test::evaluate(w, "fetch('http://media.localhost/text').then(r => r.text(), e => 'failed: ' + e)",
                               std::chrono::seconds(60));
    EXPECT_EQ(v, Json("through the relay"));
}

}  // namespace
