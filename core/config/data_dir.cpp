/*
 * Works out where the data folder and its configuration files lie, and carries out the reading and
 * writing of those files. Reading accepts only capped, valid UTF-8 text and reports an errno, from
 * which read_config_file tells a missing file from an unusable one. Writing replaces the whole
 * file, and both kinds of failed write end in one logged message.
 */
#include "core/config/data_dir.hpp"

#include <cerrno>
#include <system_error>

#include "core/base_names.hpp"
#include "base/file_read.hpp"
#include "base/file_replace.hpp"
#include "platform/win/known_folders.hpp"

namespace fs = std::filesystem;

namespace wallpaper_core {

namespace {

// Takes one sequence at a time: the lead byte gives the length, the following bytes add six bits
// each. Overlong forms, surrogates and values above U+10FFFF are refused; empty text is valid. The
// bytes C0 AF decode to 0x2F, below the two-byte minimum 0x80, and fail.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A stray continuation byte has length 0. The end check comes before the loop, which would
        // otherwise read past a cut-off sequence.
        if (!len || i + len > s.size()) return false;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Returns the unexpected value itself, so a caller can return it directly as its Status.
std::unexpected<Error> save_failed(const fs::path& path, std::string_view step, int err) {
    std::string text = fmt::format("save config failed {}: {}: {}", path.string(), step,
                                   std::generic_category().message(err));
    log::warn(kConfigLogTarget, "{}", text);
    return fail(Error(std::move(text)));
}

}  // namespace

fs::path data_root() {
    if (auto local = win::get_known_folder_path(win::KnownFolder::LocalAppData)) return *local / "Murawell4";
    if (auto exe = win::module_file_path(); exe && exe->has_parent_path()) return exe->parent_path() / "Murawell4";
    return "Murawell4";
}

fs::path previous_data_root() {
    if (auto local = win::get_known_folder_path(win::KnownFolder::LocalAppData)) return *local / "Murawell3";
    return "Murawell3";
}

Status create_data_dirs(const fs::path& root) {
    for (const fs::path& dir : {root, root / "tmp", root / "configs", root / "logs"}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return failf("create dir {}: {}", dir.string(), ec.message());
        // The folder itself is checked as well, with a fixed text because `ec` may hold no error
        // here.
        if (!fs::is_directory(dir, ec)) return failf("create dir {}: {}", dir.string(), "not a folder");
    }
    return {};
}

fs::path config_file_path(const fs::path& root, std::string_view name) {
    return root / "configs" / (std::string(name) + ".json");
}

Result<std::string> read_config_bytes(const fs::path& path, int* error) {
    auto text = read_regular_file(path, kConfigFileCap, error);
    if (!text) return text;
    if (!valid_utf8(*text)) {
        // Tells read_config_file that the file exists but is unusable; ENOENT or ENOTDIR would
        // make it pass silently.
        if (error) *error = EILSEQ;
        return failf("{}: not valid UTF-8", path.string());
    }
    return text;
}

std::optional<std::string> read_config_text(const fs::path& path) {
    auto text = read_config_bytes(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void set_aside_bad_config(const fs::path& path, std::string_view reason) {
    fs::path bad = path;
    // Appends to the file name: "general.json" becomes "general.json.bad".
    bad += ".bad";
    std::error_code ec;
    fs::rename(path, bad, ec);
    if (ec) {
        log::warn(kConfigLogTarget, "unreadable config {} ({}) could not be kept as {}: {}", path.string(), reason,
                  bad.string(), ec.message());
        return;
    }
    log::warn(kConfigLogTarget, "unreadable config kept as {}: {}", bad.string(), reason);
}

Status write_config_file(const fs::path& path, std::string_view text) {
    // The store's fixed temporary name; a leftover one is never read and the next write
    // overwrites it.
    static constexpr base::ReplaceOptions kConfigWrite{.temporary = base::TemporaryName::Fixed,
                                                 .mode = 0644,
                                                 .sync_folder = true,
                                                 .keep_temporary_on_failure = true};
    if (auto r = base::replace_file_contents(path, text, kConfigWrite); !r)
        return save_failed(path, base::step_text(r.error().step), r.error().error.value());
    return {};
}

}  // namespace wallpaper_core
