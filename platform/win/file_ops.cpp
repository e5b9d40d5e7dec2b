/*
 * Renames, copies and moves files and folders, reporting an existing target as an error except in
 * rename_replacing. A move tries a plain rename first and turns to copying and then deleting only
 * when the two paths lie on different file systems. Folder copies recurse, handing each entry that
 * is not a folder to the single-file copy, which recreates links and copies the bytes of regular
 * files. Errors travel as errno values, and the folder and move functions add the step and path
 * that failed. The one shared state is the rename hook, which both rename functions ask before
 * touching the disk.
 */
#include "platform/win/file_ops.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win {

namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int err) { return {err, std::system_category()}; }

std::mutex hook_mutex;  // guards rename_hook
RenameHook rename_hook;

// The hook is copied under the lock and called after it is released, so a hook may call
// set_rename_hook without deadlock. 0 lets the real rename go ahead; another value is returned as
// its errno.
int hooked_error(const fs::path& from, const fs::path& to) {
    RenameHook hook;
    {
        std::lock_guard lock(hook_mutex);
        hook = rename_hook;
    }
    return hook ? hook(from, to) : 0;
}

// For file systems without RENAME_NOREPLACE.
std::error_code rename_checked(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_code(errno);
    // Folders cannot be hard-linked, so they go straight to the check and rename below.
    if (!S_ISDIR(st.st_mode)) {
        // A hard link fails on an existing target, so link + unlink never replaces.
        if (::link(from.c_str(), to.c_str()) == 0) {
            if (::unlink(from.c_str()) != 0) {
                // errno is saved before the next unlink can overwrite it. Removing the new name
                // leaves the file under its old one only.
                const int err = errno;
                ::unlink(to.c_str());
                return errno_code(err);
            }
            return {};
        }
        // EXDEV must reach move_path unchanged, since it starts the copy there. Other link
        // failures, such as a file system without hard links, fall through to the rename.
        if (errno == EEXIST || errno == EXDEV) return errno_code(errno);
    }
    // lstat, so that a dangling link at the target counts as existing too.
    struct stat target {};
    if (::lstat(to.c_str(), &target) == 0) return errno_code(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

// Owns one descriptor and closes it at the end of the scope. After release() the caller must close
// it, and the destructor does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Copies from the current positions to the end of `in`. The null offsets make copy_file_range
// advance the files' own positions, so the read and write fallback carries on where it stopped
// instead of starting over.
std::error_code copy_bytes(int in, int out) {
    bool use_range = true;
    std::vector<char> buffer;
    for (;;) {
        if (use_range) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These codes mean the kernel or this pair of files does not support the call, so
            // plain reads and writes may still work. Anything else is a real failure.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno_code(errno);
            use_range = false;
            buffer.resize(1 << 16);
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_code(errno);
        }
        // write may take less than it was given: of 65536 bytes it may take 40000, and the next
        // round writes the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno_code(errno);
            }
            done += w;
        }
    }
}

std::error_code copy_regular(const fs::path& from, const fs::path& to) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the type check
    // below then refuses. O_NOFOLLOW makes a link in the last component an error.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) return errno_code(errno);
    struct stat st {};
    // Asks the open descriptor, not the path, so type, mode and times belong to the very file
    // being read.
    if (::fstat(in.get(), &st) != 0) return errno_code(errno);
    if (!S_ISREG(st.st_mode)) return errno_code(S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP);
    // O_EXCL makes an existing target fail with EEXIST. The file stays private to its owner until
    // its contents are complete.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return errno_code(errno);
    // For use only once the target has been created here, since it deletes it. The error arrives
    // by value, so close and unlink cannot change it.
    auto fail = [&](int err) {
        ::close(out.release());
        ::unlink(to.c_str());
        return errno_code(err);
    };
    if (auto ec = copy_bytes(in.get(), out.get())) return fail(ec.value());
    // Set explicitly because the umask would trim a mode given to open, and after the data because
    // writing can clear the set-user-ID and set-group-ID bits.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);  // times are a courtesy: a file system without them still gets the copy
    // close can report a write error that was delayed until now, so its result decides whether the
    // copy stands. Releasing first stops the destructor from closing the descriptor a second time.
    if (::close(out.release()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return errno_code(err);
    }
    return {};
}

// Copies the link's text unchanged, so a relative link is resolved from its new place. symlink
// fails if `to` exists.
std::error_code copy_link(const fs::path& from, const fs::path& to) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return errno_code(errno);
        // readlink cuts a long target without an error, so a completely filled buffer may be
        // incomplete. It is doubled, 256 to 512 and on, until there is room to spare.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    if (::symlink(target.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

// Compares whole components, so /a/bc is not within /a/b. A path counts as within itself.
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Creates `to` itself, so an existing one is an error. A failure stops the walk and leaves what
// was already copied in place.
FileOpStatus copy_folder(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return std::unexpected(FileOpError{FileOpError::Step::copy_folder, errno_code(errno), from});
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(FileOpError{FileOpError::Step::copy_folder, errno_code(ENOTDIR), from});
    // Owner access first so a read-only source folder can still be filled; its own bits at the end.
    if (::mkdir(to.c_str(), 0700) != 0)
        return std::unexpected(FileOpError{FileOpError::Step::copy_folder, errno_code(errno), to});
    std::error_code ec;
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(FileOpError{FileOpError::Step::copy_folder, ec, from});
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(FileOpError{FileOpError::Step::copy_folder, ec, from});
        const fs::path source = it->path();
        const fs::path target = to / source.filename();
        std::error_code kind_ec;
        // The entry's own type, not that of a link's target: a link to a folder is copied as a
        // link and never entered, which also avoids endless loops.
        const fs::file_status own = it->symlink_status(kind_ec);
        if (kind_ec) continue;  // cannot be read
        if (fs::is_directory(own)) {
            if (auto s = copy_folder(source, target); !s) return s;
            continue;
        }
        if (auto copy_ec = copy_file_no_replace(source, target))
            return std::unexpected(FileOpError{FileOpError::Step::copy_file, copy_ec, source});
    }
    // A failed increment can end the loop before the check inside it runs, so the error is looked
    // at again here.
    if (ec) return std::unexpected(FileOpError{FileOpError::Step::copy_folder, ec, from});
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
        return std::unexpected(FileOpError{FileOpError::Step::copy_folder, errno_code(errno), to});
    return {};
}

}  // namespace

// An empty hook turns the interception off.
void set_rename_hook(RenameHook hook) {
    std::lock_guard lock(hook_mutex);
    rename_hook = std::move(hook);
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
    if (const int err = hooked_error(from, to)) return errno_code(err);
    // The kernel checks the target and renames in one step, so no other process can create the
    // target in between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    // EINVAL is also "a folder into itself"; the checked rename gives that answer again.
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) return rename_checked(from, to);
    return errno_code(err);
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
    if (const int err = hooked_error(from, to)) return errno_code(err);
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code(errno);
    return {};
}

// lstat keeps a link from being followed, so the link itself is copied and not the file it points
// to.
std::error_code copy_file_no_replace(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno_code(errno);
    if (S_ISLNK(st.st_mode)) return copy_link(from, to);
    return copy_regular(from, to);
}

// Refuses a target inside the source, such as /a to /a/b, before creating anything; the walk could
// otherwise meet its own output. weakly_canonical resolves links and accepts a path whose last
// parts do not exist yet, as the target's normally do not.
FileOpStatus copy_tree_no_replace(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::path source_real = fs::weakly_canonical(from, ec);
    if (ec) return std::unexpected(FileOpError{FileOpError::Step::copy_folder, ec, from});
    const fs::path target_real = fs::weakly_canonical(to, ec);
    if (ec) return std::unexpected(FileOpError{FileOpError::Step::copy_folder, ec, to});
    if (is_within(target_real, source_real))
        return std::unexpected(FileOpError{FileOpError::Step::copy_folder, errno_code(EINVAL), to});
    return copy_folder(from, to);
}

FileOpStatus move_path(const fs::path& from, const fs::path& to) {
    const std::error_code renamed = rename_no_replace(from, to);
    if (!renamed) return {};
    // Only a move across file systems goes on to copying. An existing target, for example, is
    // reported as a failed rename.
    if (renamed.value() != EXDEV) return std::unexpected(FileOpError{FileOpError::Step::rename, renamed, from});

    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        return std::unexpected(FileOpError{FileOpError::Step::copy_file, errno_code(errno), from});
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        if (auto copied = copy_tree_no_replace(from, to); !copied) return copied;
        fs::remove_all(from, ec);
    } else {
        if (auto copy_ec = copy_file_no_replace(from, to))
            return std::unexpected(FileOpError{FileOpError::Step::copy_file, copy_ec, from});
        fs::remove(from, ec);
    }
    // This step tells the caller that the copy is already at `to`, while some or all of the source
    // is still there.
    if (ec) return std::unexpected(FileOpError{FileOpError::Step::remove, ec, from});
    return {};
}

}  // namespace win
