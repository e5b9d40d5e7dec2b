/*
 * Keeps the skins folder in step with the skins embedded in the program. install_official_skins
 * runs its steps in a fixed order: retired folders go first, then the stored skin id is remapped,
 * then each table row is installed or upgraded. The remap looks at what the removal left on disk,
 * so the two cannot be swapped. Whether to upgrade is decided by comparing the version in the
 * embedded skin.json with the one on disk. The steps share no state in memory and meet only
 * through the data folder.
 */
#include "app/skins/official_skins.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/json/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/skins/skin_manifest.hpp"
#include "base/file_read.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "base/file_below.hpp"
#include "base/log.hpp"
#include "ui/official_skins.hpp"

namespace tirvane_wallpaper_lib {

namespace fs = std::filesystem;
namespace wlog = base::log;

namespace {

// Both remove_retired and remap_active_skin work from this list, so an id added here is covered on
// disk and in the settings.
constexpr std::array<std::string_view, 9> kRetired = {"aurora",   "bento",    "brutal", "cupertino", "linear",
                                                      "liquid",   "material", "paper",  "term"};

// The table ends at the entry with a null path, and the bytes are views into the embedded data.
// The manifest is held back and appended last because its version marks a finished install: a
// first write cut short leaves no skin.json, installed_version then gives "", and at the next
// start an embedded 1.0.18 counts as newer.
std::vector<SkinFile> files_of(const tw_ui::EmbeddedFile* table) {
    std::vector<SkinFile> files;
    std::optional<SkinFile> manifest;
    for (const auto* f = table; f->path; ++f) {
        SkinFile file{f->path, std::string_view(reinterpret_cast<const char*>(f->data), f->size)};
        if (file.path == "skin.json")
            manifest = std::move(file);
        else
            files.push_back(std::move(file));
    }
    if (manifest) files.push_back(std::move(*manifest));
    return files;
}

// A real folder: links are neither followed nor touched.
bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Looks at the link itself, so a dangling link counts as present. A failed lookup counts as
// absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::string version_of_manifest(std::string_view text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return {};
    auto* version = v.as_object().if_contains("version");
    return version && version->is_string() ? std::string(version->as_string()) : std::string();
}

std::string embedded_version(const OfficialSkin& skin) {
    for (const auto& f : skin.files)
        if (f.path == "skin.json") return version_of_manifest(f.bytes);
    return {};
}

// Empty when the manifest cannot be read, also when it is no regular file (a FIFO never blocks).
std::string read_manifest_text(const fs::path& dir) {
    auto text = base::read_regular_file(dir / "skin.json", base::kConfigFileCap);
    return text ? std::move(*text) : std::string();
}

std::string installed_version(const fs::path& dir) { return version_of_manifest(read_manifest_text(dir)); }

// Compares part by part as numbers, with missing parts as 0. {1, 0, 18} against {1, 0, 9} is
// decided at the third part, 18 > 9, and is newer; {1, 0} against {1, 0, 0} shows no difference
// and is not, so equal versions cause no upgrade.
bool newer(const std::vector<std::uint64_t>& embedded, const std::vector<std::uint64_t>& installed) {
    const auto n = std::max(embedded.size(), installed.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t a = i < embedded.size() ? embedded[i] : 0;
        const std::uint64_t b = i < installed.size() ? installed[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

// The mark of a folder the program itself installed: the official manifest's id and author. A
// user's own skin may carry a retired id and must never be deleted for it.
bool holds_official_skin(const fs::path& dir, std::string_view id) {
    boost::system::error_code ec;
    auto v = boost::json::parse(read_manifest_text(dir), ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.as_object();
    const auto* mid = o.if_contains("id");
    const auto* author = o.if_contains("author");
    return mid && mid->is_string() && mid->as_string() == id && author && author->is_string() &&
           author->as_string() == kOfficialSkinAuthor;
}

void remove_retired(const fs::path& skins) {
    for (auto id : kRetired) {
        const fs::path dir = skins / std::string(id);
        if (!is_real_dir(dir)) continue;
        if (!holds_official_skin(dir, id)) {
            wlog::info(kOfficialSkinsTarget, "official skin {}: folder holds no official skin, kept", quoted_literal(id));
            continue;
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec)
            wlog::warn(kOfficialSkinsTarget, "official skin {}: retire removal failed: {}", quoted_literal(id),
                       ec.message());
        else
            wlog::info(kOfficialSkinsTarget, "official skin {}: retired, removed from skins/", quoted_literal(id));
    }
}

// Changes only a stored "default" or a retired id whose folder is gone. With "paper" stored and
// skins/paper removed, the value becomes kFactorySkin; if skins/paper was kept as a user's own
// skin, the setting stays. The whole parsed object is written back, so the other appearance
// settings survive.
void remap_active_skin(const fs::path& data) {
    const fs::path file = wallpaper_core::config_file_path(data, "appearance");
    auto text = wallpaper_core::read_config_text(file);
    if (!text) return;
    boost::system::error_code ec;
    auto value = boost::json::parse(*text, ec);
    if (ec || !value.is_object()) return;
    auto* skin = value.as_object().if_contains("skin");
    if (!skin || !skin->is_string()) return;
    // Copied because the assignment to *skin below replaces the string, and the log line still
    // needs the old id.
    const std::string s(skin->as_string());
    const bool retired = std::find(kRetired.begin(), kRetired.end(), s) != kRetired.end();
    if (!(s == "default" || (retired && !exists_no_follow(data / "skins" / s)))) return;
    *skin = kFactorySkin;
    auto pretty = wallpaper_core::json::to_pretty(value);
    if (!pretty) {
        wlog::warn(kOfficialSkinsTarget, "remap retired appearance.skin failed: {}", pretty.error().message());
        return;
    }
    // Through the store's temporary file and rename, so a crash never leaves half a file; the
    // store logs a failed write as a warning.
    (void)wallpaper_core::write_config_file(file, *pretty);
    wlog::info(kOfficialSkinsTarget, "appearance.skin {} retired, remapped to factory default", s);
}

// Moves an installed skin aside before an upgrade, so a user's edits survive in
// <data>/skin-backups (outside skins/, neither listed nor watched).
bool back_up(const fs::path& data, const fs::path& dir, std::string_view id, std::string_view version) {
    std::error_code ec;
    const fs::path backups = data / "skin-backups";
    fs::create_directories(backups, ec);
    if (ec) return false;
    const auto now = std::chrono::system_clock::now();
    // The version becomes part of a folder name. By now it is empty or made of digits, dots and
    // plus signs, since install_or_upgrade returns earlier on anything parse_skin_version refuses.
    // Flooring to whole seconds keeps fractions out of the name.
    const std::string base = fmt::format("{}-{}-{:%Y%m%d%H%M%S}", id, version.empty() ? "unknown" : version,
                                         std::chrono::floor<std::chrono::seconds>(now));
    fs::path target = backups / base;
    // Two backups of one version in the same second get distinct names: base, then base-1, base-2
    // and so on until one is free.
    for (int i = 1; exists_no_follow(target); ++i) target = backups / fmt::format("{}-{}", base, i);
    fs::rename(dir, target, ec);
    return !ec;
}

void install_or_upgrade(const fs::path& data, const OfficialSkin& skin) {
    const fs::path dir = data / "skins" / skin.id;
    const std::string embedded = embedded_version(skin);
    const auto id = quoted_literal(skin.id);
    // Links count as existing here, so a link in the skin's place is not taken for a missing
    // folder; the check after this block then leaves it alone.
    if (!exists_no_follow(dir)) {
        if (auto err = write_skin_files(skin.files, dir))
            wlog::warn(kOfficialSkinsTarget, "official skin {}: install failed: {}", id, *err);
        else
            wlog::info(kOfficialSkinsTarget, "official skin {}: installed v{}", id, embedded);
        return;
    }
    if (!is_real_dir(dir)) return;
    const std::string installed = installed_version(dir);
    // parse_skin_version refuses empty text, so a missing version becomes {} by hand, which ranks
    // like 0. An installed folder without a readable manifest is therefore older than 1.0.18,
    // while an unparsable version such as "1.0-beta" on either side gives nullopt and leaves the
    // folder as it is.
    auto want = embedded.empty() ? std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{})
                                 : parse_skin_version(embedded);
    auto have = installed.empty() ? std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{})
                                  : parse_skin_version(installed);
    if (!want || !have || !newer(*want, *have)) return;
    if (!back_up(data, dir, skin.id, installed)) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (ec) {
            wlog::warn(kOfficialSkinsTarget, "official skin {}: upgrade failed: {}", id, ec.message());
            return;
        }
    }
    // The old folder has been moved or deleted by now, so files that the new skin no longer has do
    // not linger beside the new ones.
    if (auto err = write_skin_files(skin.files, dir))
        wlog::warn(kOfficialSkinsTarget, "official skin {}: upgrade failed: {}", id, *err);
    else
        wlog::info(kOfficialSkinsTarget, "official skin {}: upgraded to v{}", id, embedded);
}

[[noreturn]] void table_fault(const std::string& text) {
    wlog::error(kOfficialSkinsTarget, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

}  // namespace

// Built once, at the first call, and kept until the program ends, so the returned reference stays
// valid.
const std::vector<OfficialSkin>& official_skin_table() {
    static const std::vector<OfficialSkin> table = {{"fluent", files_of(tw_ui::fluent_skin_files)}};
    return table;
}

std::span<const std::string_view> retired_skin_ids() { return kRetired; }

std::optional<std::vector<std::uint64_t>> parse_skin_version(std::string_view text) {
    std::vector<std::uint64_t> out;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // from_chars takes no plus sign, so one is stripped here; a second one makes it fail.
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // Refuses a part too large for 64 bits and, through the end check, trailing text as in
        // "18a".
        if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
        out.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

std::optional<std::string> write_skin_files(const std::vector<SkinFile>& files, const fs::path& dir) {
    for (const auto& f : files) {
        const fs::path rel(f.path);
        if (rel.is_absolute() || rel.has_root_path() || (!rel.empty() && *rel.begin() == ".."))
            table_fault(fmt::format("official skin file path escapes skin dir: {}", f.path));
        // A link planted in the skins folder is replaced or refused, never written through.
        if (auto r = base::replace_file_below(dir, rel, f.bytes, {.sync_folder = false}); !r)
            return fmt::format("{}: {}", (dir / rel).string(), base::replace_failure_text(r.error()));
    }
    return std::nullopt;
}

void install_official_skins(const fs::path& data, const std::vector<OfficialSkin>& table) {
    // A skins folder that is a link leads somewhere not ours to write: left alone, and said.
    if (std::error_code ec; fs::is_symlink(fs::symlink_status(data / "skins", ec))) {
        wlog::warn(kOfficialSkinsTarget, "{} is a link to another folder: official skins are not installed there",
                   (data / "skins").string());
        return;
    }
    remove_retired(data / "skins");
    remap_active_skin(data);
    for (const auto& skin : table) install_or_upgrade(data, skin);
}

void install_official_skins(const fs::path& data) { install_official_skins(data, official_skin_table()); }

}  // namespace tirvane_wallpaper_lib
