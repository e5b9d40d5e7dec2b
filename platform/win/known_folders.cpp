/*
 * Resolves per-user folders from environment variables first, then from the home folder, and finds
 * the running executable through /proc. For the videos folder, a small parser of the user-dirs
 * file sits between the environment and the default below home. Each helper answers with nothing
 * when its source gives no usable path, and the caller then moves on to the next source.
 */
#include "platform/win/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "base/file_read.hpp"
#include "base/log.hpp"

namespace fs = std::filesystem;
using base::Result;
using base::failf;

namespace win {

namespace {

// Unset, empty and relative values all count as absent, so callers need just one test before
// falling back.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> home_folder() {
    if (auto h = absolute_env("HOME")) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so `found` must be tested too. pw_dir
    // points into `buf`; the returned path copies it before `buf` is freed.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// XDG_VIDEOS_DIR from a user-dirs.dirs file: a line XDG_VIDEOS_DIR="$HOME/sub" or "/abs".
// The file is meant to be sourced by a shell; only this documented subset is understood.
std::optional<fs::path> user_dirs_videos(const fs::path& home) {
    fs::path file;
    if (auto c = absolute_env("XDG_CONFIG_HOME")) file = *c / "user-dirs.dirs";
    else file = home / ".config" / "user-dirs.dirs";
    int error = 0;
    auto text = base::read_regular_file(file, base::kConfigFileCap, &error);
    if (!text) {
        // Unreadable counts as absent: the default folder is used.
        if (error != ENOENT && error != ENOTDIR) base::log::warn("win::known_folders", "read {}", text.error().message());
        return std::nullopt;
    }
    std::string_view rest_of_file = *text;
    while (!rest_of_file.empty()) {
        const auto end = rest_of_file.find('\n');
        std::string_view l = rest_of_file.substr(0, end);
        // The line is consumed before it is parsed, so every `continue` below moves on to the next
        // one. A last line without a newline consumes the rest.
        rest_of_file.remove_prefix(end == std::string_view::npos ? rest_of_file.size() : end + 1);
        while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (!l.starts_with(key)) continue;
        l.remove_prefix(key.size());
        if (l.size() < 2 || l.front() != '"') continue;
        auto close = l.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string value;
        for (size_t i = 1; i < close; ++i) {
            // A backslash is dropped and the character after it is taken literally.
            if (l[i] == '\\' && i + 1 < close) ++i;
            value += l[i];
        }
        if (value.starts_with("$HOME")) {
            std::string_view rest = std::string_view(value).substr(5);
            // Rejects a longer variable name such as $HOMEDIR, which merely starts the same way.
            if (!rest.empty() && rest.front() != '/') continue;
            while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            // For "$HOME/Clips" the rest is now "Clips", giving home/Clips. Had the slash stayed,
            // operator/ would take the rest as absolute and discard `home`.
            return rest.empty() ? home : home / fs::path(rest);
        }
        if (!value.empty() && value.front() == '/') return fs::path(value);
    }
    return std::nullopt;
}

}  // namespace

Result<fs::path> get_known_folder_path(KnownFolder folder) {
    if (folder == KnownFolder::LocalAppData)
        if (auto d = absolute_env("XDG_DATA_HOME")) return *d;
    if (folder == KnownFolder::Videos)
        if (auto d = absolute_env("XDG_VIDEOS_DIR")) return *d;
    // Looked up after the variables, so a folder set through them is found even for a user without
    // a home folder.
    auto home = home_folder();
    if (!home) return failf("no home folder for user {}", getuid());
    switch (folder) {
    case KnownFolder::LocalAppData: return *home / ".local" / "share";
    case KnownFolder::Videos:
        if (auto d = user_dirs_videos(*home)) return *d;
        return *home / "Videos";
    case KnownFolder::Profile: return *home;
    }
    // Reached only by a value outside the enumerators.
    return failf("unknown known folder");
}

Result<fs::path> module_file_path() {
    std::error_code ec;
    // The kernel keeps this link, so the answer depends neither on argv[0] nor on the working
    // directory.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("GetModuleFileNameW failed: {}", ec.message());
    return p;
}

std::optional<fs::path> drive_root(char) { return std::nullopt; }

}  // namespace win
