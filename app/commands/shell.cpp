#include "app/commands/shell.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/ascii.hpp"
#include "platform/win/process.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
using base::fail;
using base::failf;
using base::Status;

fs::path find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    return {};
}

namespace {

Status open_with_desktop(const std::string& argument) {
    auto program = find_on_path("xdg-open");
    if (program.empty()) return fail("xdg-open not found");
    auto child = win::Process::spawn(program, {argument});
    if (!child) return fail(std::move(child.error()));
    return {};  // dropping the handle leaves it running; it is reaped in the background
}

// An absolute http or https address with a host. Browsers take characters a strict URI
// parser refuses ("|", "^"), so only the scheme, the host and the absence of blanks and
// control characters are checked.
bool is_web_address(std::string_view target) {
    std::string_view rest;
    for (std::string_view scheme : {"http://", "https://"})
        if (target.size() > scheme.size() && base::ascii_iequals(target.substr(0, scheme.size()), scheme))
            rest = target.substr(scheme.size());
    if (rest.empty()) return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c == 0x7f) return false;
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                        : authority.substr(0, authority.find(':'));
    return !host.empty() && host != "[";
}

}  // namespace

Status shell_open(std::string_view target) {
    if (!is_web_address(target)) return failf("only http and https addresses can be opened: {}", target);
    return open_with_desktop(std::string(target));
}

Status reveal_in_explorer(const fs::path& path) {
    if (path.empty()) return fail("empty path");
    fs::path absolute = (path.is_absolute() ? path : fs::absolute(path)).lexically_normal();
    std::error_code ec;
    // Nothing here can select an item in the file manager, so a folder opens itself.
    fs::path folder = fs::is_directory(absolute, ec) ? absolute : absolute.parent_path();
    if (folder.empty()) folder = "/";
    // An absolute path never passes for an option of xdg-open.
    return open_with_desktop(folder.string());
}

}  // namespace tirvane_wallpaper_lib
