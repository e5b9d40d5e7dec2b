/*
 * Gives the update tests their inputs and watches their effects: archives go through libarchive's
 * writer, and events, window activity and quits are collected behind mutexes because callbacks may
 * come from other threads. The callbacks that RecordedEnv hands out hold its address, so it must
 * outlive the environment made from it. ClientRoute and OpenerStandIn change state of the whole
 * process, the client preparer and PATH, and undo it in their destructors.
 */
#include "tests/support/update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/app_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/webview_harness.hpp"

namespace tw_test {

void write_archive(const std::filesystem::path& path, ArchiveKind kind, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    if (kind == ArchiveKind::zip) {
        archive_write_set_format_zip(a);
    } else if (kind == ArchiveKind::tar_xz) {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_xz(a);
    } else {
        archive_write_set_format_7zip(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname_utf8(entry, e.name.c_str());
        // A starting value that the file and dir cases replace; a symlink entry keeps 0644.
        archive_entry_set_perm(entry, 0644);
        // The fixed time keeps the entries independent of the clock at the time of the run.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case ArchiveEntry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, e.perm);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Type::dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case ArchiveEntry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        // Only files have a body. A symlink's `data` already went into the header as its target,
        // and an empty file is complete with its header.
        if (e.type == ArchiveEntry::Type::file && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

void EventLog::add(std::string_view name, boost::json::value payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload));
}

// Returns copies made under the lock, so the caller can examine them while other threads go on
// adding events.
std::vector<boost::json::value> EventLog::of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<boost::json::value> out;
    for (const auto& [n, p] : events_)
        if (n == name) out.push_back(p);
    return out;
}

// Takes no lock itself because `of` does: the mutex is not recursive, and locking it here as well
// would deadlock. An event without a string "state" makes this throw.
std::vector<std::string> EventLog::states(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& v : of(name)) out.emplace_back(v.at("state").as_string());
    return out;
}

std::size_t EventLog::size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

tirvane_wallpaper_lib::update::UpdateEnv RecordedEnv::env(const std::filesystem::path& data) {
    tirvane_wallpaper_lib::update::UpdateEnv e;
    e.data_root = data;
    // The address is read under the lock at each call, not when the environment is made, so a test
    // that holds `mutex` can change `app_url` later and the next call sees it.
    e.app_url = [this] {
        std::lock_guard lock(mutex);
        return app_url;
    };
    e.mpv_url = [this] {
        std::lock_guard lock(mutex);
        return mpv_url;
    };
    // Needs no lock on `mutex`, since the log guards itself with its own.
    e.emit = [this](std::string_view name, boost::json::value payload) { log.add(name, std::move(payload)); };
    e.set_ui_active = [this](bool active) {
        std::lock_guard lock(mutex);
        ui_active.push_back(active);
    };
    e.quit = [this] {
        std::lock_guard lock(mutex);
        ++quits;
    };
    return e;
}

ClientRoute::ClientRoute(std::vector<std::string> entries, std::string ca) {
    tirvane_wallpaper_lib::update::set_client_preparer(
        [entries = std::move(entries), ca = std::move(ca)](wallpaper_core::http::Client& c) {
            wallpaper_core::http::ClientTestHooks::connect_to(c, entries);
            if (!ca.empty()) wallpaper_core::http::ClientTestHooks::ca_file(c, ca);
        });
}

// An empty preparer replaces whatever is set; an earlier one is not brought back, so two routes
// alive at once do not nest.
ClientRoute::~ClientRoute() { tirvane_wallpaper_lib::update::set_client_preparer({}); }

OpenerStandIn::OpenerStandIn() {
    const auto log = bin_.path() / "open.log";
    // The script appends each argument on a line of its own, so the log's first line is the first
    // argument of the first opening recorded.
    write_text(bin_.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    std::filesystem::permissions(bin_.path() / "xdg-open", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str(), 1);
}

OpenerStandIn::~OpenerStandIn() { ::setenv("PATH", old_path_.c_str(), 1); }

std::string OpenerStandIn::next_opened() {
    const auto log = bin_.path() / "open.log";
    std::string line;
    if (!eventually([&] { return !(line = slurp(log)).empty(); }, std::chrono::seconds(10))) return {};
    // Removing the log makes the next call wait for a new opening instead of returning this one
    // again.
    std::filesystem::remove(log);
    return line.substr(0, line.find('\n'));
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so the search runs from the end. In "42 (a) b) S 1" the last ')' is at index 8
    // and the state letter at 10, two further on.
    auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace tw_test
