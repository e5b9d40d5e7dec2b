#include <gtest/gtest.h>

#include "core/http/client.hpp"
#include "core/http/fetch.hpp"

namespace http = wallpaper_core::http;
using namespace std::chrono_literals;

TEST(HttpHelpers, PartPathReplacesTheExtension) {
    EXPECT_EQ(http::part_path_for("/lib/abc.mp4"), "/lib/abc.part");
    EXPECT_EQ(http::part_path_for("/lib/.metadata/abc.cover.jpg"), "/lib/.metadata/abc.cover.part");
    EXPECT_EQ(http::part_path_for("/u/TirvaneWallpaper_9.0.0_x64-setup.exe"), "/u/TirvaneWallpaper_9.0.0_x64-setup.part");
    EXPECT_EQ(http::part_path_for("/tmp/archive"), "/tmp/archive.part");
}

TEST(HttpHelpers, ThrottleFirstReportAtOnceThenOnePerInterval) {
    using C = http::ProgressThrottle::Clock;
    const C::time_point t0 = C::now();
    struct Case {
        http::ProgressThrottle::Edge edge;
        std::vector<int> at_ms;
        std::vector<bool> due;
    };
    const Case cases[] = {
        // pieces every 100 ms: reported at 0, 200, 400
        {http::ProgressThrottle::Edge::at_least, {0, 100, 200, 300, 400}, {true, false, true, false, true}},
        // strictly more than 200 ms: 0, then 300 (200 is not enough), then 600
        {http::ProgressThrottle::Edge::strictly_more, {0, 100, 200, 300, 400, 500, 600}, {true, false, false, true, false, false, true}},
    };
    for (const auto& c : cases) {
        http::ProgressThrottle throttle(200ms, c.edge, t0);
        for (size_t i = 0; i < c.at_ms.size(); ++i) {
            SCOPED_TRACE(c.at_ms[i]);
            EXPECT_EQ(throttle.due(t0 + std::chrono::milliseconds(c.at_ms[i])), c.due[i]);
        }
    }
}

TEST(HttpHelpers, RedactDropsCredentialsOnly) {
    EXPECT_EQ(http::redact_url("https://user:secret@host.example:8443/a@b?x=@#f"), "https://host.example:8443/a@b?x=@#f");
    EXPECT_EQ(http::redact_url("https://host.example/a@b"), "https://host.example/a@b");
    EXPECT_EQ(http::redact_url("not a url"), "not a url");
}

TEST(HttpHelpers, StatusErrorTextNamesStatusAndAddress) {
    http::ResponseHead head;
    head.status = 503;
    head.reason = "Service Unavailable";
    head.url = "https://u:p@host.example/x";
    EXPECT_EQ(http::status_error_text(head), "HTTP status 503 Service Unavailable for url (https://host.example/x)");
}

TEST(HttpHelpers, ClientRefusesNonsenseOptions) {
    http::ClientOptions o;
    o.read_timeout = 0ms;
    EXPECT_FALSE(http::Client::create(o));
}
