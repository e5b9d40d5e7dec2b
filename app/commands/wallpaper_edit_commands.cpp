// The library editing commands of pages: new wallpapers, edits, deletions and settings,
// temporary files and web wallpaper folders. URLs are mapped here; the file work runs on the
// blocking pool (a copy of a large video or a whole library scan must not hold up a task
// thread); what plays changes through the API.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/commands/command_groups.hpp"
#include "app/commands/library_rules.hpp"
#include "app/commands/media_urls.hpp"
#include "app/startup/runtime.hpp"
#include "app/startup/state.hpp"
#include "core/async/blocking.hpp"
#include "core/json/json.hpp"
#include "core/library/media_sniff.hpp"
#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/tmp_files.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/wallpaper_edit.hpp"
#include "core/library/web_folder.hpp"
#include "base/log.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using base::fail;

// Carries out what pages ask of the wallpaper library: importing, editing, deleting, saving
// settings and staging files in the temporary folder. A handler first maps page URLs to local
// paths and gathers folders and programs from AppState, then moves these values into a job for the
// blocking pool, so the jobs do not touch AppState themselves. Back in the coroutine it tells the
// API that something changed, and where playback is affected it stops or shows wallpapers through
// it. Settings are the exception to the pool, being saved directly in the coroutine. Failures end
// a handler early, as a rule before anything is announced.
constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";

// What the jobs need to know about the library, held by value so that it can be moved or copied
// into them.
struct LibraryContext {
    std::vector<fs::path> folders;  // never empty
    fs::path mpv_exe;               // empty when no mpv program was found
    fs::path default_cover;
};

LibraryContext library_context(const AppState& state) {
    LibraryContext out;
    out.folders = library_roots(state);
    // Without a host both paths stay empty, which the code below reads as having no player.
    if (state.host) {
        out.mpv_exe = state.host->mpv_exe_path();
        out.default_cover = state.host->default_cover_path();
    }
    return out;
}

fs::path tmp_dir(const AppState& state) { return lib::tmp_dir_of(state.data_root); }

// Blocking work on the pool; a job that threw reaches the page as its error.
template <class F>
Task<Answer> on_pool(F job) {
    // The result has two layers: the outer one fails when the job threw, the inner one is the
    // job's own answer. An error the job returned passes through the last line unchanged.
    auto r = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    if (!r) co_return fail(std::move(r.error()));
    co_return std::move(*r);
}

// Playlist items named only by a URL get the mapped path.
void fill_item_paths(std::vector<lib::Wallpaper>& items, const fs::path& tmp) {
    for (auto& item : items) {
        // A path the item already has is kept, and an item with neither path nor URL is left
        // alone. A URL that does not map leaves the path empty and does not fail the command.
        if (item.file_path || !item.file_url) continue;
        if (auto p = media_url_to_path(*item.file_url, tmp)) item.file_path = std::move(*p);
    }
}

// The page's record as one local path: its URL when that maps, else its filePath.
std::optional<fs::path> wallpaper_path(const lib::Wallpaper& w, const fs::path& tmp) {
    // When both are given and the URL maps, the URL wins. The result is empty when neither leads
    // to a path, and callers must check for that before using it.
    if (auto p = media_url_to_path(w.file_url.value_or(""), tmp)) return p;
    return w.file_path;
}

// The new wallpaper as the library lists it, before the cover thread has made a cover.
lib::Wallpaper new_wallpaper_record(const fs::path& library, const fs::path& media, lib::WallpaperSetting setting) {
    lib::Wallpaper w;
    w.dir = library;
    w.file_name = base::path_text_lossy(media.filename());
    w.file_path = media;
    // The metadata is loaded through the path of the imported file, so this must run after
    // create_wallpaper_files has succeeded.
    w.meta = lib::load_wallpaper_meta(media);
    w.setting = std::move(setting);
    // The metadata names the cover as an entry of the library, which is turned into a path here.
    // Without a cover the path stays unset.
    if (w.meta.cover) w.cover_path = lib::metadata_entry_path(library, fs::path(*w.meta.cover));
    fill_media_urls(w);
    return w;
}

// Imports a media file in three stages: URLs are mapped here, one pool job checks and copies the
// files, and a missing cover is made later in a job nobody waits for. The parameters are taken by
// value because the coroutine needs them after it suspends.
Task<Answer> create_wallpaper_new(Call call, lib::Wallpaper wallpaper) {
    auto& state = call.state();
    LibraryContext context = library_context(state);
    const fs::path tmp = tmp_dir(state);
    auto media = media_url_to_path(wallpaper.file_url.value_or(""), tmp);
    if (!media) co_return fail("缺少有效的媒体文件");
    lib::NewWallpaper request;
    // New wallpapers go to the first library folder; front() relies on the list never being empty.
    request.library = context.folders.front();
    request.media_source = std::move(*media);
    // A cover address that does not map leaves the source empty, and the import goes on without a
    // given cover.
    if (wallpaper.cover_url) request.cover_source = media_url_to_path(*wallpaper.cover_url, tmp);
    fill_item_paths(wallpaper.meta.wallpapers, tmp);
    request.meta = std::move(wallpaper.meta);
    request.setting = std::move(wallpaper.setting);

    // Brings both results back from the pool, so the record, which needs the metadata from disk,
    // is also built there.
    struct Made {
        lib::CreatedWallpaper files;
        lib::Wallpaper record;
    };
    // The lambda is mutable because request is moved out of it when the files are created.
    auto job = [request = std::move(request), tmp, mpv = context.mpv_exe]() mutable -> base::Result<Made> {
        // The copy in tmp/ is of no use once the import has ended, whatever its outcome.
        struct DropTmpCopy {
            // A copy of the path, since request has been moved away by the time the destructor
            // runs.
            fs::path source;
            fs::path tmp;
            // Runs on every way out of the job, early returns and exceptions included. It removes
            // only a regular file lying directly in tmp: equivalent compares the folders
            // themselves and not their spelling, and symlink_status does not follow a link. A
            // source in tmp/a/ or anywhere else is left alone.
            ~DropTmpCopy() {
                std::error_code ec;
                if (fs::equivalent(source.parent_path(), tmp, ec) && fs::is_regular_file(fs::symlink_status(source, ec)))
                    fs::remove(source, ec);
            }
        } drop{request.media_source, tmp};
        // A file that is no media of the kind its name promises never reaches the library, nor
        // one the player cannot open (a video cut off before its index).
        if (auto ok = lib::check_media_file(request.media_source); !ok) return fail(std::move(ok.error()));
        // The probe is given 20 seconds, which is one reason why this job must not run on a task
        // thread.
        if (auto ok = lib::probe_video_opens(mpv, request.media_source, std::chrono::seconds(20)); !ok)
            return fail(std::move(ok.error()));
        // The folder and the setting are copied out first, because the next call takes request
        // away and the record below still needs both.
        const fs::path library = request.library;
        lib::WallpaperSetting setting = request.setting;
        auto files = lib::create_wallpaper_files(std::move(request));
        if (!files) return fail(std::move(files.error()));
        // files is copied and not moved, since the second initializer still reads files->media
        // after the first has been built.
        return Made{*files, new_wallpaper_record(library, files->media, std::move(setting))};
    };
    auto made = co_await wallpaper_core::async::run_job(app_runtime().blocking, std::move(job));
    // The first test catches a job that threw, the second an error the job returned. Both must
    // pass before the double dereference below.
    if (!made) co_return fail(std::move(made.error()));
    if (!*made) co_return fail(std::move(made->error()));
    const fs::path new_media = (*made)->files.media;
    const bool has_cover = (*made)->files.has_cover;
    // A cover is made only when the import brought none and there is a player to make it with. The
    // posted closure holds copies, because this coroutine may have ended before it runs.
    if (!has_cover && !context.mpv_exe.empty()) {
        // Made after the answer, off the task threads; it reports nothing.
        boost::asio::post(app_runtime().blocking, [new_media, library = context.folders.front(),
                                                   mpv = context.mpv_exe, cover = context.default_cover] {
            lib::make_new_wallpaper_cover(new_media, library, mpv, cover);
        });
    }
    // Announced once the files are in place, so a listing made in response can find the new
    // wallpaper. The cover may still be missing then.
    state.api->notify_status_changed();
    // Hub pages were promised true; the interface gets the record, as the library will list it.
    if (call.window_label.starts_with("hub-detail-")) co_return Json(true);
    auto record = wallpaper_core::json::to_value((*made)->record);
    if (!record) co_return Json(true);  // made all the same; the listing shows it
    co_return std::move(*record);
}

// Edits a wallpaper named by its old address. The new values are collected here, while the scan
// and the file changes share one pool job.
Task<Answer> update_wallpaper_new(Call call, lib::Wallpaper wallpaper, std::string old_file_url) {
    auto& state = call.state();
    const fs::path tmp = tmp_dir(state);
    auto old_path = media_url_to_path(old_file_url, tmp);
    if (!old_path) co_return fail("缺少旧壁纸路径");
    LibraryContext context = library_context(state);
    lib::WallpaperEdit edit;
    edit.old_path = std::move(*old_path);
    if (wallpaper.cover_url) edit.cover_source = media_url_to_path(*wallpaper.cover_url, tmp);
    // A cover address that maps comes first; without one, the cover path in the page's record is
    // used.
    if (!edit.cover_source) edit.cover_source = wallpaper.cover_path;
    fill_item_paths(wallpaper.meta.wallpapers, tmp);
    // Only the title, description, playlist items and play index are taken from the page's
    // metadata. The setting in the record is not applied here; set_wallpaper_setting does that.
    edit.title = std::move(wallpaper.meta.title);
    edit.description = std::move(wallpaper.meta.description);
    edit.wallpapers = std::move(wallpaper.meta.wallpapers);
    edit.play_index = wallpaper.meta.play_index;

    auto job = [context = std::move(context), edit = std::move(edit)]() mutable -> Answer {
        // The library is scanned anew inside the job, so the edit works from the files as they are
        // now and not from a list the page may have held for a while.
        auto items = lib::scan_library(context.folders, context.mpv_exe, context.default_cover);
        auto r = lib::update_wallpaper_files(items, std::move(edit));
        if (!r) return fail(std::move(r.error()));
        return Json(true);
    };
    auto updated = co_await on_pool(std::move(job));
    // An error goes back to the page as it is, and no change is announced.
    if (!updated) co_return updated;
    state.api->notify_status_changed();
    co_return Json(true);
}

// Deletes in a fixed order: check the place, stop the screens, remove the files, update what
// refers to them, then save and announce.
Task<Answer> delete_wallpaper(Call call, lib::Wallpaper wallpaper) {
    auto& state = call.state();
    const fs::path tmp = tmp_dir(state);
    auto path = wallpaper_path(wallpaper, tmp);
    if (!path) co_return fail("缺少壁纸路径");
    LibraryContext context = library_context(state);
    // Refused before any screen stops: a page may only delete what lies in the library or tmp.
    if (auto placed = lib::check_editable(context.folders, tmp, *path); !placed) co_return fail(placed.error());

    // The screens stop before the removal, so that none is still playing a file while it is being
    // deleted.
    co_await stop_wallpapers_showing(state, *path);

    auto job = [folders = context.folders, tmp, target = *path]() -> Answer {
        // A failed deletion is only logged, because some files may be gone and others left. What
        // follows depends on whether the wallpaper file itself is still there.
        if (auto r = lib::delete_editable_wallpaper(folders, tmp, target); !r)
            wlog::warn(kLogTarget, "delete {} left files: {}", target.string(), r.error().message());
        std::error_code ec;
        // The link itself is looked at and not its target, so a link pointing nowhere still counts
        // as present.
        return Json(!fs::exists(fs::symlink_status(target, ec)));
    };
    auto gone = co_await on_pool(std::move(job));
    // Playlists and the calendar lose it (and the event says where); playing playlists play on.
    std::vector<wallpaper_core::api::PlayFailure> failed;
    // The playlists are changed only when the job ran through and answered true. If the file is
    // still there, the entries that refer to it stay.
    if (gone && gone->is_bool() && gone->as_bool()) {
        // An empty to marks a removal, and folder is false because a single file is meant.
        lib::PathChange change{.from = *path, .to = std::nullopt, .folder = false};
        std::optional<std::string> title;
        // An empty title is passed on as none.
        if (!wallpaper.meta.title.empty()) title = wallpaper.meta.title;
        auto followed = co_await follow_library_change(state, std::move(change), {}, std::move(title));
        failed = std::move(followed.failed);
    }
    // Runs whether or not the file went, because the screens were stopped in either case. Any
    // playlists that could not play on are handed over with it.
    co_await save_and_announce(state, std::move(failed));
    co_return Json(true);
}

// Saves the setting beside the wallpaper, then shows the wallpaper again wherever it is playing so
// that the new values take effect there.
Task<Answer> set_wallpaper_setting(Call call, lib::WallpaperSetting setting, lib::Wallpaper wallpaper) {
    auto& state = call.state();
    const fs::path tmp = tmp_dir(state);
    auto path = wallpaper_path(wallpaper, tmp);
    if (!path) co_return fail("缺少壁纸路径");
    LibraryContext context = library_context(state);
    if (auto placed = lib::check_editable(context.folders, tmp, *path); !placed) co_return fail(placed.error());
    // Saved before any screen is touched, so a failed save leaves what is playing as it was.
    if (auto saved = lib::save_wallpaper_setting(*path, setting); !saved) co_return fail(saved.error());

    auto playing = co_await state.api->list_playing();
    for (const auto& w : playing) {
        // Playing entries without a path, or with a different file, keep running untouched.
        if (!w.file_path || !lib::same_path(*w.file_path, *path)) continue;
        // Each matching entry gets its own copy of the page's record with the new setting and the
        // screens of that entry. If the file plays in one entry on screen 0 and in another on 1
        // and 2, there are two calls, one for each group.
        lib::Wallpaper again = wallpaper;
        again.setting = setting;
        again.running_info.screen_indexes = w.running_info.screen_indexes;
        resolve_wallpaper_paths(state.data_root, again);
        // A separate copy of the screens is needed because again, which also holds them, is moved
        // away in the same call.
        auto screens = w.running_info.screen_indexes;
        auto shown = co_await state.api->show_on_screens(std::move(again), std::move(screens));
        if (!shown) co_return fail(std::move(shown.error()));
    }
    co_await save_and_announce(state);
    co_return Json(true);
}

Task<Answer> copy_to_tmp(Call call, std::string src_path) {
    // The temporary folder is worked out while the closure is being built, before the job leaves
    // for the pool.
    auto job = [tmp = tmp_dir(call.state()), src_path = std::move(src_path)]() -> Answer {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // The time in milliseconds since the epoch goes along as a plain number, and the page is
        // answered with the URL of the copy.
        auto url = lib::copy_to_tmp(tmp, src_path, now.count());
        if (!url) return fail(std::move(url.error()));
        return Json(std::move(*url));
    };
    co_return co_await on_pool(std::move(job));
}

Task<Answer> upload_to_tmp(Call call, std::string file_name, std::string content) {
    // The content can be large, so it is moved into the job and not copied; UPLOAD_MAX_BYTES is
    // passed along as its limit.
    auto job = [tmp = tmp_dir(call.state()), file_name = std::move(file_name), content = std::move(content)]() -> Answer {
        auto url = lib::upload_to_tmp(tmp, file_name, content, lib::UPLOAD_MAX_BYTES);
        if (!url) return fail(std::move(url.error()));
        return Json(std::move(*url));
    };
    co_return co_await on_pool(std::move(job));
}

// Needs nothing from the application, so the call is left unnamed and only the folder's path goes
// into the job.
Task<Answer> web_folder_stat(Call, std::string src_dir) {
    auto job = [src_dir = std::move(src_dir)]() -> Answer {
        auto stat = lib::web_folder_stat(src_dir);
        if (!stat) return fail(std::move(stat.error()));
        // The conversion to JSON can fail too, and its result is returned directly as the job's
        // answer.
        return wallpaper_core::json::to_value(*stat);
    };
    co_return co_await on_pool(std::move(job));
}

Task<Answer> copy_web_folder_to_tmp(Call call, std::string src_dir) {
    // Follows the pattern of copy_to_tmp, but answers with a name and not a URL.
    auto job = [tmp = tmp_dir(call.state()), src_dir = std::move(src_dir)]() -> Answer {
        auto name = lib::copy_web_folder_to_tmp(tmp, src_dir);
        if (!name) return fail(std::move(name.error()));
        return Json(std::move(*name));
    };
    co_return co_await on_pool(std::move(job));
}

Task<Answer> create_web_wallpaper_folder(Call call, std::string entry, std::string title,
                                         std::optional<lib::WallpaperSetting> setting) {
    auto& state = call.state();
    // The folder is copied out because the context is a temporary that is gone after this
    // statement.
    fs::path library = library_context(state).folders.front();
    auto job = [library = std::move(library), tmp = tmp_dir(state), entry = std::move(entry),
                title = std::move(title), setting = std::move(setting)]() -> Answer {
        auto made = lib::create_web_wallpaper_folder(library, tmp, entry, title, setting);
        if (!made) return fail(std::move(made.error()));
        return Json(true);
    };
    auto made = co_await on_pool(std::move(job));
    // A failure is returned before the announcement, so listeners hear only of a folder that was
    // really made.
    if (!made) co_return made;
    state.api->notify_status_changed();
    co_return Json(true);
}

}  // namespace

std::vector<CommandRow> wallpaper_edit_commands() {
    // Four rows share this argument. The arguments of a row stand in the order of the handler's
    // parameters after the call, which is why set_wallpaper_setting lists its setting first.
    const Arg<lib::Wallpaper> wallpaper{"wallpaper"};
    return {
        async_command("create_wallpaper_new", Callers::hub_detail, create_wallpaper_new, wallpaper),
        async_command("update_wallpaper_new", Callers::hub_detail, update_wallpaper_new, wallpaper,
                      Arg<std::string>{"oldFileUrl"}),
        async_command("delete_wallpaper", Callers::hub_detail, delete_wallpaper, wallpaper),
        async_command("set_wallpaper_setting", Callers::hub_detail, set_wallpaper_setting,
                      Arg<lib::WallpaperSetting>{"setting"}, wallpaper),
        async_command("copy_to_tmp", Callers::interface, copy_to_tmp, Arg<std::string>{"srcPath"}),
        async_command("upload_to_tmp", Callers::hub_detail, upload_to_tmp, Arg<std::string>{"fileName"},
                      Arg<std::string>{"content"}),
        async_command("web_folder_stat", Callers::interface, web_folder_stat, Arg<std::string>{"srcDir"}),
        async_command("copy_web_folder_to_tmp", Callers::interface, copy_web_folder_to_tmp,
                      Arg<std::string>{"srcDir"}),
        async_command("create_web_wallpaper_folder", Callers::interface, create_web_wallpaper_folder,
                      Arg<std::string>{"entry"}, Arg<std::string>{"title"}, Opt<lib::WallpaperSetting>{"setting"}),
    };
}

}  // namespace tirvane_wallpaper_lib::commands
