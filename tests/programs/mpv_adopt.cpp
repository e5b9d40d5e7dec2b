// A second process that adopts a running mpv from a player snapshot, as a restarted
// application does, and optionally loads other media into it. It exits without quitting mpv.
//
//   mpv_adopt SNAPSHOT_FILE SCREEN [MEDIA]
// Prints "LOG <message>" for each log record, then "ADOPTED" or "ERROR <message>" (and
// "CAUSE <cause>"), then "LOADED" or "LOAD-ERROR <message>".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "base/log.hpp"
#include "core/mpv/engine.hpp"

using namespace wallpaper_core;

namespace {

class NoHost : public HostServices {
public:
    std::filesystem::path mpv_exe_path() const override { return {}; }
    std::filesystem::path libmpv_path() const override { return {}; }
    std::filesystem::path default_cover_path() const override { return {}; }
    std::vector<player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    log::set_sink([](log::Level, std::string_view, std::string_view m) { std::cout << "LOG " << m << std::endl; });
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    boost::json::value data = boost::json::parse(text.str(), ec);
    if (ec) data = boost::json::value(text.str());  // not JSON: let adoption refuse it
    const auto screen = static_cast<std::uint32_t>(std::stoul(argv[2]));

    boost::asio::io_context io;
    boost::asio::thread_pool blocking(1);
    auto engine = std::make_shared<mpv::MpvEngine>(std::filesystem::temp_directory_path(), std::make_shared<NoHost>(),
                                                   async::Runtime{io.get_executor(), blocking.get_executor()});
    auto done = boost::asio::co_spawn(io, [&]() -> async::Task<int> {
        auto player = co_await engine->adopt(data, screen);
        if (!player) {
            std::cout << "ERROR " << player.error().message() << std::endl;
            if (player.error().cause()) std::cout << "CAUSE " << player.error().cause()->message() << std::endl;
            co_return 1;
        }
        std::cout << "ADOPTED" << std::endl;
        if (argc > 3) {
            player::PlayOptions o;
            o.screen = screen;
            player::PlayMedia media{argv[3], std::nullopt};  // named: see core/async/runtime.hpp
            auto loaded = co_await (*player)->load(std::move(media), o);
            if (loaded) std::cout << "LOADED" << std::endl;
            else std::cout << "LOAD-ERROR " << loaded.error().message() << std::endl;
            // Let the removal task started by load reach mpv before the process ends.
            co_await async::sleep_for(std::chrono::milliseconds(300));
        }
        co_return 0;
    }, boost::asio::use_future);
    io.run();
    blocking.join();
    return done.get();
}
