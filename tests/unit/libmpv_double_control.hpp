/*
 * Gives tests a handle on the libmpv double and a helper that waits for work done on other
 * threads. LibmpvDouble opens the library file, resolves its five control functions and clears the
 * library's state when it is built and again when it goes. As the loader keeps one copy of a
 * module per process, the settings made here act on the very copy the engine calls, and the
 * records show what the engine did. They arrive as one text, which calls() splits and which
 * calls_of() and names() narrow down.
 */
#pragma once
// Test access to the libmpv double: its file paths and its control entry points, reached by
// opening the same file the engine loads (dlopen hands back the module already loaded).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "core/libmpv/api.hpp"
#include "tests/libmpv_double/control.h"

namespace tw_test {

inline std::filesystem::path libmpv_double_path() { return std::filesystem::path(TW_LIBMPV_DOUBLE_DIR) / "libmpv_double.so"; }
// A variant of the double that lacks mpv_command_node, for the missing-export case.
inline std::filesystem::path libmpv_double_no_command_node_path() {
    return std::filesystem::path(TW_LIBMPV_DOUBLE_DIR) / "libmpv_double_no_command_node.so";
}

using Call = std::vector<std::string>;

class LibmpvDouble {
public:
    // Throws when the library or one of its control functions is missing, so a test fails at once
    // with the cause. Resetting last gives the test a clean record.
    explicit LibmpvDouble(const std::filesystem::path& path = libmpv_double_path()) {
        module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module_) throw std::runtime_error(std::string("cannot open the libmpv double: ") + ::dlerror());
        reset_ = sym<decltype(reset_)>("tw_double_reset");
        calls_ = sym<decltype(calls_)>("tw_double_calls");
        set_ = sym<decltype(set_)>("tw_double_set");
        emit_ = sym<decltype(emit_)>("tw_double_emit_log");
        counter_ = sym<decltype(counter_)>("tw_double_counter");
        reset_();
    }
    // reset_ must run before dlclose, since the pointer leads into the module.
    ~LibmpvDouble() {
        reset_();
        ::dlclose(module_);  // drops only our own reference; the engine's keeps it loaded
    }
    // A copy would close the same module reference twice.
    LibmpvDouble(const LibmpvDouble&) = delete;
    LibmpvDouble& operator=(const LibmpvDouble&) = delete;

    void reset() { reset_(); }
    void set(const char* key, const char* value) { set_(key, value); }
    void emit_log(const char* prefix, const char* level, int log_level, const char* text) {
        emit_(prefix, level, log_level, text);
    }
    long counter(const char* name) { return counter_(name); }

    // Lines end in '\n' and fields are parted by 0x1F: "mpv_command\x1floadfile\x1fa\n" gives
    // {"mpv_command", "loadfile", "a"}. The loop relies on the final line break. Each line gives
    // at least one field, and an empty last field is kept.
    std::vector<Call> calls() {
        char* raw = calls_();
        std::string text = raw;
        // The text is handed over as a malloc buffer that the caller frees.
        std::free(raw);
        std::vector<Call> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            Call call;
            std::size_t f = 0;
            for (;;) {
                auto sep = line.find('\x1f', f);
                call.push_back(line.substr(f, sep == std::string::npos ? std::string::npos : sep - f));
                if (sep == std::string::npos) break;
                f = sep + 1;
            }
            out.push_back(std::move(call));
            start = end + 1;
        }
        return out;
    }
    // The recorded calls of one export.
    std::vector<Call> calls_of(const std::string& name) {
        std::vector<Call> out;
        for (auto& c : calls())
            if (!c.empty() && c[0] == name) out.push_back(c);
        return out;
    }
    // Just the export names, in call order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (auto& c : calls()) out.push_back(c.at(0));
        return out;
    }

private:
    template <class F>
    F sym(const char* name) {
        auto* p = reinterpret_cast<F>(::dlsym(module_, name));
        if (!p) throw std::runtime_error(std::string("the libmpv double lacks ") + name);
        return p;
    }
    void* module_ = nullptr;
    void (*reset_)() = nullptr;
    char* (*calls_)() = nullptr;
    void (*set_)(const char*, const char*) = nullptr;
    void (*emit_)(const char*, const char*, int, const char*) = nullptr;
    long (*counter_)(const char*) = nullptr;
};

// Polls `pred` for up to `limit`.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition met during the last sleep, or a limit of
    // zero, still counts.
    return pred();
}

}  // namespace tw_test
