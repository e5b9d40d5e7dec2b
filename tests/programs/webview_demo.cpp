// Opens one page of a built-in scheme in Chromium and prints the layer's log: a manual check.
#include <cstdio>
#include <iostream>

#include "core/log.hpp"
#include "platform/webview/webview.hpp"

int main(int argc, char** argv) {
    namespace wlog = wallpaper_core::log;
    wlog::set_max_level(wlog::Level::Trace);
    wlog::set_sink([](wlog::Level l, std::string_view t, std::string_view m) {
        std::cerr << wlog::level_name(l) << " [" << t << "] " << m << "\n";
    });
    // The page is the second argument, so a page of your own needs a profile directory before it.
    std::string html = argc > 2 ? argv[2] : "<title>demo</title><body style='background:#3a6'>demo page</body>";
    webview::Builder b;
    // The handler keeps its own copy of html and never looks at the request, so each path under
    // the scheme gets the same page with status 200.
    b.register_uri_scheme("skin", [html](const webview::AppHandle&, const webview::Request& r, webview::Responder out) {
        out.respond({200, {{"Content-Type", "text/html"}}, html, nullptr});
    });
    webview::ChromiumOptions o;
    o.profile_root = argc > 1 ? argv[1] : "/tmp/webview-demo";
    b.chromium(o);
    webview::Context c;
    c.product_name = "demo";
    auto app = b.build(c);
    if (!app) return 1;
    auto h = app->handle();
    b.setup([](const webview::AppHandle&) { return webview::Status{}; });
    auto w = h.build_window(webview::WindowBuilder("main", "http://skin.localhost/index.html"));
    // run() holds the main thread until the app ends, so a detached thread with its own copy of
    // the handle asks for exit with code 0 after 8 seconds.
    std::thread([h] {
        std::this_thread::sleep_for(std::chrono::seconds(8));
        h.exit(0);
    }).detach();
    return app->run();
}
