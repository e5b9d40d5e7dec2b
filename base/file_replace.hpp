#pragma once
// Replacing a whole file so that the target is always either the old or the new complete file:
// the content goes to a temporary sibling, is flushed to disk and renamed over the target.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace base {

// How the temporary sibling of `target` is named.
enum class TemporaryName {
    Fixed,       // target + ".tmp"; a stale one is overwritten
    PerProcess,  // target + ".<pid>.tmp"; a stale one is overwritten
    PerWriter,   // target + ".<pid>-<n>.tmp", created exclusively: concurrent writers never share it
};

struct ReplaceOptions {
    TemporaryName temporary = TemporaryName::PerWriter;
    unsigned mode = 0666;  // of a new temporary file, before the umask
    // Flushes the content to the disk before the rename, so that a crash never leaves a renamed
    // empty file. A file nothing is lost with (one rewritten at every start) may skip the wait.
    bool flush = true;
    // Syncs the folder after the rename so the rename itself survives a crash; a folder that
    // cannot be synced does not fail the write.
    bool sync_folder = true;
    // Leaves a temporary file this write created on failure, for stores whose contract says it
    // may remain (the next write overwrites it).
    bool keep_temporary_on_failure = false;
};

enum class ReplaceStep { CreateFolder, OpenTemporary, Write, Flush, Close, Rename };

struct ReplaceFailure {
    ReplaceStep step;
    // The file system's code for CreateFolder; errno (generic category) for every other step.
    std::error_code error;
    // A write below a folder (file_below.hpp) that stopped on the way: the path it stopped at.
    std::filesystem::path at;
};

using ReplaceResult = std::expected<void, ReplaceFailure>;

// "create folder", "open temporary file", "write", "flush", "close", "replace".
std::string_view step_text(ReplaceStep step);

// Creates the parent folder and replaces `target` with `content`. On failure `target` is left
// as it was.
ReplaceResult replace_file_contents(const std::filesystem::path& target, std::string_view content,
                                    const ReplaceOptions& options = {});

}  // namespace base
