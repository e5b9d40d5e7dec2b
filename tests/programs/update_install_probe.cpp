// A program that updates itself through the real install hand-off: it checks the update
// source, downloads the installer and installs, quitting the way the program does. The script
// then runs the installer and starts this program again, which, started without arguments,
// leaves a mark and ends.
//   update_install_probe DATA_ROOT APP_URL CONNECT_TO   the first start ("HOST:PORT:127.0.0.1:PORT")
//   update_install_probe                                the restart: writes "restarted PID" to $TW_PROBE_MARK
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/startup/runtime.hpp"
#include "app/update/app_update.hpp"
#include "core/async/block_on.hpp"
#include "tests/support/http_test_server.hpp"

namespace tw = tirvane_wallpaper_lib;
namespace au = tirvane_wallpaper_lib::app_update;

int main(int argc, char** argv) {
    if (argc == 1) {
        const char* mark = std::getenv("TW_PROBE_MARK");
        if (!mark) return 2;
        std::ofstream(mark) << "restarted " << ::getpid() << "\n";
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: update_install_probe [DATA_ROOT APP_URL CONNECT_TO]\n");
        return 2;
    }
    tw::update::set_client_preparer([route = std::vector<std::string>{argv[3]}](wallpaper_core::http::Client& c) {
        wallpaper_core::http::ClientTestHooks::connect_to(c, route);
    });
    tw::update::UpdateEnv env;
    env.data_root = argv[1];
    env.app_url = [url = std::string(argv[2])] { return url; };
    env.quit = [] {
        std::fflush(nullptr);
        std::_Exit(0);
    };
    auto io = tw::app_runtime().io;
    auto found = wallpaper_core::async::block_on(io, au::check_app_update(env));
    if (!found || !*found) {
        std::fprintf(stderr, "check: %s\n", found ? "no update" : found.error().message().c_str());
        return 3;
    }
    if (auto got = wallpaper_core::async::block_on(io, au::download_app_update(env, std::nullopt)); !got) {
        std::fprintf(stderr, "download: %s\n", got.error().message().c_str());
        return 4;
    }
    auto installed = au::app_update_install(env);
    std::fprintf(stderr, "install: %s\n", installed ? "returned" : installed.error().message().c_str());
    return 5;
}
