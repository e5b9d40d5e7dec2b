#include "core/library/file_io.hpp"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return fs_error_text(std::error_code(err, std::generic_category())); }

// A name no other writer uses at the same time, so two writers never share a temporary file.
fs::path temporary_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    std::string name = target.filename().native();
    name += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
    return target.parent_path() / name;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& p, int* error) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    // Side-cars are small: no fstat, the buffer grows when a file is larger. A folder fails
    // its first read with EISDIR.
    std::string out(8192, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

Status write_file_replacing(const fs::path& target, std::string_view content) {
    std::error_code ec;
    if (const fs::path parent = target.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return fail(fs_error_text(ec));
    }
    const fs::path tmp = temporary_beside(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_text(errno));
    auto give_up = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return give_up(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(err));
    }
    return {};
}

}  // namespace wallpaper_core::library
