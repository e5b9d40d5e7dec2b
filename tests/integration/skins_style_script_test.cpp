// The style skin's injection script in real Chromium: an address holding quotes, backslashes,
// line breaks or a closing script tag stays one string and becomes the stylesheet link as is.
#include <gtest/gtest.h>

#include "app/skins/main_window_target.hpp"
#include "tests/support/webview_harness.hpp"
#include "tests/support/xvfb.hpp"

namespace {

using webview::Json;

TEST(SkinStyleScript, AddressWithQuotesAndBackslashesStaysOneString) {
    tw_test::Xvfb xvfb{1024, 768};
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    webview::Context c;
    c.identifier = "test.style";
    c.assets["/index.html"] = {"<!doctype html><html><head><title>t</title></head><body>page</body></html>", ""};
    auto app = harness.start(builder, c);
    const std::string href = "http://skin.localhost/s/a\"b\\c'd\n</script>\x01.css";
    webview::WindowBuilder b("main", "index.html");
    b.init_scripts = {{"window.broken = true;", true},
                      {tirvane_wallpaper_lib::style_injection_script(href) + "window.broken = false;", true}};
    auto w = app.build_window(b);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(tw_test::eventually([&] {
        return tw_test::evaluate(*w, "document.querySelectorAll('link[rel=stylesheet]').length") == Json(1);
    }));
    EXPECT_EQ(tw_test::evaluate(*w, "window.broken"), Json(false)) << "the script ran to its end";
    EXPECT_EQ(tw_test::evaluate(*w, "document.querySelector('link[rel=stylesheet]').getAttribute('href')"),
              Json(href));
}

}  // namespace
