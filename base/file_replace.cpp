/*
 * Writes a temporary file beside the target and renames it over the target as the last step that
 * can fail. The public functions differ in how they reach the folder and where the bytes come
 * from: they hand an open folder descriptor and a Filler to replace_in_folder, which does the
 * rest. Temporary and target are both named relative to that descriptor, so they stay in one
 * folder even if its path is changed during the write.
 */
#include "base/file_replace.hpp"

#include <atomic>
#include <cerrno>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_below.hpp"

namespace base {

namespace fs = std::filesystem;

namespace {

std::string temporary_name(const std::string& name, TemporaryName naming) {
    // Shared by all threads of the process: the pid separates processes and the counter separates
    // writes within one, as in a.json.1234-0.tmp and then a.json.1234-1.tmp. Relaxed order is
    // enough because the number has to be unique and orders no other data.
    static std::atomic<unsigned> counter{0};
    switch (naming) {
    case TemporaryName::Fixed: return name + ".tmp";
    case TemporaryName::PerProcess: return fmt::format("{}.{}.tmp", name, ::getpid());
    case TemporaryName::PerWriter:
        return fmt::format("{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
    }
    return name + ".tmp";
}

std::unexpected<ReplaceFailure> failed(ReplaceStep step, int err) {
    return std::unexpected(ReplaceFailure{step, std::error_code(err, std::generic_category()), {}});
}

// Writes everything to `fd`; 0 or errno.
using Filler = std::function<int(int fd)>;

int write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    // write may take fewer bytes than asked: if it takes 4 of 10, the next call starts at offset 4
    // with 6 left. Empty content makes no call and succeeds.
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int copy_from(int fd, const fs::path& source) {
    // Runs as a Filler, after the temporary file exists, so an unreadable source is reported as a
    // Write failure and the target is untouched. O_NONBLOCK keeps a FIFO from blocking the open
    // until the type check below refuses it.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno;
    const UniqueFd owner(in);
    struct stat st {};
    if (::fstat(in, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    std::vector<char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (const int err = write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return err;
    }
}

int open_temporary(int dfd, const std::string& tmp, const ReplaceOptions& options) {
    const bool exclusive = options.temporary == TemporaryName::PerWriter;
    // Never through a link: a stale temporary that is one is removed, not followed.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    // Applies when the open creates the file. A stale temporary that is truncated instead keeps
    // its own permissions, and the rename carries them to the target.
    const auto mode = static_cast<mode_t>(options.mode);
    int fd = ::openat(dfd, tmp.c_str(), flags, mode);
    // One retry, again with O_NOFOLLOW, so a link put back in between fails the write. An
    // exclusive name is not retried: whatever already holds it is left alone.
    if (fd < 0 && errno == ELOOP && !exclusive && ::unlinkat(dfd, tmp.c_str(), 0) == 0)
        fd = ::openat(dfd, tmp.c_str(), flags, mode);
    return fd;
}

// The replacement of `name` inside the open folder `dfd`.
ReplaceResult replace_in_folder(int dfd, const std::string& name, const Filler& fill, const ReplaceOptions& options) {
    const std::string tmp = temporary_name(name, options.temporary);
    const int fd = open_temporary(dfd, tmp, options);
    // Nothing to clean up: the name may belong to a folder or another writer.
    if (fd < 0) return failed(ReplaceStep::OpenTemporary, errno);
    // Used once the temporary is this write's own. `err` is passed by value, so the unlink cannot
    // overwrite the code being reported.
    auto give_up = [&](ReplaceStep step, int err) {
        if (!options.keep_temporary_on_failure) ::unlinkat(dfd, tmp.c_str(), 0);
        return failed(step, err);
    };
    if (const int err = fill(fd)) {
        ::close(fd);
        return give_up(ReplaceStep::Write, err);
    }
    // Flushed before the rename: after a crash the target is the old or the new file, never a
    // renamed empty one.
    if (options.flush && ::fsync(fd) != 0) {
        // Saved before close, which may set errno itself.
        const int err = errno;
        ::close(fd);
        return give_up(ReplaceStep::Flush, err);
    }
    // Some file systems report a failed write as late as close, so this is checked before the
    // rename. The descriptor is not closed a second time on failure.
    if (::close(fd) != 0) return give_up(ReplaceStep::Close, errno);
    // Both names are in the same folder, so the rename is atomic and readers see the old or the
    // new file. It replaces the name: a link there is replaced, not followed, and the old file's
    // permissions are not carried over.
    if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) return give_up(ReplaceStep::Rename, errno);
    // The target is already replaced here, so the result is ignored.
    if (options.sync_folder) ::fsync(dfd);
    return {};
}

ReplaceResult replace_below(const fs::path& root, const fs::path& rel, const Filler& fill,
                            const ReplaceOptions& options) {
    if (!is_plain_relative(rel))
        return std::unexpected(
            ReplaceFailure{ReplaceStep::CreateFolder, std::error_code(EINVAL, std::generic_category()), root / rel});
    auto folder = open_folder_below(root, rel.parent_path(), true);
    if (!folder)
        return std::unexpected(ReplaceFailure{ReplaceStep::CreateFolder,
                                              std::error_code(folder.error().error, std::generic_category()),
                                              std::move(folder.error().at)});
    return replace_in_folder(folder->get(), rel.filename().native(), fill, options);
}

}  // namespace

std::string_view step_text(ReplaceStep step) {
    switch (step) {
    case ReplaceStep::CreateFolder: return "create folder";
    case ReplaceStep::OpenTemporary: return "open temporary file";
    case ReplaceStep::Write: return "write";
    case ReplaceStep::Flush: return "flush";
    case ReplaceStep::Close: return "close";
    case ReplaceStep::Rename: return "replace";
    }
    return "replace";
}

ReplaceResult replace_file_contents(const fs::path& target, std::string_view content, const ReplaceOptions& options) {
    // A bare name such as a.txt has no parent path, and the current folder is opened instead.
    // Links in the folder's path are followed here, unlike in replace_below.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(ReplaceFailure{ReplaceStep::CreateFolder, ec, {}});
    }
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return failed(ReplaceStep::CreateFolder, errno);
    // replace_in_folder borrows the descriptor; this owner closes it on return.
    const UniqueFd owner(dfd);
    return replace_in_folder(dfd, target.filename().native(), [&](int fd) { return write_all(fd, content); }, options);
}

ReplaceResult replace_file_below(const fs::path& root, const fs::path& rel, std::string_view content,
                                 const ReplaceOptions& options) {
    return replace_below(root, rel, [&](int fd) { return write_all(fd, content); }, options);
}

ReplaceResult copy_file_below(const fs::path& source, const fs::path& root, const fs::path& rel,
                              const ReplaceOptions& options) {
    return replace_below(root, rel, [&](int fd) { return copy_from(fd, source); }, options);
}

}  // namespace base
