// The commands that arrange the library on disk: folders (create, delete, move, list), the
// folders' grid layouts, and moving one wallpaper to another folder.
//
// Every refusal is decided before a screen stops, so a refused command changes nothing. Once
// screens were stopped the running state is saved and the change announced, also when the
// file operation then fails: the pages and the next start must not show what no longer plays.
#include <algorithm>
#include <cerrno>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "app/commands/command_groups.hpp"
#include "app/commands/library_rules.hpp"
#include "app/startup/state.hpp"
#include "core/async/blocking.hpp"
#include "core/library/folder_ops.hpp"
#include "core/library/sidecar.hpp"
#include "core/library/text.hpp"
#include "base/file_below.hpp"
#include "base/log.hpp"
#include "platform/win/file_ops.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace fs = std::filesystem;
namespace lib = wallpaper_core::library;
namespace wlog = base::log;
using base::fail;
using base::failf;
using base::Status;

constexpr std::string_view kLogTarget = "tirvane_wallpaper_lib::commands";

std::string sys_text(const std::error_code& ec) { return lib::fs_error_text(ec); }

// Anything at all, also a link that leads nowhere.
bool anything_at(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The last name of a path written with or without a trailing "/".
std::string last_name(const std::string& text) {
    std::string_view t = text;
    while (t.size() > 1 && t.ends_with('/')) t.remove_suffix(1);
    const fs::path p{std::string(t)};
    return p.has_filename() ? lib::path_text(p.filename()) : std::string();
}

// The folder below `outer` by the comparison keys, or (links resolved) where it really is.
bool inside_itself(const fs::path& target, const fs::path& folder) {
    const std::string outer = lib::normalize_path_key(folder);
    if (lib::normalize_path_key(target).starts_with(outer.ends_with('/') ? outer : outer + '/')) return true;
    return resolves_within(target, folder);
}

// The entry a delete acts on: `text` without a trailing "/" or "." and with ".." taken by its
// text. A link there is then the link itself, never the folder it leads to.
fs::path named_entry(const std::string& text) {
    fs::path p = fs::path(text).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// A .metadata that is a link is no place for side-cars, wherever it leads.
Status no_linked_metadata(const fs::path& folder) {
    const fs::path metadata = folder / lib::METADATA_DIR;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(metadata, ec))) return fail(base::below_text({metadata, ELOOP}));
    return {};
}

// Paths sorted component by component, each compared as bytes: "B" before "a".
bool by_components(const fs::path& a, const fs::path& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// File work off the async workers. Callers name their job: g++ 12 frees a capturing temporary
// inside a co_await expression twice.
template <class F>
Task<base::Result<std::invoke_result_t<F&>>> off_workers(AppState& state, F job) {
    co_return co_await wallpaper_core::async::run_job(state.api->runtime().blocking, std::move(job));
}

// The reply of a failed move_path, as each command words it.
struct MoveTexts {
    std::string copy_failed;    // "copy {}" of a single file; empty: the file that failed
    std::string remove_failed;  // "remove {}"
};
std::string move_failure_text(const win::FileOpError& e, const MoveTexts& texts) {
    using Step = win::FileOpError::Step;
    switch (e.step) {
        case Step::copy_file:
            return texts.copy_failed.empty() ? fmt::format("copy {}", lib::path_text(e.path)) : texts.copy_failed;
        case Step::remove:
            return texts.remove_failed;
        case Step::rename:
        case Step::copy_folder:
            break;
    }
    return sys_text(e.code);
}

// ---- folders

Task<Answer> create_folder(Call call, std::string parent, std::string name) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    auto checked = check_folder_name(name);
    if (!checked) co_return fail(std::move(checked.error()));
    const auto at = place_in_library(roots, parent);
    if (!at || !resolves_inside(library_bounds(roots), parent)) co_return fail("目标位置不在壁纸库目录内");
    if (at->level >= MAX_FOLDER_DEPTH) co_return failf("文件夹最多支持 {} 层", MAX_FOLDER_DEPTH);
    const std::string target = join_path_text(parent, *checked);
    if (anything_at(target)) co_return fail("同名文件或文件夹已存在");

    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) co_return fail(sys_text(ec));
    // mkdir and not create_directories: a folder made in between is an error, not a success.
    if (::mkdir(fs::path(target).c_str(), 0777) != 0) co_return fail(sys_text({errno, std::system_category()}));
    co_return Json(target);
}

Task<Answer> delete_folder(Call call, std::string dir) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    if (!is_folder(dir)) co_return failf("文件夹不存在: {}", dir);
    const auto at = place_in_library(roots, dir);
    const auto bounds = library_bounds(roots);
    if (!at || !resolves_inside(bounds, dir)) co_return fail("文件夹不在壁纸库内");
    if (at->level == 0 || resolves_to_root(bounds, dir)) co_return fail("库根目录不能在这里删除");
    // "link/" would reach through the link and empty the folder it leads to; the entry named
    // goes, a link as a link. remove_all enters no link below it.
    const fs::path entry = named_entry(dir);
    const auto entry_at = place_in_library(roots, entry);
    if (!entry_at || !resolves_inside(bounds, entry.parent_path())) co_return fail("文件夹不在壁纸库内");
    if (entry_at->level == 0) co_return fail("库根目录不能在这里删除");

    const auto stopped = co_await stop_wallpapers_in_folder(state, dir);
    auto job = [p = entry]() -> Status {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) return fail(sys_text(ec));
        return {};
    };
    auto removed = co_await off_workers(state, std::move(job));
    if (!removed || !*removed) {
        wlog::warn(kLogTarget, "delete folder {} failed: {}", dir, (removed ? removed->error() : removed.error()).message());
        if (!stopped.empty()) co_await save_and_announce(state);
        co_return failf("删除文件夹 {}", dir);
    }
    lib::PathChange gone{.from = dir, .to = std::nullopt, .folder = true};
    auto followed = co_await follow_library_change(state, std::move(gone));
    co_await save_and_announce(state, std::move(followed.failed));
    co_return Json(true);
}

Task<Answer> move_folder(Call call, std::string source, std::string target_dir) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    if (!is_folder(source)) co_return failf("文件夹不存在: {}", source);
    if (!is_folder(target_dir)) co_return failf("目标文件夹不存在: {}", target_dir);
    const auto bounds = library_bounds(roots);
    const auto from = place_in_library(roots, source);
    if (!from || !resolves_inside(bounds, source)) co_return fail("文件夹不在壁纸库内");
    if (from->level == 0 || resolves_to_root(bounds, source)) co_return fail("库根目录不能被移动");
    if (same_path(source, target_dir)) {
        co_await stop_wallpapers_in_folder(state, source);
        co_await save_and_announce(state);
        co_return Json(source);
    }
    const auto to = place_in_library(roots, target_dir);
    if (!to || !resolves_inside(bounds, target_dir)) co_return fail("目标文件夹不在壁纸库内");
    if (inside_itself(target_dir, source)) co_return fail("不能移动到它自己的子文件夹里");
    if (to->level >= MAX_FOLDER_DEPTH) co_return failf("文件夹最多支持 {} 层", MAX_FOLDER_DEPTH);
    const std::string name = last_name(source);
    if (name.empty()) co_return fail("no dir name");
    const std::string moved = join_path_text(target_dir, name);
    if (anything_at(moved)) co_return fail("目标已存在同名文件夹");

    auto stopped = co_await stop_wallpapers_in_folder(state, source);
    auto job = [from = fs::path(source), to = fs::path(moved)] { return win::move_path(from, to); };
    auto outcome = co_await off_workers(state, std::move(job));
    std::optional<std::string> failure;
    if (!outcome)
        failure = outcome.error().message();
    else if (!*outcome)
        failure = move_failure_text(outcome->error(), {.copy_failed = {}, .remove_failed = fmt::format("remove {}", source)});
    if (failure) {
        wlog::warn(kLogTarget, "move folder {} -> {} failed: {}", source, moved, *failure);
        if (!stopped.empty()) co_await save_and_announce(state);
        co_return fail(std::move(*failure));
    }
    lib::PathChange change{.from = source, .to = moved, .folder = true};
    auto followed = co_await follow_library_change(state, std::move(change), std::move(stopped));
    co_await save_and_announce(state, std::move(followed.failed));
    co_return Json(moved);
}

Task<Answer> list_folders(Call call, std::string dir) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    std::vector<std::pair<fs::path, std::string>> found;  // (path, reply text)
    if (dir.empty()) {
        for (const fs::path& root : roots)
            if (is_folder(root)) found.emplace_back(root, lib::path_text(root));
    } else {
        // Placed by its text and where it really is: a link in the library may lead out of it.
        if (!place_in_library(roots, dir) || !resolves_inside(library_bounds(roots), dir))
            co_return fail("目录不在壁纸库内");
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) co_return fail(sys_text(ec));
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path entry = it->path();
            const std::string name = lib::path_text(entry.filename());
            if (name.starts_with('.') || !is_folder(entry)) continue;
            if (lib::project_json_media_file(entry)) continue;
            found.emplace_back(entry, join_path_text(dir, name));
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return by_components(a.first, b.first); });
    boost::json::array out;
    for (auto& [path, text] : found) out.emplace_back(std::move(text));
    co_return Json(std::move(out));
}

// ---- layouts

// One layout save at a time: of two saves racing, the later one is the file.
std::mutex layout_save_mutex;

Status write_layout(const fs::path& dir, const lib::FolderLayout& layout, const lib::LibraryBounds& bounds) {
    // A .metadata that is a link out of the library is no place to write.
    std::error_code ec;
    if (fs::exists(dir / lib::METADATA_DIR, ec) && !resolves_inside(bounds, dir / lib::METADATA_DIR))
        return fail("目录不在壁纸库内");
    return lib::write_layout_file(dir, layout);
}

Task<Answer> save_folder_layout(Call call, std::string dir, lib::FolderLayout layout) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    const auto bounds = library_bounds(roots);
    if (!place_in_library(roots, dir) || !resolves_inside(bounds, dir)) co_return fail("目录不在壁纸库内");
    auto job = [dir = fs::path(dir), layout = std::move(layout), bounds]() -> Status {
        std::lock_guard lock(layout_save_mutex);
        return write_layout(dir, layout, bounds);
    };
    auto saved = co_await off_workers(state, std::move(job));
    if (!saved) co_return fail(std::move(saved.error()));
    if (!*saved) co_return fail(std::move(saved->error()));
    co_return Json(true);
}

Task<Answer> get_folder_layout(Call call, std::string dir) {
    // Read only where a save may write: the folder, its .metadata and the file itself (any
    // may be a link) must lie in the library once resolved.
    const auto roots = library_roots(call.state());
    const auto bounds = library_bounds(roots);
    std::error_code ec;
    const fs::path folder(dir), metadata = folder / lib::METADATA_DIR, file = lib::layout_json_path(folder);
    if (!place_in_library(roots, folder) || !resolves_inside(bounds, folder) ||
        (fs::exists(fs::symlink_status(metadata, ec)) && !resolves_inside(bounds, metadata)) ||
        (fs::exists(fs::symlink_status(file, ec)) && !resolves_inside(bounds, file)))
        co_return fail("目录不在壁纸库内");
    auto job = [dir = fs::path(dir)] { return lib::read_layout_file(dir); };
    auto layout = co_await off_workers(call.state(), std::move(job));
    if (!layout) co_return Json(boost::json::object{});
    std::vector<const lib::FolderLayout::value_type*> entries;
    for (const auto& e : *layout) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    boost::json::object out;
    for (const auto* e : entries) out[e->first] = boost::json::object{{"c", e->second.c}, {"r", e->second.r}};
    co_return Json(std::move(out));
}

// ---- wallpapers

Task<Answer> move_wallpaper(Call call, std::string file_path, std::string target_dir) {
    auto& state = call.state();
    const auto roots = library_roots(state);
    std::error_code ec;
    if (!fs::is_regular_file(file_path, ec)) co_return failf("文件不存在: {}", file_path);
    if (!is_folder(target_dir)) co_return failf("目标文件夹不存在: {}", target_dir);
    const fs::path file(file_path);
    if (!file.has_parent_path()) co_return fail("no parent");
    const fs::path folder = file.parent_path();
    const auto bounds = library_bounds(roots);
    const auto from = place_in_library(roots, folder);
    if (!from || !resolves_inside(bounds, folder)) co_return fail("壁纸不在壁纸库目录内");
    const auto to = place_in_library(roots, target_dir);
    if (!to || !resolves_inside(bounds, target_dir)) co_return fail("目标文件夹不在壁纸库内");
    if (same_path(folder, target_dir)) {
        co_await stop_wallpapers_showing(state, file);
        co_await save_and_announce(state);
        co_return Json(file_path);
    }

    // A project.json in a library root makes no project folder: the root never moves.
    const bool project = from->level >= 1 && !resolves_to_root(bounds, folder) &&
                         fs::exists(folder / lib::PROJECT_FILE, ec);
    std::string result;
    std::optional<std::string> failure;
    StoppedScreens stopped;
    lib::PathChange change;
    if (project) {
        if (to->level >= MAX_FOLDER_DEPTH) co_return failf("文件夹最多支持 {} 层", MAX_FOLDER_DEPTH);
        if (inside_itself(target_dir, folder)) co_return fail("不能移动到它自己的子文件夹里");
        const std::string name = last_name(lib::path_text(folder));
        if (name.empty()) co_return fail("no dir name");
        const std::string moved = join_path_text(target_dir, name);
        if (anything_at(moved)) co_return fail("目标已存在同名文件夹");

        stopped = co_await stop_wallpapers_showing(state, file);
        const std::error_code renamed = win::rename_no_replace(folder, moved);
        if (renamed) {
            failure = lib::move_dir_context(renamed, folder, moved).error().message();
            wlog::warn(kLogTarget, "move wallpaper folder {} -> {} failed: {}", lib::path_text(folder), moved,
                       sys_text(renamed));
        }
        result = join_path_text(moved, lib::path_text(file.filename()));
        change = {.from = folder, .to = moved, .folder = true};
    } else {
        if (to->level > MAX_FOLDER_DEPTH) co_return failf("目标文件夹层级超出扫描范围（最多 {} 层）", MAX_FOLDER_DEPTH);
        if (!file.has_filename()) co_return fail("no file name");
        const fs::path name = file.filename();
        result = join_path_text(target_dir, lib::path_text(name));
        if (anything_at(result)) co_return fail("目标文件夹已有同名文件");
        for (const fs::path& side : {folder, fs::path(target_dir)})
            if (auto linked = no_linked_metadata(side); !linked) co_return fail(std::move(linked.error()));

        stopped = co_await stop_wallpapers_showing(state, file);
        auto job = [file, to = fs::path(result), folder, target = fs::path(target_dir), name]() -> win::FileOpStatus {
            auto moved = win::move_path(file, to);
            if (moved) lib::move_wallpaper_files(folder, target, name);
            return moved;
        };
        auto outcome = co_await off_workers(state, std::move(job));
        if (!outcome)
            failure = outcome.error().message();
        else if (!*outcome)
            failure = move_failure_text(outcome->error(), {.copy_failed = fmt::format("copy {}", file_path),
                                                           .remove_failed = fmt::format("remove {}", file_path)});
        if (failure) wlog::warn(kLogTarget, "move wallpaper {} -> {} failed: {}", file_path, result, *failure);
        change = {.from = file, .to = fs::path(result), .folder = false};
    }
    if (failure) {
        if (!stopped.empty()) co_await save_and_announce(state);
        co_return fail(std::move(*failure));
    }
    // Playlists and the calendar name the new place; what played it plays on from there.
    auto followed = co_await follow_library_change(state, std::move(change), std::move(stopped));
    co_await save_and_announce(state, std::move(followed.failed));
    co_return Json(result);
}

}  // namespace

std::vector<CommandRow> folder_commands() {
    return {
        async_command("create_folder", Callers::interface, create_folder, Arg<std::string>{"parent"},
                      Arg<std::string>{"name"}),
        async_command("delete_folder", Callers::interface, delete_folder, Arg<std::string>{"dir"}),
        async_command("move_folder", Callers::interface, move_folder, Arg<std::string>{"source"},
                      Arg<std::string>{"targetDir"}),
        async_command("list_folders", Callers::interface, list_folders, Arg<std::string>{"dir"}),
        async_command("save_folder_layout", Callers::interface, save_folder_layout, Arg<std::string>{"dir"},
                      Arg<lib::FolderLayout>{"layout"}),
        async_command("get_folder_layout", Callers::interface, get_folder_layout, Arg<std::string>{"dir"}),
        async_command("move_wallpaper", Callers::interface, move_wallpaper, Arg<std::string>{"filePath"},
                      Arg<std::string>{"targetDir"}),
    };
}

}  // namespace tirvane_wallpaper_lib::commands
