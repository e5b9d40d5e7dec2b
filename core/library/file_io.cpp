#include "core/library/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_replace.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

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
    // Side-cars are rewritten often and any old or new copy will do after a crash: no folder sync.
    static constexpr base::ReplaceOptions kLibraryWrite{.temporary = base::TemporaryName::PerWriter,
                                                  .mode = 0666,
                                                  .sync_folder = false,
                                                  .keep_temporary_on_failure = false};
    if (auto r = base::replace_file_contents(target, content, kLibraryWrite); !r) return fail(fs_error_text(r.error().error));
    return {};
}

}  // namespace wallpaper_core::library
