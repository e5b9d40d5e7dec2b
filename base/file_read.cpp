/*
 * Reads a file through a single descriptor: open, check type and size with fstat, then read to the
 * end. The checks and the reads concern the same file even if the path is renamed meanwhile. The
 * size fstat reports just sets the first buffer; the cap is enforced again as the buffer grows.
 */
#include "base/file_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::unexpected<Error> failed(const std::filesystem::path& p, int code, int* error, std::string_view why) {
    if (error) *error = code;
    return failf("{}: {}", p.string(), why);
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& p, std::size_t cap, int* error) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (f.fd < 0) {
        // Saved at once, since building the message may change errno.
        const int e = errno;
        return failed(p, e, error, std::strerror(e));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        const int e = errno;
        return failed(p, e, error, std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) return failed(p, EINVAL, error, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > cap)
        return failed(p, EFBIG, error, fmt::format("larger than {} bytes", cap));

    // The size may change while reading: read to the end, but never past the cap.
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        // The first buffer is one byte larger than the reported size, so an unchanged file reaches
        // its end without growing it. With cap 100 and a 10-byte file it starts at 11 and, once
        // full, grows to min(101, 4118) = 101; filling that too proves the file is above the cap.
        if (used == out.size()) {
            if (out.size() > cap) return failed(p, EFBIG, error, fmt::format("larger than {} bytes", cap));
            out.resize(std::min(cap + 1, out.size() * 2 + 4096));
        }
        const ssize_t n = ::read(f.fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            return failed(p, e, error, std::strerror(e));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > cap) return failed(p, EFBIG, error, fmt::format("larger than {} bytes", cap));
    out.resize(used);
    return out;
}

}  // namespace base
