/*
 * Unpacks a zip, 7z or tar archive below a destination folder, one entry at a time and in archive
 * order. Each entry name first goes through place_zip or place_7z, which turn it into a relative
 * path, a skip or a refusal; what remains is written through the base helpers that open folders
 * and files below the destination. The first error ends the run and leaves the files written so
 * far in place, so the caller has to clear the folder, as extract_mpv_archive does.
 */
#include "app/update/archive_extract.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/update/archive_lib.hpp"
#include "base/file_below.hpp"

namespace tirvane_wallpaper_lib::update {

namespace fs = std::filesystem;
using Kind = ExtractError::Kind;

namespace {

std::unexpected<ExtractError> err(Kind kind, std::string detail) {
    return std::unexpected(ExtractError{kind, std::move(detail)});
}

// libarchive gives null when it has recorded no message, and a std::string must not be built from
// null.
std::string reader_text(const ArchiveApi& api, archive* a) {
    const char* s = api.archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Keeps empty parts, because the callers judge them differently: "a//b" gives "a", "" and "b",
// which place_zip refuses and place_7z reads as a/b.
std::vector<std::string_view> split_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// The path below `dest` for an entry, or the refusal. `folder` tells a folder entry.
struct Placed {
    // When set, rel is empty and nothing is created for the entry.
    bool skip = false;
    fs::path rel;
};

std::expected<Placed, ExtractError> place_zip(std::string name, bool is_dir) {
    // A folder is told by its name as well as by its type, so "docs\" is skipped even when the
    // archive does not mark it as a folder.
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) return Placed{true, {}};
    if (is_dir) return Placed{true, {}};
    for (auto& c : name)
        if (c == '\\') c = '/';
    std::string_view rel = name;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    // The colon is looked for in the whole name, so both "C:/a" and "a/b:c" are refused.
    if (rel.empty() || name.find(':') != std::string::npos) return err(Kind::bad_name, name);
    fs::path out;
    for (auto part : split_parts(rel)) {
        if (part.empty() || part == "..") return err(Kind::bad_name, name);
        if (part == ".") continue;
        out /= std::string(part);
    }
    // "./a" has become a by now, but a name of only "." leaves no file to write and is refused.
    if (out.empty()) return err(Kind::bad_name, name);
    return Placed{false, out};
}

std::expected<Placed, ExtractError> place_7z(std::string name) {
    for (auto& c : name)
        if (c == '\\') c = '/';
    if (name.empty() || name.front() == '/') return err(Kind::bad_name, name);
    fs::path out;
    bool first = true;
    for (auto part : split_parts(name)) {
        if (part == "..") return err(Kind::bad_name, name);
        if (first && part.size() >= 2 && part[1] == ':') return err(Kind::bad_name, name);  // a drive
        first = false;
        if (part.empty() || part == ".") continue;
        if (part.find(':') != std::string_view::npos) return err(Kind::bad_name, name);
        out /= std::string(part);
    }
    // A name such as "./" stands for the destination itself: there is nothing to create, and it is
    // no error.
    if (out.empty()) return Placed{true, {}};
    return Placed{false, out};
}

}  // namespace

std::expected<void, ExtractError> extract_archive(const fs::path& path, const fs::path& dest, ArchiveFormat format,
                                                  ExtractLimits limits) {
    base::Result<const ArchiveApi*> loaded = archive_api();
    if (!loaded) return err(Kind::library, loaded.error().message());
    const ArchiveApi& api = **loaded;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(Kind::open, std::strerror(errno));
    std::unique_ptr<archive, decltype(&::archive_read_free)> a(api.archive_read_new(), api.archive_read_free);
    // Only the expected format is registered, so an archive of another kind is not unpacked under
    // the wrong name rules. The filters undo an outer compression, as in a .tar.xz.
    if (format == ArchiveFormat::zip) {
        api.archive_read_support_format_zip(a.get());
    } else {
        if (format == ArchiveFormat::tar) api.archive_read_support_format_tar(a.get());
        else api.archive_read_support_format_7zip(a.get());
        api.archive_read_support_filter_all(a.get());
    }
    // libarchive takes the descriptor and closes it with the archive... only on success; keep our own.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    if (api.archive_read_open_fd(a.get(), fd, 65536) != ARCHIVE_OK) return err(Kind::read, reader_text(api, a.get()));

    std::uint64_t entries = 0, bytes = 0;
    std::vector<char> buf;
    while (true) {
        archive_entry* entry = nullptr;
        // Moving to the next header passes over data that was not read, so the skips below need
        // not drain their entry. A warning still leaves a usable entry.
        int r = api.archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(Kind::read, reader_text(api, a.get()));
        // Folders and skipped entries count as well; with the default limit, entry 100001 is the
        // first one refused.
        if (++entries > limits.max_entries)
            return err(Kind::too_large, fmt::format("more than {} entries", limits.max_entries));
        const char* utf8 = api.archive_entry_pathname_utf8(entry);
        if (!utf8) utf8 = api.archive_entry_pathname(entry);
        // Without a name in either form the entry gets an empty one, which both rule sets refuse
        // for a file.
        std::string name = utf8 ? utf8 : "";
        const auto type = api.archive_entry_filetype(entry);
        const bool is_dir = type == AE_IFDIR;
        auto placed = format == ArchiveFormat::zip ? place_zip(name, is_dir) : place_7z(name);
        if (!placed) return std::unexpected(placed.error());
        // The place functions normalised their own copy, so the name for the error text is
        // normalised again here.
        std::string shown = name;
        for (auto& c : shown)
            if (c == '\\') c = '/';
        if (is_dir) {
            // A zip's folders come into being only through the files in them, so an empty one is
            // not made.
            if (format != ArchiveFormat::zip && !placed->skip) {
                if (auto made = base::open_folder_below(dest, placed->rel, true); !made)
                    return err(Kind::mkdir, base::below_text(made.error()));
            }
            continue;
        }
        if (placed->skip) continue;
        // Links and devices are never written: a link could point a later entry outside.
        if (api.archive_entry_hardlink(entry) || api.archive_entry_symlink(entry) || (type != 0 && type != AE_IFREG))
            return err(Kind::special, shown);
        // Neither the file nor a folder on its way is entered through a link.
        if (auto made = base::open_folder_below(dest, placed->rel.parent_path(), true); !made)
            return err(Kind::mkdir, base::below_text(made.error()));
        // find_mpv_exe takes only a file its owner may run, so losing this bit would make a tar's
        // player impossible to find.
        const mode_t mode = format == ArchiveFormat::tar && (api.archive_entry_perm(entry) & S_IXUSR) ? 0755 : 0644;
        auto opened = base::open_file_below(dest, placed->rel, O_TRUNC, mode, false);
        if (!opened) return err(Kind::create, base::below_text(opened.error()));
        const int out = opened->get();
        buf.resize(65536);
        while (true) {
            la_ssize_t n = api.archive_read_data(a.get(), buf.data(), buf.size());
            if (n == 0) break;
            if (n < 0) return err(Kind::data, reader_text(api, a.get()));
            bytes += static_cast<std::uint64_t>(n);
            // The sum runs over all entries and is tested before the write, so at most max_bytes
            // are written in one call.
            if (bytes > limits.max_bytes)
                return err(Kind::too_large, fmt::format("more than {} bytes", limits.max_bytes));
            // write may take less than asked: after 40000 of 65536 bytes, the next round starts at
            // offset 40000 with 25536 left.
            for (la_ssize_t done = 0; done < n;) {
                auto w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return err(Kind::data, std::strerror(errno));
                }
                done += w;
            }
        }
    }
    return {};
}

}  // namespace tirvane_wallpaper_lib::update
