#pragma once
// The process's async runtime: a multi-threaded io_context for tasks and timers and a pool for
// blocking work. Made on first use and kept until the process ends.
#include "core/async/runtime.hpp"

namespace tirvane_wallpaper_lib {

wallpaper_core::async::Runtime app_runtime();

}  // namespace tirvane_wallpaper_lib
