#pragma once
// Moving files and folders the way MoveFileExW without MOVEFILE_REPLACE_EXISTING does: nothing
// that exists at the target is ever replaced, and a move to another volume is a copy followed
// by a removal of the source. Links are moved and copied as links, never followed.
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

namespace win {

struct FileOpError {
    enum class Step {
        rename,       // the rename itself failed (and was not a cross-device failure)
        copy_file,    // a file, or a link, could not be copied
        copy_folder,  // a folder could not be created or read while copying
        remove,       // the source could not be removed after it was copied
    };
    Step step = Step::rename;
    std::error_code code;
    std::filesystem::path path;  // the entry the step failed on (for `remove`, the source)
};
using FileOpStatus = std::expected<void, FileOpError>;

// Renames `from` to `to`; fails with EEXIST when anything is at `to` (also an empty folder,
// which a plain rename would replace). Where the file system has no no-replace rename, files
// are linked and unlinked (still atomic); folders are renamed after a check for the target.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A plain rename, which replaces a file at `to` (through the same test hook).
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies one file, or recreates one link, at `to`; fails with EEXIST when `to` exists. The
// copy keeps the source's permission bits and modification time; a partial copy is removed.
std::error_code copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the folder `from` as the new folder `to` (its parent must exist; `to` must not).
// Folder links and file links are recreated, never followed, so the copy cannot leave the tree
// or loop. Entries whose kind cannot be read are skipped. Stops at the first failure and keeps
// what it copied. A target inside the source is refused (EINVAL).
FileOpStatus copy_tree_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// rename_no_replace; only when that fails with EXDEV, a copy (file, link or folder tree) to
// `to` and then the removal of `from`. Any other rename failure is the answer.
FileOpStatus move_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces the rename system call of rename_no_replace and rename_replacing for tests: the hook returns an errno
// value to fail with, or 0 to let the real rename run. One hook per process; empty restores.
using RenameHook = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
void set_rename_hook(RenameHook hook);

}  // namespace win
