/*
 * Walks from a folder to a name below it one component at a time, opening each with openat
 * relative to the descriptor of the folder before it. O_NOFOLLOW covers just the last name of a
 * path, so one open of the whole path would still follow links in the middle. Paths are checked
 * lexically before the walk, and a stop carries the path reached with its errno, which the text
 * functions turn into a message.
 */
#include "base/file_below.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

namespace {

std::unexpected<BelowFailure> stopped(fs::path at, int err) { return std::unexpected(BelowFailure{std::move(at), err}); }

// A name that failed to open as a folder or file: ELOOP when it is a link, whatever the open said.
int refusal(int dfd, const char* name, int err) {
    // A link opened with O_DIRECTORY and O_NOFOLLOW may report ENOTDIR, and with O_EXCL EEXIST, so
    // the name itself is looked at again. `err` was taken by value beforehand, since fstatat can
    // change errno.
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::string below_text(const BelowFailure& f) {
    if (f.error == ELOOP) return fmt::format("{}: a link is not followed", f.at.native());
    if (f.error == EINVAL) return fmt::format("{}: not a plain path below its folder", f.at.native());
    return fmt::format("{}: {}", f.at.native(), std::strerror(f.error));
}

std::string replace_failure_text(const ReplaceFailure& f) {
    // A stop on the way down fills `at`; a failure inside the folder reached leaves it empty and
    // is told by its step.
    if (!f.at.empty()) return below_text({f.at, f.error.value()});
    return fmt::format("{}: {}", step_text(f.step), f.error.message());
}

bool is_plain_relative(const fs::path& rel) {
    if (rel.empty() || rel.has_root_path()) return false;
    for (const fs::path& part : rel)
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

std::optional<fs::path> relative_below(const fs::path& root, const fs::path& target) {
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r) {
        if (r->empty()) continue;  // a trailing separator of the root
        // Whole components are compared: /a/bc is not below /a/b, while root /a/b/ and target
        // /a/b/c/d leave c/d.
        if (t == target.end() || *t != *r) return std::nullopt;
        ++t;
    }
    fs::path rel;
    for (; t != target.end(); ++t) rel /= *t;
    // Equal paths leave `rel` empty, which is returned as a result and not as a mismatch.
    if (!rel.empty() && !is_plain_relative(rel)) return std::nullopt;
    return rel;
}

BelowResult<UniqueFd> open_folder_below(const fs::path& root, const fs::path& rel, bool create) {
    if (!rel.empty() && !is_plain_relative(rel)) return stopped(root / rel, EINVAL);
    if (create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return stopped(root, ec.value());
    }
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return stopped(root, errno);
    fs::path at = root;
    for (const fs::path& part : rel) {
        at /= part;
        const char* name = part.c_str();
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(folder.get(), name, kFlags);
        if (fd < 0 && errno == ENOENT && create) {
            // Made by someone else in between is fine: it is opened without following below.
            if (::mkdirat(folder.get(), name, 0777) != 0 && errno != EEXIST) return stopped(at, errno);
            fd = ::openat(folder.get(), name, kFlags);
        }
        if (fd < 0) return stopped(at, refusal(folder.get(), name, errno));
        // The move assignment closes the parent, which is no longer needed once its child is open.
        folder = UniqueFd(fd);
    }
    return folder;
}

BelowResult<UniqueFd> open_file_below(const fs::path& root, const fs::path& rel, int flags, mode_t mode,
                                      bool create_folders) {
    if (!is_plain_relative(rel)) return stopped(root / rel, EINVAL);
    // For a bare name such as a.txt the parent path is empty and the folder is root itself.
    auto folder = open_folder_below(root, rel.parent_path(), create_folders);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const fs::path leaf = rel.filename();
    const char* name = leaf.c_str();
    const int fd = ::openat(folder->get(), name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
    if (fd < 0) return stopped(root / rel, refusal(folder->get(), name, errno));
    return UniqueFd(fd);
}

}  // namespace base
