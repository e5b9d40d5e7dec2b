#pragma once
// The splash's hand-over rule, shared by the splash window and its tests.
#include <chrono>
#include <mutex>
#include <optional>

namespace tirvane_wallpaper_lib {

// The splash's hand-over (registered with the app by `create_splash_window`): the splash counts
// as shown once its page has painted, and a close asked for earlier waits until it has shown for
// `kSplashMinimum`; a splash that does not paint within `kSplashPaintWait` goes anyway.
using SplashClock = std::chrono::steady_clock;
inline constexpr auto kSplashMinimum = std::chrono::milliseconds(700);
inline constexpr auto kSplashPaintWait = std::chrono::seconds(5);
struct SplashHandOver {
    std::mutex mutex;  // guards the rest
    std::optional<SplashClock::time_point> shown;  // on screen, painted, since
    std::optional<SplashClock::time_point> asked;  // a close waits since
};
// For a close asked at `now`: nothing when the splash may close now (the wait is over), else
// when to try again (and the close is recorded as waiting).
std::optional<SplashClock::time_point> splash_close_wait(SplashHandOver& hand, SplashClock::time_point now);

}  // namespace tirvane_wallpaper_lib
