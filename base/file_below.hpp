#pragma once
// Writing inside one of the program's own folders (tmp, a library folder, skins, the update
// cache) without following a link below it. Anyone who can write there can plant a link named
// like the next file or a linked sub-folder on its way; every name below the folder is opened
// with O_NOFOLLOW, so such a write is refused and nothing outside the folder is touched. The
// folder itself may be a link: whoever configured it chose where it leads.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/file_replace.hpp"

namespace base {

// An open file descriptor, closed with its owner.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Where a walk below a folder stopped.
struct BelowFailure {
    std::filesystem::path at;  // the path that could not be opened or made
    int error = 0;             // errno: ELOOP for a link on the way, EINVAL for a name that is no plain name
};
template <class T>
using BelowResult = std::expected<T, BelowFailure>;

// "{at}: a link is not followed", "{at}: not a plain path below its folder" or "{at}: {system text}".
std::string below_text(const BelowFailure& f);

// `rel` is not empty and made of plain names only: not absolute, no "." or "..", no trailing separator.
bool is_plain_relative(const std::filesystem::path& rel);

// `target` written relative to `root` when it lies lexically below it, only plain names on the
// way (no "." or "..", no trailing separator); nothing otherwise.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& target);

// A failed replace_file_below or copy_file_below: below_text for a stop on the way, else
// "{step}: {system text}".
std::string replace_failure_text(const ReplaceFailure& f);

// Opens the folder root/rel (rel empty: root itself) entering no link below root. With `create`
// missing folders are made (0777 before the umask); a link on the way is never made into one.
BelowResult<UniqueFd> open_folder_below(const std::filesystem::path& root, const std::filesystem::path& rel,
                                        bool create);

// Opens root/rel for writing, O_CREAT | O_NOFOLLOW and `flags` (O_TRUNC, O_EXCL, O_APPEND), its
// folders made when `create_folders`. A link at rel itself or on its way is refused (ELOOP).
BelowResult<UniqueFd> open_file_below(const std::filesystem::path& root, const std::filesystem::path& rel, int flags,
                                      mode_t mode, bool create_folders);

// replace_file_contents for root/rel: the folders are made and entered without following a
// link below root, and the temporary file is made beside the target in the folder opened that
// way. A link at the target's name is replaced by the file, never written through. A link on
// the way fails CreateFolder with ELOOP and `at` naming it.
ReplaceResult replace_file_below(const std::filesystem::path& root, const std::filesystem::path& rel,
                                 std::string_view content, const ReplaceOptions& options = {});

// As replace_file_below with the bytes of the regular file `source` (links followed: it is
// what the person chose). A source that cannot be read fails Write with its errno.
ReplaceResult copy_file_below(const std::filesystem::path& source, const std::filesystem::path& root,
                              const std::filesystem::path& rel, const ReplaceOptions& options = {});

}  // namespace base
