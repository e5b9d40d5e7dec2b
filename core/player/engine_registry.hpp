#pragma once
// The ordered list of engines, built once when the playback core is created: libmpv, mpv,
// then the application's own engines (webview, web). The order decides the fallback.
#include <string_view>
#include <vector>

#include "core/player/player.hpp"

namespace wallpaper_core {
class HostServices;
}

namespace wallpaper_core::player {

class EngineRegistry {
public:
    explicit EngineRegistry(std::vector<EnginePtr> engines);
    // libmpv, mpv, then the host's engines; null engines are left out.
    static EngineRegistry build(EnginePtr libmpv, EnginePtr mpv, const HostServices& host);

    // The first engine with that name (adopting a snapshot), or null.
    EnginePtr by_name(std::string_view name) const;
    // The first available engine serving `wanted`; else the first available engine that
    // serves any video player; else null.
    EnginePtr by_video_player(VideoPlayer wanted) const;

    const std::vector<EnginePtr>& engines() const noexcept { return engines_; }

private:
    std::vector<EnginePtr> engines_;
};

}  // namespace wallpaper_core::player
