/*
 * Fills a table of libarchive functions at run time and hands it out through archive_api, so that
 * extract_archive can call them without linking the library.
 */
#include "app/update/archive_lib.hpp"

#include "base/shared_library.hpp"

namespace tirvane_wallpaper_lib::update {
namespace {

base::Status fill(const base::SharedLibrary& lib, ArchiveApi& api) {
    // Each name serves as both the table member and the exported symbol, so a new function needs a
    // member in ArchiveApi and a line here.
    const base::Status resolved[] = {
#define TW_ENTRY(name) lib.resolve(api.name, #name)
        TW_ENTRY(archive_read_new),
        TW_ENTRY(archive_read_support_format_zip),
        TW_ENTRY(archive_read_support_format_7zip),
        TW_ENTRY(archive_read_support_format_tar),
        TW_ENTRY(archive_read_support_filter_all),
        TW_ENTRY(archive_read_open_fd),
        TW_ENTRY(archive_read_next_header),
        TW_ENTRY(archive_read_data),
        TW_ENTRY(archive_read_free),
        TW_ENTRY(archive_error_string),
        TW_ENTRY(archive_entry_pathname_utf8),
        TW_ENTRY(archive_entry_pathname),
        TW_ENTRY(archive_entry_filetype),
        TW_ENTRY(archive_entry_hardlink),
        TW_ENTRY(archive_entry_symlink),
        TW_ENTRY(archive_entry_perm),
#undef TW_ENTRY
    };
    // One missing symbol fails the whole table; the first in list order is reported.
    for (const base::Status& s : resolved)
        if (!s) return s;
    return {};
}

constinit base::LazyLibrary<ArchiveApi> g_archive{kArchiveLibrary, &fill};

}  // namespace

base::Result<const ArchiveApi*> archive_api() { return g_archive.get(); }

}  // namespace tirvane_wallpaper_lib::update
