#pragma once
// libarchive, opened on the first extraction instead of linked: the program needs it only to
// unpack an update, and it brings its XML, compression and crypto libraries along. Its headers
// give the types and constants only; every call goes through this table.
#include <archive.h>
#include <archive_entry.h>

#include "base/result.hpp"

namespace tirvane_wallpaper_lib::update {

inline constexpr const char* kArchiveLibrary = "libarchive.so.13";

struct ArchiveApi {
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_support_format_zip) archive_read_support_format_zip = nullptr;
    decltype(&::archive_read_support_format_7zip) archive_read_support_format_7zip = nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
    decltype(&::archive_read_support_filter_all) archive_read_support_filter_all = nullptr;
    decltype(&::archive_read_open_fd) archive_read_open_fd = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_data) archive_read_data = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_entry_pathname_utf8) archive_entry_pathname_utf8 = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
};

// Opens libarchive on the first call; every later call gives the same table or the same error
// ("cannot load libarchive.so.13: ...").
base::Result<const ArchiveApi*> archive_api();

}  // namespace tirvane_wallpaper_lib::update
