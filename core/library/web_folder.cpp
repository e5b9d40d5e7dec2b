/*
 * Measures a folder of web content and copies its tree. web_folder_stat walks the source
 * recursively, with one set of totals and one list of HTML candidates passed through all levels,
 * then lets choose_entry_rel pick the entry page from that list. copy_web_folder_tree creates the
 * target and hands over to copy_tree_below, which recurses with paths kept relative to that root.
 * Both recursions judge an entry by symlink_status, which does not follow links, so a link to a
 * folder is not mistaken for a folder.
 */
#include "core/library/web_folder.hpp"

#include <algorithm>
#include <system_error>

#include "base/file_below.hpp"
#include "core/library/file_io.hpp"
#include "core/library/text.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

// Lowers ASCII letters only, so the answer does not depend on the locale and the bytes of other
// characters pass unchanged: "Start.HTM" matches, "page.xhtml" does not.
bool is_html_name(const std::string& name) {
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.ends_with(".html") || lower.ends_with(".htm");
}

bool equals_index_html(const std::string& rel) {
    constexpr std::string_view index = "index.html";
    // The whole relative path is compared, so "docs/index.html" (15 bytes against 10) fails here
    // and only a file at the top can match.
    if (rel.size() != index.size()) return false;
    for (std::size_t i = 0; i < index.size(); ++i) {
        char c = rel[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != index[i]) return false;
    }
    return true;
}

}  // namespace

Status walk_web_folder(const fs::path& folder, const std::string& prefix, WebFolderStat& stat,
                       std::vector<HtmlFile>& html) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(fs_error_text(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        const std::string name = file_name_text(it->path());
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            if (auto r = walk_web_folder(it->path(), rel, stat, html); !r) return r;
            continue;
        }
        // The listed size: for a link that of the link itself, never what it leads to.
        std::uint64_t size = 0;
        if (fs::is_regular_file(st)) {
            const auto s = it->file_size(sec);
            // A file whose size cannot be read still counts as a file, with 0 bytes.
            if (!sec) size = s;
        } else if (fs::is_symlink(st)) {
            std::error_code lec;
            const auto target = fs::read_symlink(it->path(), lec);
            if (!lec) size = target.native().size();
        }
        stat.total_size += size;
        ++stat.file_count;
        if (is_html_name(name)) html.emplace_back(static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/')), rel);
    }
    return {};
}

std::optional<std::string> choose_entry_rel(std::vector<HtmlFile> html) {
    std::sort(html.begin(), html.end());  // depth, then the path's bytes
    // The whole list is searched before the front is taken: with "about.html" and "index.html"
    // both at depth 0, the order alone would give "about.html".
    for (const auto& [depth, rel] : html)
        if (equals_index_html(rel)) return rel;
    if (html.empty()) return std::nullopt;
    return html.front().second;
}

Result<WebFolderStat> web_folder_stat(const std::string& src_dir) {
    std::error_code ec;
    const fs::path src(src_dir);
    if (!fs::is_directory(src, ec)) return failf("folder not found: {}", src_dir);
    WebFolderStat stat;
    std::vector<HtmlFile> html;
    // A failed walk drops the partly filled totals, so a caller gets either complete figures or an
    // error.
    if (auto r = walk_web_folder(src, "", stat, html); !r) return failf("walk failed: {}", r.error().message());
    stat.entry_rel = choose_entry_rel(std::move(html));
    return stat;
}

namespace {

// The tree of `source` into {root}/{rel}; nothing below `root` is entered through a link.
Status copy_tree_below(const fs::path& source, const fs::path& root, const fs::path& rel) {
    // Made before the source is listed, so an empty source folder appears in the copy too. An
    // empty rel, as on the first call, stands for the root itself.
    if (auto made = base::open_folder_below(root, rel, true); !made) return fail(base::below_text(made.error()));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) return fail(fs_error_text(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            ec.clear();
            continue;
        }
        const fs::path to = rel / it->path().filename();
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            if (auto r = copy_tree_below(it->path(), root, to); !r) return r;
            continue;
        }
        // A link is copied as the file it leads to; a link to a folder (or to nothing) is never
        // entered and is left out, so a link cycle or a link to a whole disk costs nothing.
        if (fs::is_symlink(st) && !fs::is_regular_file(it->path(), sec)) continue;
        if (auto r = base::copy_file_below(it->path(), root, to, {.sync_folder = false}); !r)
            return fail(write_failure_text(r.error()));
    }
    return {};
}

}  // namespace

Status copy_web_folder_tree(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(fs_error_text(ec));
    return copy_tree_below(source, target, {});
}

}  // namespace wallpaper_core::library
