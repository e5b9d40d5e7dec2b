/*
 * Reads small files whole under a size cap, replaces them through a temporary file, and decides
 * whether a path lies in a library folder once links are resolved. The roots are resolved once,
 * when the bounds are built, and the asked path at each question; the two are then compared. A
 * path that cannot be resolved counts as outside. Writes do not consult these bounds: the caller
 * names the root, and the target must lie below it.
 */
#include "core/library/file_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "core/base_names.hpp"
#include "base/file_below.hpp"
#include "base/file_replace.hpp"
#include "base/file_read.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& p, int* error) {
    auto text = read_regular_file(p, kSidecarFileCap, error);
    if (!text) return std::nullopt;
    return std::move(*text);
}

namespace {

// Compares whole components, so /lib2/a is not taken for a part of /lib as a plain text prefix
// would have it. Equal paths count as within.
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::optional<fs::path> resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec || r.empty()) return std::nullopt;
    return r;
}

}  // namespace

LibraryBounds LibraryBounds::of(std::span<const fs::path> folders) {
    LibraryBounds b;
    for (const fs::path& f : folders) {
        if (f.empty()) continue;
        std::error_code ec;
        // canonical fails for a missing folder, which is then left out; one created later counts
        // only in bounds built anew.
        fs::path r = fs::canonical(f, ec);
        if (!ec && fs::is_directory(r, ec)) b.roots.push_back(std::move(r));
    }
    return b;
}

bool LibraryBounds::contains(const fs::path& p) const {
    const auto r = resolved(p);
    if (!r) return false;
    for (const fs::path& root : roots)
        if (within(*r, root)) return true;
    return false;
}

bool LibraryBounds::is_root(const fs::path& p) const {
    const auto r = resolved(p);
    if (!r) return false;
    for (const fs::path& root : roots)
        if (*r == root) return true;
    return false;
}

std::string write_failure_text(const base::ReplaceFailure& failure) {
    if (!failure.at.empty()) return base::below_text({failure.at, failure.error.value()});
    return fs_error_text(failure.error);
}

Status write_file_replacing(const fs::path& root, const fs::path& target, std::string_view content) {
    // Side-cars are rewritten often and any old or new copy will do after a crash: no folder sync.
    static constexpr base::ReplaceOptions kLibraryWrite{.temporary = base::TemporaryName::PerWriter,
                                                  .mode = 0666,
                                                  .sync_folder = false,
                                                  .keep_temporary_on_failure = false};
    // An empty relative path would name the root itself, not a file in it.
    const auto rel = base::relative_below(root, target);
    if (!rel || rel->empty()) return failf("{}: not a plain path below its folder", path_text(target));
    if (auto r = base::replace_file_below(root, *rel, content, kLibraryWrite); !r)
        return fail(write_failure_text(r.error()));
    return {};
}

}  // namespace wallpaper_core::library
