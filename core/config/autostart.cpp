/*
 * Keeps the program's entries below HKEY_CURRENT_USER: the command run at sign-in and the keys
 * through which Windows opens deep links. Writers first get a key from create_hkcu_key and then
 * pass through set_value, which turns UTF-8 into the bytes of a REG_SZ. Executable paths are
 * checked before they are placed in quotes. Failures are returned with their WIN32_ERROR number,
 * except in remove_autostart, which only logs them.
 */
#include "core/config/autostart.hpp"

#include <vector>

#include "core/config/data_dir.hpp"
#include "core/base_names.hpp"

namespace fs = std::filesystem;

namespace wallpaper_core {

namespace {

// Texts that are not valid UTF-8 cannot be converted; they fail as Windows would fail a
// conversion (ERROR_NO_UNICODE_TRANSLATION).
std::optional<std::u16string> wide(std::string_view text) { return win::registry_utf16(text); }

// A null name addresses the key's default value. Text that cannot be converted is reported just as
// a failed registry call would be.
Status set_value(const HkcuKey& key, const char16_t* name, std::string_view data) {
    auto wdata = wide(data);
    win::LSTATUS status = win::ERROR_NO_UNICODE_TRANSLATION;
    if (wdata) {
        // REG_SZ: UTF-16 with its terminating NUL, little-endian as Windows stores it.
        std::vector<win::BYTE> bytes;
        // Split by hand, low byte first, so the result does not depend on the machine's byte
        // order: 'A' (0x0041) becomes 41 00.
        for (char16_t c : *wdata) {
            bytes.push_back(static_cast<win::BYTE>(c & 0xFF));
            bytes.push_back(static_cast<win::BYTE>(c >> 8));
        }
        // The terminator counts towards the size handed over: "ab" takes 6 bytes.
        bytes.push_back(0);
        bytes.push_back(0);
        status = win::RegSetValueExW(key.get(), name, 0, win::REG_SZ, bytes.data(),
                                     static_cast<win::DWORD>(bytes.size()));
    }
    if (status != win::ERROR_SUCCESS) return failf("RegSetValueExW failed: WIN32_ERROR({})", status);
    return {};
}

bool unsafe_in_command_line(const fs::path& exe) {
    return exe.string().find_first_of("\"\r\n") != std::string::npos;
}

}  // namespace

Result<HkcuKey> create_hkcu_key(std::string_view path) {
    auto wpath = wide(path);
    if (!wpath) return failf("create key failed: WIN32_ERROR({})", win::ERROR_NO_UNICODE_TRANSLATION);
    win::HKEY key = nullptr;
    win::LSTATUS status = win::RegCreateKeyW(win::HKEY_CURRENT_USER, wpath->c_str(), &key);
    if (status != win::ERROR_SUCCESS) return failf("create key failed: WIN32_ERROR({})", status);
    return HkcuKey(key);
}

Status set_registry_value(const HkcuKey& key, std::string_view name, std::string_view data) {
    auto wname = wide(name);
    if (!wname) return failf("RegSetValueExW failed: WIN32_ERROR({})", win::ERROR_NO_UNICODE_TRANSLATION);
    return set_value(key, wname->c_str(), data);
}

Status set_registry_default_value(const HkcuKey& key, std::string_view data) { return set_value(key, nullptr, data); }

Status set_autostart(std::string_view command_line) {
    auto key = create_hkcu_key(kRunKeyPath);
    if (!key) return fail(key.error());
    return set_registry_value(*key, kAutostartValueName, command_line);
}

void remove_autostart() {
    auto path = wide(kRunKeyPath);
    win::HKEY raw = nullptr;
    // Opened rather than created, so switching autostart off leaves no new key behind. The path is
    // an ASCII constant, so its conversion always yields a value.
    win::LSTATUS status = win::RegOpenKeyExW(win::HKEY_CURRENT_USER, path->c_str(), 0, win::KEY_WRITE, &raw);
    if (status != win::ERROR_SUCCESS) {
        if (status != win::ERROR_FILE_NOT_FOUND)
            log::warn(kConfigLogTarget, "remove autostart failed: open key: WIN32_ERROR({})", status);
        return;
    }
    // Owned from here on, so the key is closed however the function ends.
    HkcuKey key(raw);
    auto name = wide(kAutostartValueName);
    status = win::RegDeleteValueW(key.get(), name->c_str());
    // A value that was never written, or is already gone, leaves nothing to say.
    if (status != win::ERROR_SUCCESS && status != win::ERROR_FILE_NOT_FOUND)
        log::warn(kConfigLogTarget, "remove autostart failed: RegDeleteValueW: WIN32_ERROR({})", status);
}

Result<std::string> autostart_command_line(const fs::path& exe, bool headless) {
    if (unsafe_in_command_line(exe)) return failf("executable path not usable in a command line: {}", exe.string());
    std::string cmd = fmt::format("\"{}\"", exe.string());
    if (headless) cmd += " --headless";
    return cmd;
}

Status apply_autostart(bool auto_start, bool headless, const fs::path& exe) {
    if (!auto_start) {
        remove_autostart();
        return {};
    }
    auto cmd = autostart_command_line(exe, headless);
    // A refused path and a failed write end up in the same Status, so one warning below covers
    // both.
    Status status = cmd ? set_autostart(*cmd) : Status(fail(cmd.error()));
    if (!status) log::warn(kConfigLogTarget, "set autostart failed: {}", status.error().message());
    return status;
}

Status register_uri_scheme(const fs::path& exe) {
    if (unsafe_in_command_line(exe)) return failf("executable path not usable in a command line: {}", exe.string());
    std::string class_key = fmt::format("Software\\Classes\\{}", kUriScheme);
    {
        auto key = create_hkcu_key(class_key);
        if (!key) return fail(key.error());
        if (auto s = set_registry_default_value(*key, fmt::format("URL:{}", kUriScheme)); !s) return s;
        // Windows takes a class for a URL scheme because this value is present; its content
        // doesn't matter.
        if (auto s = set_registry_value(*key, "URL Protocol", ""); !s) return s;
    }
    auto command = create_hkcu_key(fmt::format("{}\\shell\\open\\command", class_key));
    if (!command) return fail(command.error());
    // Windows puts the link in place of %1. The quotes around the executable keep a path with
    // spaces in one piece.
    return set_registry_default_value(*command, fmt::format("\"{}\" \"%1\"", exe.string()));
}

Status unregister_uri_scheme() {
    auto path = wide(fmt::format("Software\\Classes\\{}", kUriScheme));
    // Removes the shell\open\command keys along with the class; a plain key deletion refuses a key
    // that still has subkeys.
    win::LSTATUS status = win::RegDeleteTreeW(win::HKEY_CURRENT_USER, path->c_str());
    if (status != win::ERROR_SUCCESS && status != win::ERROR_FILE_NOT_FOUND)
        return failf("RegDeleteTreeW failed: WIN32_ERROR({})", status);
    return {};
}

}  // namespace wallpaper_core
