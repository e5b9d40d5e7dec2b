// The desktop host a program starts for itself ends with that program, however it ends (here:
// killed), and leaves nothing of its own on the root window.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/desktop_fixture.hpp"

#include <X11/Xlib.h>

namespace {

std::vector<std::string> owner_test_root_properties(const std::string& display) {
    std::vector<std::string> out;
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return out;
    int n = 0;
    Atom* list = XListProperties(dpy, DefaultRootWindow(dpy), &n);
    for (int i = 0; i < n; ++i) {
        char* name = XGetAtomName(dpy, list[i]);
        if (name && std::string(name).starts_with("_TW_")) out.push_back(name);
        if (name) XFree(name);
    }
    if (list) XFree(list);
    XCloseDisplay(dpy);
    return out;
}

TEST(DesktopHostOwner, EndsWithItsOwnerAndTakesItsRootPropertiesAway) {
    tw_test::Xvfb xvfb(1920, 1080);
    tw_test::ChildProcess owner({"sleep", "600"});
    tw_test::ChildProcess host({tw_test::DesktopFixture::host_program().string(), "--display", xvfb.display(), "--owner",
                                std::to_string(owner.pid())});
    ASSERT_TRUE(tw_test::wait_for([&] { return owner_test_root_properties(xvfb.display()).size() >= 2; }, 30000))
        << "the host publishes its monitors and wallpapers";
    ::kill(owner.pid(), SIGKILL);
    EXPECT_EQ(host.wait(20000), 0) << "the host ends by itself";
    EXPECT_EQ(owner_test_root_properties(xvfb.display()), std::vector<std::string>{});
}

}  // namespace
