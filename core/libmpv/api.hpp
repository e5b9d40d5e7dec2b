#pragma once
// The mpv client library, loaded at run time and never linked: the process-wide table of
// the 14 entry points the in-process engine uses. The mpv header supplies only the types.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <mpv/client.h>

#include "core/base_names.hpp"

namespace wallpaper_core::libmpv {

inline constexpr std::string_view kLogTarget = "wallpaper_core::libmpv";

// Entries in the order they are looked up.
struct LibmpvApi {
    decltype(&::mpv_create) mpv_create = nullptr;
    decltype(&::mpv_initialize) mpv_initialize = nullptr;
    decltype(&::mpv_terminate_destroy) mpv_terminate_destroy = nullptr;
    decltype(&::mpv_destroy) mpv_destroy = nullptr;
    decltype(&::mpv_create_client) mpv_create_client = nullptr;
    decltype(&::mpv_set_option_string) mpv_set_option_string = nullptr;
    decltype(&::mpv_set_property_string) mpv_set_property_string = nullptr;
    decltype(&::mpv_get_property_string) mpv_get_property_string = nullptr;
    decltype(&::mpv_command) mpv_command = nullptr;
    decltype(&::mpv_command_node) mpv_command_node = nullptr;
    decltype(&::mpv_request_log_messages) mpv_request_log_messages = nullptr;
    decltype(&::mpv_wait_event) mpv_wait_event = nullptr;
    decltype(&::mpv_free) mpv_free = nullptr;
    decltype(&::mpv_error_string) mpv_error_string = nullptr;
};

// Loads the library at `path` once per process and returns the table, which lives until the
// process ends. A filled table is returned whatever the path; a failed load leaves the table
// unfilled, so the next call tries again. Errors: "libmpv-2.dll 不存在: {}",
// "加载 {} 失败" (cause: the loader's text), "libmpv-2.dll 缺少导出 {}".
Result<const LibmpvApi*> load_libmpv(const std::filesystem::path& path);

// The process-wide table, or null while no load has succeeded.
const LibmpvApi* loaded_libmpv() noexcept;

// One entry point of a loaded module by name, or "libmpv-2.dll 缺少导出 {}".
Result<void*> resolve_libmpv_export(void* module, const char* name);

// The library's text for an error code (UTF-8, invalid sequences replaced).
std::string libmpv_error_text(const LibmpvApi& api, int code);

// Text from the library as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

namespace testing {
// Sees every module load and every export look-up that `load_libmpv` makes.
struct LoadObserver {
    std::function<void(const std::filesystem::path&)> on_open;
    std::function<void(std::string_view name)> on_lookup;
};
void set_load_observer(LoadObserver observer);
// Forgets the process-wide table, so that a test starts from an unloaded library. Entry points
// already handed out stay valid (the module is never closed).
void forget_loaded_libmpv();
}  // namespace testing

}  // namespace wallpaper_core::libmpv
