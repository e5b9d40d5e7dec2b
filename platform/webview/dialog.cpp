#include "platform/webview/dialog.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace webview::dialog {

using base::failf;
using base::Result;

std::vector<std::string> zenity_arguments(const Options& o, bool folder) {
    std::vector<std::string> args = {o.program.string(), "--file-selection"};
    if (!o.title.empty()) args.push_back("--title=" + o.title);
    if (folder) args.push_back("--directory");
    if (o.multiple && !folder) {
        args.push_back("--multiple");
        args.push_back("--separator=\n");
    }
    if (!o.directory.empty()) {
        auto dir = o.directory.string();
        if (!dir.ends_with('/')) dir += '/';
        args.push_back("--filename=" + dir);
    }
    if (!folder) {
        for (auto& f : o.filters) {
            std::string patterns;
            for (auto& e : f.extensions) patterns += (patterns.empty() ? "" : " ") + (e == "*" ? "*" : "*." + e);
            if (!patterns.empty()) args.push_back("--file-filter=" + (f.name.empty() ? patterns : f.name + " | " + patterns));
        }
    }
    return args;
}

namespace {
// Runs the dialog; its standard output, or none when the user cancelled.
Result<std::optional<std::string>> run(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return failf("pipe: {}", std::strerror(errno));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return failf("cannot start {}: {}", args[0], std::strerror(rc));
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::optional<std::string>(text);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return std::optional<std::string>();  // cancelled
    return failf("{} failed (status {})", args[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

std::vector<std::filesystem::path> lines(const std::string& text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) out.emplace_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}
}  // namespace

Result<std::optional<std::vector<std::filesystem::path>>> pick_files(const Options& o) {
    auto r = run(zenity_arguments(o, false));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::vector<std::filesystem::path>>();
    auto paths = lines(**r);
    if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>();
    return std::optional(paths);
}

Result<std::optional<std::filesystem::path>> pick_file(const Options& o) {
    Options single = o;
    single.multiple = false;
    auto r = pick_files(single);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::filesystem::path>();
    return std::optional((**r).front());
}

Result<std::optional<std::filesystem::path>> pick_folder(const Options& o) {
    auto r = run(zenity_arguments(o, true));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::filesystem::path>();
    auto paths = lines(**r);
    if (paths.empty()) return std::optional<std::filesystem::path>();
    return std::optional(paths.front());
}

}  // namespace webview::dialog
