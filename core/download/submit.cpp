#include "core/download/submit.hpp"

#include <system_error>

#include "core/download/naming.hpp"
#include "core/library/sidecar.hpp"

namespace wallpaper_core::download {

namespace fs = std::filesystem;

DownloadTargets download_targets(const fs::path& library, const std::string& id, const std::string& media_url,
                                 const std::optional<std::string>& cover_url) {
    DownloadTargets t;
    const std::string media_ext = media_extension(media_url);
    const fs::path metadata = library / library::METADATA_DIR;
    t.media = library / (id + media_ext);
    t.sidecar = metadata / (id + media_ext + ".meta.json");
    if (cover_url && !cover_url->empty()) t.cover = metadata / (id + ".cover" + cover_extension(*cover_url));
    return t;
}

Status submit_download(DownloadManager& manager, const fs::path& library, const std::string& media_url,
                       std::optional<std::string> cover_url, library::WallpaperMeta meta) {
    if (!meta.id || meta.id->empty()) return fail("meta.id is required");
    if (auto ok = check_download_id(*meta.id); !ok) return ok;
    const std::string id = *meta.id;
    if (cover_url && cover_url->empty()) cover_url.reset();
    DownloadTargets targets = download_targets(library, id, media_url, cover_url);

    library::WallpaperMeta record = meta;
    record.create_time = json::DateTime::now();
    record.update_time = record.create_time;
    if (targets.cover) record.cover = targets.cover->filename().string();
    std::error_code ec;
    fs::create_directories(library / library::METADATA_DIR, ec);
    (void)library::write_json_pretty(targets.sidecar, record);  // the download goes on without it

    manager.start_download(id, meta.title, media_url, std::move(cover_url), std::move(targets.media),
                           std::move(targets.cover));
    return {};
}

}  // namespace wallpaper_core::download
