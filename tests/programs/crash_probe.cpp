// Installs the file logger and the panic hook for a logs folder, then ends the way the
// second argument asks, so that tests can read what each kind of crash leaves in log.txt.
//   crash_probe LOGS_DIR throw|throw-int|thread-throw|segv|segv-unopened|stack-overflow|fpe|abort|panic|exit
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <sys/resource.h>

#include "app/startup/logger.hpp"
#include "base/log.hpp"

namespace wlog = base::log;
namespace app = tirvane_wallpaper_lib;

namespace {
volatile int max_depth = 1 << 30;  // never reached: the stack runs out first
int recurse(int depth) {
    if (depth >= max_depth) return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crash_probe LOGS_DIR MODE\n");
        return 2;
    }
    // No core files in the tests' folders.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    app::install_file_logger(argv[1]);
    app::install_panic_hook();

    std::string_view mode = argv[2];
    if (mode != "segv-unopened") {
        wlog::info("crash_probe", "probe ready");
        wlog::debug("crash_probe", "probe detail");
    }

    if (mode == "throw") throw std::runtime_error("probe exception");
    if (mode == "throw-int") throw 42;
    if (mode == "thread-throw") {
        std::thread t([] { throw std::runtime_error("probe thread exception"); });
        t.join();
    }
    if (mode == "segv" || mode == "segv-unopened") {
        int* volatile target = nullptr;
        *target = 1;
    }
    if (mode == "stack-overflow") return recurse(0);
    if (mode == "fpe") {
        volatile int dividend = 7, zero = 0;
        volatile int quotient = dividend / zero;
        (void)quotient;
    }
    if (mode == "abort") std::abort();
    if (mode == "panic") app::panic("probe stop");
    if (mode == "exit") return 0;
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
