/*
 * Turns a page's request into a download handed to the manager. All checks run first, then the
 * target paths are derived from the id and the URLs, and last the side-car data gets its times.
 * Nothing is written here: paths and side-car travel with the download.
 */
#include "core/download/submit.hpp"

#include "core/download/naming.hpp"
#include "core/library/sidecar.hpp"

namespace wallpaper_core::download {

namespace fs = std::filesystem;

// The id goes into file names unchanged, so it must have passed check_download_id. For id "a1"
// with an ".mp4" URL and a ".png" cover, the names are "a1.mp4", "a1.mp4.meta.json" and
// "a1.cover.png".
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
    if (auto ok = check_download_url(media_url, "wallpaperUrl"); !ok) return ok;
    // Must come before the URL check, which would refuse an empty text and with it the whole
    // request.
    if (cover_url && cover_url->empty()) cover_url.reset();
    if (cover_url)
        if (auto ok = check_download_url(*cover_url, "coverUrl"); !ok) return ok;
    // Copied out now, because meta is moved into the side-car below. The title is read from the
    // side-car for the same reason.
    const std::string id = *meta.id;
    DownloadTargets targets = download_targets(library, id, media_url, cover_url);

    // Written with the files, once they have arrived: a download that fails, or that finds
    // its file already in the library, leaves the library as it was.
    DownloadSidecar sidecar{std::move(targets.sidecar), std::move(meta)};
    sidecar.meta.create_time = json::DateTime::now();
    // Copied from create_time instead of asking the clock again, so a new wallpaper starts with
    // two equal times.
    sidecar.meta.update_time = sidecar.meta.create_time;
    const std::string title = sidecar.meta.title;
    manager.start_download(id, title, media_url, std::move(cover_url), std::move(targets.media),
                           std::move(targets.cover), std::move(sidecar));
    // Success means that the request passed the checks and was handed over; how the transfer ends
    // is not told by this Status.
    return {};
}

}  // namespace wallpaper_core::download
