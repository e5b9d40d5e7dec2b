// Which sessions can have a wallpaper behind their desktop: X11 ones, not Wayland ones.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/system/workerw.hpp"

namespace {

// Sets (or, with none, removes) an environment variable for one scope.
class SessionVariable {
public:
    SessionVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~SessionVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct SessionCase {
    std::optional<std::string> display, wayland, type;
    bool placeable;
};

TEST(DesktopSession, OnlyX11SessionsTakeAWallpaperBehindTheDesktop) {
    const SessionCase cases[] = {
        {":0", std::nullopt, "x11", true},
        {":0", std::nullopt, std::nullopt, true},
        {":0", "", "tty", true},                     // an empty WAYLAND_DISPLAY names no compositor
        {std::nullopt, "wayland-0", std::nullopt, true},  // no X display: nothing to place anyway
        {":0", "wayland-0", std::nullopt, false},    // Xwayland beside a compositor
        {":0", std::nullopt, "wayland", false},
    };
    for (const auto& c : cases) {
        SessionVariable d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland), t("XDG_SESSION_TYPE", c.type);
        auto reason = wallpaper_core::system::workerw::desktop_unavailable();
        EXPECT_EQ(!reason.has_value(), c.placeable)
            << c.display.value_or("-") << " " << c.wayland.value_or("-") << " " << c.type.value_or("-");
        if (reason) {
            EXPECT_EQ(*reason, wallpaper_core::system::workerw::kWaylandDesktop);
        }
    }
}

}  // namespace
