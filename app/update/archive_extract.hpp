#pragma once
// Archive extraction for the interface package (zip) and the player archive (7z) through
// libarchive's reader, which is opened on the first extraction. Every entry is written by us as
// a plain file opened without following links; link, hard-link and device entries are refused,
// never created. The archive's total size and entry count are bounded so a hostile package
// cannot fill the disk.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace tirvane_wallpaper_lib::update {

enum class ArchiveFormat { zip, seven_zip, tar };

struct ExtractError {
    enum class Kind {
        library,   // libarchive could not be loaded (detail: which, and the loader's text)
        open,      // the file could not be opened
        read,      // not a readable archive, a header or the data could not be read
        bad_name,  // an entry name that could leave the folder (detail: the normalised name)
        special,   // a link, hard link or device entry (detail: the normalised name)
        too_large, // more than the size or entry bound
        mkdir,     // a folder could not be created
        create,    // a file could not be created
        data,      // an entry's data could not be copied
    };
    Kind kind = Kind::read;
    std::string detail;
};

struct ExtractLimits {
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_entries = 100000;
};

// Entry names, zip rules: folder entries (a trailing '/' or '\') are skipped; '\' reads as
// '/'; leading '/' are dropped; empty names, empty or ".." parts and any ':' are refused.
// 7z and tar rules: '\' reads as '/'; a root, a drive or a ".." part is refused; folder entries
// create their folder. A tar may be compressed (xz, gzip); a file entry whose owner may run it
// is written runnable, every other file as plain data.
std::expected<void, ExtractError> extract_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& dest, ArchiveFormat format,
                                                  ExtractLimits limits = {});

}  // namespace tirvane_wallpaper_lib::update
