/*
 * Holds the engines in the order given and answers lookups by scanning from the front, so position
 * is priority. Null entries are erased at construction, which is why the lookups dereference
 * without a check.
 */
#include "core/player/engine_registry.hpp"

#include <algorithm>

#include "core/host_services.hpp"

namespace wallpaper_core::player {

EngineRegistry::EngineRegistry(std::vector<EnginePtr> engines) : engines_(std::move(engines)) {
    std::erase(engines_, nullptr);
}

EngineRegistry EngineRegistry::build(EnginePtr libmpv, EnginePtr mpv, const HostServices& host) {
    std::vector<EnginePtr> all{std::move(libmpv), std::move(mpv)};
    for (auto& e : host.host_engines()) all.push_back(std::move(e));
    return EngineRegistry(std::move(all));
}

EnginePtr EngineRegistry::by_name(std::string_view name) const {
    for (const auto& e : engines_)
        if (e->name() == name) return e;
    return nullptr;
}

EnginePtr EngineRegistry::by_video_player(VideoPlayer wanted) const {
    for (const auto& e : engines_) {
        auto served = e->video_players();
        if (std::ranges::find(served, wanted) != served.end() && e->is_available()) return e;
    }
    // Reached when no engine for the wanted player is available. Engines with an empty list are
    // passed over, so they are not handed a video.
    for (const auto& e : engines_)
        if (!e->video_players().empty() && e->is_available()) return e;
    return nullptr;
}

}  // namespace wallpaper_core::player
