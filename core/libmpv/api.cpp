#include "core/libmpv/api.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <dlfcn.h>

namespace wallpaper_core::libmpv {
namespace {

// Member pointers to function pointers of different types cannot share one array type; each
// entry is written through its own typed setter instead.
template <auto Member>
void assign(LibmpvApi& api, void* symbol) {
    api.*Member = reinterpret_cast<std::remove_reference_t<decltype(api.*Member)>>(symbol);
}

struct Entry {
    const char* name;
    void (*set)(LibmpvApi&, void*);
};

constexpr std::array<Entry, 14> kEntries{{
    {"mpv_create", &assign<&LibmpvApi::mpv_create>},
    {"mpv_initialize", &assign<&LibmpvApi::mpv_initialize>},
    {"mpv_terminate_destroy", &assign<&LibmpvApi::mpv_terminate_destroy>},
    {"mpv_destroy", &assign<&LibmpvApi::mpv_destroy>},
    {"mpv_create_client", &assign<&LibmpvApi::mpv_create_client>},
    {"mpv_set_option_string", &assign<&LibmpvApi::mpv_set_option_string>},
    {"mpv_set_property_string", &assign<&LibmpvApi::mpv_set_property_string>},
    {"mpv_get_property_string", &assign<&LibmpvApi::mpv_get_property_string>},
    {"mpv_command", &assign<&LibmpvApi::mpv_command>},
    {"mpv_command_node", &assign<&LibmpvApi::mpv_command_node>},
    {"mpv_request_log_messages", &assign<&LibmpvApi::mpv_request_log_messages>},
    {"mpv_wait_event", &assign<&LibmpvApi::mpv_wait_event>},
    {"mpv_free", &assign<&LibmpvApi::mpv_free>},
    {"mpv_error_string", &assign<&LibmpvApi::mpv_error_string>},
}};

// The once-cell: the first stored table stays until the process ends.
std::atomic<const LibmpvApi*> g_table{nullptr};

std::mutex g_observer_mutex;
testing::LoadObserver g_observer;

void observe_open(const std::filesystem::path& path) {
    std::lock_guard lock(g_observer_mutex);
    if (g_observer.on_open) g_observer.on_open(path);
}
void observe_lookup(std::string_view name) {
    std::lock_guard lock(g_observer_mutex);
    if (g_observer.on_lookup) g_observer.on_lookup(name);
}

}  // namespace

const LibmpvApi* loaded_libmpv() noexcept { return g_table.load(std::memory_order_acquire); }

Result<void*> resolve_libmpv_export(void* module, const char* name) {
    observe_lookup(name);
    void* symbol = ::dlsym(module, name);
    if (!symbol) return failf("libmpv-2.dll 缺少导出 {}", name);
    return symbol;
}

Result<const LibmpvApi*> load_libmpv(const std::filesystem::path& path) {
    std::error_code ec;
    // A metadata query that fails (no such entry, no access) counts as missing.
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return failf("libmpv-2.dll 不存在: {}", path.string());

    if (auto* table = loaded_libmpv()) return table;

    observe_open(path);
    // The module is never closed: entry points of the table stay valid for the process's life.
    // Its own folder is searched for its dependencies through its RUNPATH, as the loader does.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        return fail(Error::with_context(fmt::format("加载 {} 失败", path.string()),
                                        Error(why ? why : "unknown loader error")));
    }

    auto table = std::make_unique<LibmpvApi>();
    for (const auto& entry : kEntries) {
        auto symbol = resolve_libmpv_export(module, entry.name);
        if (!symbol) return fail(std::move(symbol.error()));
        entry.set(*table, *symbol);
    }

    const LibmpvApi* expected = nullptr;
    if (g_table.compare_exchange_strong(expected, table.get(), std::memory_order_acq_rel))
        return table.release();
    return expected;  // another launch stored its table first
}

std::string libmpv_error_text(const LibmpvApi& api, int code) {
    const char* text = api.mpv_error_string(code);
    return text ? lossy_utf8(text) : std::string();
}

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Lead byte: length and the allowed range of the second byte (no overlongs, no
        // surrogates, nothing above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of a broken sequence is replaced by one U+FFFD.
        std::size_t k = 1;
        for (; k < len && i + k < n; ++k) {
            unsigned char b = byte(i + k);
            unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
        }
        if (k == len) out.append(s.substr(i, len));
        else out += kReplacement;
        i += k;
    }
    return out;
}

namespace testing {
void set_load_observer(LoadObserver observer) {
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}
void forget_loaded_libmpv() {
    // The table stays allocated (and reachable): players made with it may still run.
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<const LibmpvApi*>();  // never destroyed, like the cell
    std::lock_guard lock(retired_mutex);
    if (auto* table = g_table.exchange(nullptr, std::memory_order_acq_rel)) retired->push_back(table);
}
}  // namespace testing

}  // namespace wallpaper_core::libmpv
