#include "base/file_replace.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace base {

namespace fs = std::filesystem;

namespace {

fs::path temporary_beside(const fs::path& target, TemporaryName naming) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = target;
    switch (naming) {
    case TemporaryName::Fixed: tmp += ".tmp"; break;
    case TemporaryName::PerProcess: tmp += fmt::format(".{}.tmp", ::getpid()); break;
    case TemporaryName::PerWriter:
        tmp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1, std::memory_order_relaxed));
        break;
    }
    return tmp;
}

std::unexpected<ReplaceFailure> failed(ReplaceStep step, int err) {
    return std::unexpected(ReplaceFailure{step, std::error_code(err, std::generic_category())});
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
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected(ReplaceFailure{ReplaceStep::CreateFolder, ec});
    }
    const fs::path tmp = temporary_beside(target, options.temporary);
    const int exclusive = options.temporary == TemporaryName::PerWriter ? O_EXCL : O_TRUNC;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | exclusive, static_cast<mode_t>(options.mode));
    // Nothing to clean up: the name may belong to a folder or another writer.
    if (fd < 0) return failed(ReplaceStep::OpenTemporary, errno);
    auto give_up = [&](ReplaceStep step, int err) {
        if (!options.keep_temporary_on_failure) ::unlink(tmp.c_str());
        return failed(step, err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return give_up(ReplaceStep::Write, err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename: after a crash the target is the old or the new file, never a
    // renamed empty one.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return give_up(ReplaceStep::Flush, err);
    }
    if (::close(fd) != 0) return give_up(ReplaceStep::Close, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(ReplaceStep::Rename, errno);
    if (options.sync_folder) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return {};
}

}  // namespace base
