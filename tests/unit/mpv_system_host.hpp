#pragma once
// Host services for the mpv engine tests that start the real mpv.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/host_services.hpp"
#include "core/player/player.hpp"
#include "tests/support/temp_home.hpp"

namespace mpv_test {

// Host services for the engine with the real mpv, found as the program finds it from the build folder.
class SystemHost : public wallpaper_core::HostServices {
public:
    std::filesystem::path mpv_exe_path() const override {
        return wallpaper_core::find_mpv_exe({std::nullopt, tw_test::build_dir() / "app", std::nullopt, {}});
    }
    std::filesystem::path libmpv_path() const override { return {}; }
    std::filesystem::path default_cover_path() const override { return {}; }
    std::vector<wallpaper_core::player::EnginePtr> host_engines() const override { return {}; }
    std::vector<win::HWND> own_windows() const override { return {}; }
};

}  // namespace mpv_test
