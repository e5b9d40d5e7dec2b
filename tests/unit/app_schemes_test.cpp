// The skin, appres and ui schemes: what each request path is answered with.
#include <fstream>

#include <gtest/gtest.h>

#include "app/schemes/schemes.hpp"
#include "app/skins/skin_id.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tirvane_wallpaper_lib;

// Creates the parent folders first, because an output stream does not create them. Binary mode
// keeps the byte count exact for the Content-Length check, and the temporary stream closes at the
// end of the statement, so the text is on disk before a request reads it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Each test gets a fresh data folder holding one skin, the ui pages and a secret file that lies
// outside both served folders. The requests that climb upwards are aimed at that file.
class SchemesTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(data / "skins/fluent/index.html", "<p>fluent</p>");
        write_file(data / "skins/fluent/assets/app.js", "js");
        write_file(data / "ui/index.html", "<p>ui</p>");
        // The upper-case extension is deliberate test data: the file must be found under its exact
        // name, yet its type is looked up in lower case.
        write_file(data / "ui/assets/app.JS", "ui-js");
        write_file(data / "secret.txt", "secret");
        // The link's own path lies inside the skin folder, so a check of the path text alone would
        // accept it. Only resolving the link shows that it leads out.
        fs::create_symlink(data / "secret.txt", data / "skins/fluent/link.txt");
    }
    // Must stay declared before data: members are initialised in declaration order, and data reads
    // dir.path().
    tw_test::TempDir dir{"tw-schemes"};
    fs::path data = dir.path();
};

// A null body means that the body is not compared with the row; for a 404 the skin test checks the
// fixed text instead.
struct Case {
    const char* uri;
    int status;
    const char* body;  // expected body for 200
};

TEST_F(SchemesTest, SkinRequestsByPath) {
    // Escapes are decoded before the path is judged. Thus assets%2Fapp.js and assets%5Capp.js both
    // reach assets/app.js, while %2E%2E counts as a real ".." and is refused. A folder is not
    // answered with its index page, and empty segments, drive names and embedded NUL characters
    // give 404.
    const Case cases[] = {
        {"http://skin.localhost/_sdk/client.js?v=2", 200, nullptr},
        {"http://skin.localhost/_sdk/other.js", 404, nullptr},
        {"http://skin.localhost/fluent/index.html", 200, "<p>fluent</p>"},
        {"http://skin.localhost/fluent/", 404, nullptr},
        {"http://skin.localhost/fluent/a//b.css", 404, nullptr},
        {"http://skin.localhost/fluent/%2E%2E/%2E%2E/secret.txt", 404, nullptr},
        {"http://skin.localhost/fluent/assets%2Fapp.js", 200, "js"},
        {"http://skin.localhost/fluent/assets%5Capp.js", 200, "js"},
        {"http://skin.localhost/default/index.html", 404, nullptr},
        {"http://skin.localhost/fluent/C:/Windows/win.ini", 404, nullptr},
        {"http://skin.localhost/fluent/index.html%00.png", 404, nullptr},
        {"http://skin.localhost/fluent/link.txt", 404, nullptr},  // a link out of the skin folder
        {"http://skin.localhost/fluent", 404, nullptr},
        {"http://skin.localhost/fluent/assets", 404, nullptr},  // a folder
    };
    for (const auto& c : cases) {
        auto r = serve_skin(c.uri, data);
        EXPECT_EQ(r.status, c.status) << c.uri;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.uri;
        }
        // Every refusal looks alike, with the same text and no headers, so a page cannot tell a
        // forbidden path from a missing file.
        if (r.status == 404) {
            EXPECT_EQ(r.body, "not found") << c.uri;
            EXPECT_TRUE(r.headers.empty()) << c.uri;
        }
    }
    // The fixture writes no _sdk folder: this path is answered from the built-in client script,
    // not from the data folder.
    auto sdk = serve_skin("http://skin.localhost/_sdk/client.js", data);
    ASSERT_EQ(sdk.headers.size(), 3u);
    EXPECT_EQ(sdk.headers[0].value, "text/javascript");
    EXPECT_EQ(sdk.body, wallpaper_client_script());
}

TEST_F(SchemesTest, UiRequestsByPath) {
    // %2Fetc%2Fpasswd decodes to an absolute path. Joining one to a folder with std::filesystem
    // drops the folder, so it has to be refused before the join or caught after it. The fragment
    // in index.html#x is cut off before the file is looked up.
    const Case cases[] = {
        {"http://ui.localhost/", 404, nullptr},
        {"http://ui.localhost/index.html#x", 200, "<p>ui</p>"},
        {"http://ui.localhost//etc/passwd", 404, nullptr},
        {"http://ui.localhost/%2Fetc%2Fpasswd", 404, nullptr},
        {"http://ui.localhost/assets/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
        {"http://ui.localhost/..%5C..%5Csecret.txt", 404, nullptr},
        {"http://ui.localhost/assets/app.JS", 200, "ui-js"},
    };
    for (const auto& c : cases) {
        auto r = serve_ui(c.uri, data);
        EXPECT_EQ(r.status, c.status) << c.uri;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.uri;
        }
    }
    auto js = serve_ui("http://ui.localhost/assets/app.JS", data);
    ASSERT_EQ(js.headers.size(), 3u);
    EXPECT_EQ(js.headers[0].name, "Content-Type");
    EXPECT_EQ(js.headers[0].value, "text/javascript");
    EXPECT_EQ(js.headers[1].name, "Cache-Control");
    EXPECT_EQ(js.headers[1].value, "no-cache");
    EXPECT_EQ(js.headers[2].name, "Content-Length");
    // "ui-js" is five bytes long.
    EXPECT_EQ(js.headers[2].value, "5");
}

TEST(Appres, StoredPagesByExactName) {
    auto splash = serve_appres("http://appres.localhost/splash.html");
    EXPECT_EQ(splash.status, 200);
    ASSERT_EQ(splash.headers.size(), 2u) << "no Content-Length";
    EXPECT_EQ(splash.headers[0].value, "text/html; charset=utf-8");
    EXPECT_EQ(splash.headers[1].value, "no-cache");
    EXPECT_NE(splash.body.find("启动中"), std::string::npos);
    // The query and fragment are removed before the name is matched; the match itself is
    // case-sensitive, as the Splash.html request shows.
    auto logo = serve_appres("http://appres.localhost/logo.png?x#y");
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.headers[0].value, "image/png");
    // A PNG file starts with one non-text byte, and the letters follow at offset 1.
    EXPECT_EQ(logo.body.substr(1, 3), "PNG");
    EXPECT_EQ(serve_appres("http://appres.localhost/Splash.html").status, 404);
    EXPECT_EQ(serve_appres("http://appres.localhost/").status, 404);
}

TEST(SchemeRequestPath, DecodesAfterTheHost) {
    // The query is cut before decoding. The flag decides whether "#" also ends the path: for
    // a#b?q, false gives "a#b" and true gives "a".
    EXPECT_EQ(scheme_request_path("http://x.localhost/a%20b?q", false), "a b");
    EXPECT_EQ(scheme_request_path("http://x.localhost/a#b?q", false), "a#b");
    EXPECT_EQ(scheme_request_path("http://x.localhost/a#b?q", true), "a");
    // Broken escapes are kept as written instead of failing the request, and "+" does not turn
    // into a space.
    EXPECT_EQ(scheme_request_path("http://x.localhost/a%zz+%4", false), "a%zz+%4");
    // A lone 0xFF byte is not valid UTF-8, so it comes out as the replacement character U+FFFD,
    // three bytes long.
    EXPECT_EQ(scheme_request_path("http://x.localhost/%FF", false), "\xEF\xBF\xBD");
    // Without a path after the host, or without a scheme, the result is empty rather than an
    // error.
    EXPECT_EQ(scheme_request_path("http://x.localhost", false), "");
    EXPECT_EQ(scheme_request_path("no-scheme/a", false), "");
}

TEST(MimeForPath, ByLowerCaseExtension) {
    // Only the last extension counts, so a.tar.gz is looked up as gz and falls to the general
    // type. A name such as .js is all stem and has no extension.
    const std::pair<const char*, const char*> cases[] = {
        {"a.js", "text/javascript"}, {"a.MJS", "text/javascript"}, {"a.htm", "text/html"},
        {"a.css", "text/css"},       {"a.json", "application/json"}, {"a.JPEG", "image/jpeg"},
        {"a.svg", "image/svg+xml"},  {"a.ico", "image/x-icon"},     {"a.woff2", "font/woff2"},
        {".js", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {"a.tar.gz", "application/octet-stream"}, {"a.webm", "video/webm"}, {"a.mp3", "audio/mpeg"},
    };
    for (auto [name, type] : cases) EXPECT_EQ(mime_for_path(name), type) << name;
}

TEST(SkinId, Rule) {
    EXPECT_TRUE(is_valid_skin_id("fluent"));
    EXPECT_TRUE(is_valid_skin_id("my-skin_2.0"));
    EXPECT_TRUE(is_valid_skin_id("皮肤"));
    EXPECT_FALSE(is_valid_skin_id(""));
    EXPECT_FALSE(is_valid_skin_id("default"));
    EXPECT_FALSE(is_valid_skin_id(".hidden"));
    EXPECT_FALSE(is_valid_skin_id("a/b"));
    EXPECT_FALSE(is_valid_skin_id("a b"));
    // The length limit is inclusive: 64 passes and 65 does not.
    EXPECT_FALSE(is_valid_skin_id(std::string(65, 'a')));
    EXPECT_TRUE(is_valid_skin_id(std::string(64, 'a')));
}

}  // namespace
