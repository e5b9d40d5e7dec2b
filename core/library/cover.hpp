#pragma once
// Covers and their thumbnails: one video frame grabbed by the mpv program, and smaller JPEG
// copies of large covers made on one background thread, "cover-thumbs".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/base_names.hpp"

namespace wallpaper_core::library {

// A grab that has not ended by then is killed.
inline constexpr std::chrono::milliseconds COVER_GRAB_TIME_LIMIT{30'000};

// Runs `mpv_exe` once to write one frame of `media` as a JPEG into a temporary folder
// ".cover-tmp-{uuid}" beside `target`, then renames the first image onto `target`. The
// temporary folder is removed in every case. Only a regular file is given to the player (a FIFO
// would hold it for ever). Blocks until the player has ended or been killed at `time_limit` or
// by stop_cover_grabs; the player dies with the calling thread. Errors: "create cover tmp dir
// failed", "mpv cover generation failed".
// `timed_out`, when given, tells whether the player was killed at `time_limit`.
Status generate_cover_with_mpv(const std::filesystem::path& mpv_exe, const std::filesystem::path& media,
                               const std::filesystem::path& target,
                               std::chrono::milliseconds time_limit = COVER_GRAB_TIME_LIMIT, bool* timed_out = nullptr);

// What a listing may spend on grabbing covers itself, all its files together; the rest go to
// the cover worker.
inline constexpr std::chrono::milliseconds LISTING_GRAB_BUDGET{2'000};
// Whether the media file's grab is queued for the cover worker or being grabbed there.
bool cover_grab_queued(const std::filesystem::path& media);

// Queues the first load of a video whose cover is still to be grabbed for the "cover-grabs"
// thread, which grabs it as load_wallpaper does (once per media file however often it is asked
// for). Returns at once; a listing never waits on a player.
void queue_cover_grab(const std::filesystem::path& media, const std::filesystem::path& mpv_exe,
                      const std::filesystem::path& default_cover);
// Ends the grab that runs (its player killed, its temporary folder removed), drops the queued
// ones and joins the thread. Called on quit; a later request starts the thread again.
void stop_cover_grabs();
// Whether no grab is queued or running (for tests and benchmarks).
bool cover_grabs_idle();
// Called on the "cover-grabs" thread when the queue has run empty after grabs, and every few
// seconds while a long queue runs: a page listed before the covers existed lists them again.
void on_cover_grabs_done(std::function<void()> listener);
// Whether a quit is ending the grabs: a grab cut short by it leaves no default cover in its place.
bool cover_grabs_stopping();

// The cover's thumbnail: its stem followed by ".thumb.jpg", beside it.
std::filesystem::path thumbnail_path(const std::filesystem::path& cover);
// The name of the path's parent folder is exactly ".metadata".
bool is_in_metadata_dir(const std::filesystem::path& p);

// The longer side of a thumbnail; covers no larger than this get none.
inline constexpr std::uint32_t THUMBNAIL_MAX_SIDE = 1280;
// Covers with more pixels than this are refused from their header, never decoded.
inline constexpr std::uint64_t THUMBNAIL_MAX_PIXELS = 100'000'000;

// Queues a cover of a .metadata folder that has no thumbnail yet, and starts the worker when
// none runs. Returns at once; may be called from any thread.
void queue_thumbnail(const std::filesystem::path& cover);
// Body of the "cover-thumbs" thread: makes the queued thumbnails, ends when the queue is empty.
void thumbnail_worker();

// Makes the thumbnail of one cover now, on the calling thread (the worker's step for one
// path). Succeeds without writing when the cover needs no thumbnail.
Status make_thumbnail(const std::filesystem::path& cover);

// The thumbnail size for an (already oriented) image; {0, 0} when it needs none.
struct ThumbnailSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};
ThumbnailSize thumbnail_size(std::uint32_t width, std::uint32_t height);

}  // namespace wallpaper_core::library
