#pragma once
// A page's request to download a wallpaper: where its files go in the library, the meta
// side-car written at once, and the download registered with the engine.
#include <filesystem>
#include <optional>
#include <string>

#include "core/download/download.hpp"
#include "core/library/wallpaper.hpp"
#include "core/base_names.hpp"
#include "base/result.hpp"

namespace wallpaper_core::download {

struct DownloadTargets {
    std::filesystem::path media;                 // L/<id><E>
    std::optional<std::filesystem::path> cover;  // L/.metadata/<id>.cover<C>, with a cover URL only
    std::filesystem::path sidecar;               // L/.metadata/<id><E>.meta.json
};

// An empty cover URL counts as none: it could never be fetched.
DownloadTargets download_targets(const std::filesystem::path& library, const std::string& id,
                                 const std::string& media_url, const std::optional<std::string>& cover_url);

// Checks the id and the URLs and starts the download in the first library folder `library`;
// the side-car goes with the files once they have arrived. Fails for an id that is missing or
// cannot name a file, and for a URL that is not an http or https address; nothing is written
// then, and no entry made.
Status submit_download(DownloadManager& manager, const std::filesystem::path& library, const std::string& media_url,
                       std::optional<std::string> cover_url, library::WallpaperMeta meta);

}  // namespace wallpaper_core::download
