#pragma once
// The per-user data folder and the two rules by which configuration files are read and
// written. Nothing here keeps state: every call works the path out again.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base_names.hpp"

namespace wallpaper_core {

inline constexpr std::string_view kConfigLogTarget = "wallpaper_core::config";

// LocalAppData joined with "Murawell4"; else beside the executable; else the relative
// "Murawell4". Never fails, creates nothing.
std::filesystem::path data_root();
// LocalAppData joined with "Murawell3", else the relative "Murawell3". Only ever read.
std::filesystem::path previous_data_root();
// Creates the data folder, then tmp, configs and logs in it; the first failure ends it.
Status create_data_dirs(const std::filesystem::path& root);
// root/configs/NAME.json; the name is used as given.
std::filesystem::path config_file_path(const std::filesystem::path& root, std::string_view name);

// The whole file as text: a regular file of at most kConfigFileCap bytes that is valid UTF-8.
// Errors name the path; `error` receives errno (ENOENT for a file that is not there, EILSEQ
// for text that is not UTF-8).
Result<std::string> read_config_bytes(const std::filesystem::path& path, int* error = nullptr);
// read_config_bytes without the reason.
std::optional<std::string> read_config_text(const std::filesystem::path& path);

// What becomes of a file that is there but cannot be used.
enum class BadConfig {
    Ignore,    // left as it is
    SetAside,  // renamed to "<name>.json.bad" with a warning, so writing defaults loses nothing
};

// Renames `path` to path + ".bad" (replacing an older one) and logs a warning naming it.
void set_aside_bad_config(const std::filesystem::path& path, std::string_view reason);

// The read rule: nothing, silently, for a file that is not there; nothing with the warning
// "解析配置失败 {}: {}" for one that its reader refuses. A file that is there but cannot be
// read or is refused is handled as `bad` says. `reader` takes the text and returns Result<T>.
template <class Reader>
auto read_config_file(const std::filesystem::path& path, Reader&& reader, BadConfig bad = BadConfig::Ignore)
    -> std::optional<typename decltype(reader(std::string_view{}))::value_type> {
    int err = 0;
    auto text = read_config_bytes(path, &err);
    if (!text) {
        if (err != ENOENT && err != ENOTDIR && bad == BadConfig::SetAside)
            set_aside_bad_config(path, text.error().message());
        return std::nullopt;
    }
    auto record = reader(std::string_view(*text));
    if (!record) {
        log::warn(kConfigLogTarget, "解析配置失败 {}: {}", path.string(), record.error().message());
        if (bad == BadConfig::SetAside) set_aside_bad_config(path, record.error().message());
        return std::nullopt;
    }
    return std::move(*record);
}

// The write rule: `text` goes to NAME.json.tmp beside the target, is flushed to disk and
// renamed over the target, so the target is always the old or the new complete file. A
// failure is logged as a warning with the path and returned as
// "save config failed {path}: {reason}"; the old target is then untouched.
Status write_config_file(const std::filesystem::path& path, std::string_view text);

}  // namespace wallpaper_core
