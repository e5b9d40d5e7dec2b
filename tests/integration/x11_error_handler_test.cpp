// Xlib has one error handler per process. An in-process video player opens X connections of
// its own, installs its handler and, when its output closes, puts back Xlib's default, which
// ends the process at the next X error. The window layer must survive that.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/win/window.hpp"
#include "tests/support/desktop_fixture.hpp"

#include <X11/Xlib.h>

namespace {

std::atomic<int> g_other_errors{0};

int other_client_handler(Display*, XErrorEvent*) {
    ++g_other_errors;
    return 0;
}

// A window id the server never gave out.
const win::HWND kNoSuchWindow = win::hwnd_from(0x1FFFFFFF);

TEST(X11ErrorHandler, OurConnectionSurvivesAnotherClientResettingTheHandler) {
    tw_test::DesktopFixture desk;
    win::HWND progman = win::FindWindowW("Progman", nullptr);
    ASSERT_NE(progman, nullptr);

    Display* other = XOpenDisplay(desk.display().c_str());
    ASSERT_NE(other, nullptr);
    XSetErrorHandler(other_client_handler);

    // Our layer takes the handler back for its own calls and reports the error as a failure.
    EXPECT_EQ(win::SetParent(progman, kNoSuchWindow), nullptr);
    EXPECT_EQ(g_other_errors.load(), 0);
    EXPECT_TRUE(win::IsWindow(progman));

    // The other client's errors still reach its own handler.
    XWindowAttributes attributes;
    XGetWindowAttributes(other, static_cast<Window>(win::hwnd_value(kNoSuchWindow)), &attributes);
    EXPECT_EQ(g_other_errors.load(), 1);

    // The other client closes and resets the handler to Xlib's default: an error of ours
    // must still be an error answer, not the end of the process.
    XSetErrorHandler(nullptr);
    XCloseDisplay(other);
    EXPECT_EQ(win::SetParent(progman, kNoSuchWindow), nullptr);
    EXPECT_TRUE(win::IsWindow(progman));
}

}  // namespace
