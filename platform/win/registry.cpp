/*
 * Serves the registry calls of the Windows API for the keys below HKEY_CURRENT_USER from plain
 * files. A call takes the registry mutex, checks the handle, turns names into UTF-8 and finds the
 * file places through begin_key_call or begin_value_call, then works on the files; RegGetValueW
 * and RegCreateKeyW are built from other calls and take no lock of their own. backing_of decides
 * where a value lives: a Run value becomes an autostart desktop entry, three values of a URL
 * scheme share one handler desktop entry, and the rest goes to the layer's own store file. No
 * registry content is kept in memory between calls: files are read again each time and a change
 * rewrites the whole file.
 */
#include "platform/win/registry.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/ascii.hpp"
#include "base/file_read.hpp"
#include "base/file_replace.hpp"
#include "base/log.hpp"
#include "platform/win/known_folders.hpp"
#include "platform/win/process.hpp"

namespace fs = std::filesystem;

namespace win {

// What an HKEY points to: a path and rights, no file and no data. A handle therefore outlives the
// deletion of its key, and each later call resolves the path afresh.
struct RegKey {
    std::vector<std::string> parts;  // UTF-8 components below HKEY_CURRENT_USER
    // The rights asked for at opening. They are tested when a value is read, set or deleted and
    // when a new sub-key has to be created.
    REGSAM access = 0;
};

namespace {
// The root has no components, so a sub-key's full path is just the sub-key text split up. It is a
// static object and is never entered in g_open_keys, which is why RegCloseKey must not delete it.
RegKey g_current_user{{}, KEY_ALL_ACCESS};
}  // namespace

const HKEY HKEY_CURRENT_USER = &g_current_user;

namespace {

constexpr std::string_view kLogTarget = "win::registry";

using Parts = std::vector<std::string>;

// Guards the open handles and every file of the layer.
std::mutex g_registry_mutex;
// Owns the handles made by new_handle until RegCloseKey removes and deletes them.
std::set<RegKey*> g_open_keys;

// Compares addresses only and never reads through `key`, so a closed or made-up handle can be
// refused before anything dereferences it.
bool is_open(HKEY key) { return key == HKEY_CURRENT_USER || g_open_keys.contains(key); }

// ---- texts ---------------------------------------------------------------------------


std::string join(const Parts& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

// Empty components are kept: "a\\b" with two backslashes gives "a", "", "b", and a trailing
// backslash gives a last empty part. parse_sub_key relies on this to refuse such paths.
Parts split_key(std::string_view path) {
    Parts parts;
    if (path.empty()) return parts;
    size_t start = 0;
    for (;;) {
        auto end = path.find('\\', start);
        // Without a further backslash `end` is npos; the length is then huge and substr cuts it to
        // the rest of the text.
        parts.emplace_back(path.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Compares whole components without regard to ASCII case, so Software\App is a prefix of
// software\app\X but not of Software\Apple. An empty prefix matches every key.
bool has_prefix(const Parts& whole, const Parts& prefix) {
    if (prefix.size() > whole.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (!base::ascii_iequals(whole[i], prefix[i])) return false;
    return true;
}
bool same_key(const Parts& a, const Parts& b) { return a.size() == b.size() && has_prefix(a, b); }

// Low byte first, as Windows stores REG_SZ, with the closing NUL counted in the data: "A" becomes
// 41 00 00 00.
std::vector<BYTE> utf16_bytes_with_nul(const std::u16string& s) {
    std::vector<BYTE> out;
    out.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<BYTE>(c & 0xFF));
        out.push_back(static_cast<BYTE>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// REG_SZ bytes as text: UTF-16LE up to the first NUL.
std::optional<std::string> reg_sz_text(const std::vector<BYTE>& data) {
    // Data without a NUL is taken to its end and an odd last byte is ignored. The result is
    // empty-handed only when the UTF-16 has an unpaired surrogate.
    std::u16string s;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (c == 0) break;
        s += c;
    }
    return registry_utf8(s);
}

// ---- files ----------------------------------------------------------------------------

LSTATUS status_from_errno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
    }
}

// A file's bytes; nothing when it is not there. One that is there but cannot be read (a FIFO
// or folder in its place, no permission) fails the call: what could not be read is never
// written over.
template <class T>
using Read = std::expected<T, LSTATUS>;

// Callers must keep the three outcomes apart: a text, no file, or an error. ENOTDIR counts as no
// file, because a path that runs through a plain file cannot lead to one. Treating an error as "no
// file" would let the next save replace content nobody had read.
Read<std::optional<std::string>> read_whole(const fs::path& p) {
    int error = 0;
    auto text = base::read_regular_file(p, base::kConfigFileCap, &error);
    if (text) return std::move(*text);
    if (error == ENOENT || error == ENOTDIR) return std::nullopt;
    base::log::warn(kLogTarget, "read {}", text.error().message());
    return std::unexpected(status_from_errno(error));
}

// Temporary file, flushed to disk, renamed over the target: the target is always either
// the old or the new complete file. Writers are serialised by the registry mutex.
LSTATUS write_atomic(const fs::path& target, std::string_view content) {
    static constexpr base::ReplaceOptions kRegistryWrite{
        .temporary = base::TemporaryName::PerProcess,
        .mode = 0644,
        .sync_folder = false,
        .keep_temporary_on_failure = false};
    if (auto r = base::replace_file_contents(target, content, kRegistryWrite); !r)
        return status_from_errno(r.error().error.value());
    return ERROR_SUCCESS;
}

// A missing file comes back as ERROR_FILE_NOT_FOUND. delete_value hands that on as "no such
// value", while write_scheme turns it into success.
LSTATUS remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) return status_from_errno(errno);
    return ERROR_SUCCESS;
}

struct Places {
    fs::path autostart_dir;
    fs::path applications_dir;
    fs::path store_file;
};

// The configuration folder is XDG_CONFIG_HOME when that is set and absolute, since the XDG rules
// have relative paths ignored, and otherwise .config in the home folder. Without a configuration
// or a data folder there are no places, and the calls answer ERROR_PATH_NOT_FOUND.
std::optional<Places> places() {
    auto data = get_known_folder_path(KnownFolder::LocalAppData);
    auto home = get_known_folder_path(KnownFolder::Profile);
    fs::path config;
    const char* c = std::getenv("XDG_CONFIG_HOME");
    if (c && *c && fs::path(c).is_absolute()) config = c;
    else if (home) config = *home / ".config";
    else return std::nullopt;
    if (!data) return std::nullopt;
    return Places{config / "autostart", *data / "applications", config / "TirvaneWallpaper" / "registry"};
}

// ---- desktop entries --------------------------------------------------------------------

// The string escapes of the desktop-entry key files.
std::string keyfile_escape(std::string_view s) {
    // A raw newline would end the entry's line, and read_desktop_entry skips blanks after "=", so
    // a leading space must become \s or it would be lost. Later spaces survive as they are.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch == '\r') out += "\\r";
        else if (ch == ' ' && i == 0) out += "\\s";
        else out += ch;
    }
    return out;
}

std::string keyfile_unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end is kept as text. An unknown escape below likewise keeps
        // both its characters, so hand-written entries lose nothing.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        switch (n) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += n;
        }
    }
    return out;
}

// Keys of the [Desktop Entry] group, values still escaped.
std::map<std::string, std::string> read_desktop_entry(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    bool in_group = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // The header must match exactly; keys of other groups, such as desktop actions with an
            // Exec of their own, are passed over.
            in_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_group) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.pop_back();
        size_t v = eq + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // emplace does not overwrite, so the first of two equal keys wins.
        out.emplace(key, line.substr(v));
    }
    return out;
}

// A Windows command line split as CommandLineToArgvW does: the program name ends at its
// closing quote or the first blank; later arguments follow the backslash-quote rules.
std::vector<std::string> split_command_line(std::string_view cmd) {
    std::vector<std::string> args;
    size_t i = 0;
    // False at the end of the text as well, so the loops that skip blanks stop there; loops that
    // run while it is false need their own end check.
    auto blank = [&](size_t k) { return k < cmd.size() && (cmd[k] == ' ' || cmd[k] == '\t'); };
    while (blank(i)) ++i;
    if (i >= cmd.size()) return args;
    std::string program;
    // Backslashes are ordinary characters in the program name: "C:\a b\x.exe" -q gives C:\a
    // b\x.exe and then -q. An unclosed quote takes the rest of the line.
    if (cmd[i] == '"') {
        ++i;
        while (i < cmd.size() && cmd[i] != '"') program += cmd[i++];
        if (i < cmd.size()) ++i;
    } else {
        while (i < cmd.size() && !blank(i)) program += cmd[i++];
    }
    args.push_back(program);
    for (;;) {
        while (blank(i)) ++i;
        if (i >= cmd.size()) break;
        std::string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A bare pair of quotes runs through here
        // without adding a character and still yields an empty argument.
        while (i < cmd.size() && (quoted || !blank(i))) {
            if (cmd[i] == '\\') {
                // Backslashes count as escapes only in front of a quote. There each pair gives one
                // backslash and an odd one left over makes the quote literal: three and a quote
                // give one backslash and a quote. With an even count the quote stays unread and
                // switches quoting in the next round. Elsewhere, as in C:\x, all are kept.
                size_t n = 0;
                while (i < cmd.size() && cmd[i] == '\\') ++n, ++i;
                if (i < cmd.size() && cmd[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) arg += cmd[i++];
                } else {
                    arg.append(n, '\\');
                }
            } else if (cmd[i] == '"') {
                // A doubled quote inside a quoted part is one literal quote and the part goes on:
                // "a""b" gives a"b.
                if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += cmd[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

// An Exec line starting exactly `args`: arguments with reserved characters are quoted and
// "%" is doubled, so no launcher or shell reads anything into them. With `url_arg`, an
// argument "%1" is the URL the handler is given (%u).
std::string exec_line(const std::vector<std::string>& args, bool url_arg) {
    // One of these characters anywhere forces quotes around the argument. For example /opt/a b/x
    // and 50% become "/opt/a b/x" 50%%. The callers then pass the line through keyfile_escape, so
    // backslashes added here are doubled once more in the file.
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    for (const std::string& arg : args) {
        if (!out.empty()) out += ' ';
        // Only a whole argument is replaced; a %1 inside a longer one has its percent sign doubled
        // and stays text. The code %u is written bare because the desktop-entry rules do not allow
        // field codes inside quotes.
        if (url_arg && (arg == "%1" || arg == "%L" || arg == "%l")) {
            out += "%u";
            continue;
        }
        std::string a;
        for (char ch : arg) {
            if (ch == '%') a += "%%";
            else a += ch;
        }
        // An empty argument also takes the quoted way, as "" on the line; unquoted it would vanish
        // and shift the ones after it.
        if (!a.empty() && a.find_first_of(reserved) == std::string::npos) {
            out += a;
            continue;
        }
        out += '"';
        for (char ch : a) {
            if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
            out += ch;
        }
        out += '"';
    }
    return out;
}

// These keys hold the registry texts as they were set, next to the standard keys derived from
// them. Exec cannot be turned back into the original command line, so reading a value depends on
// them; renaming one would orphan the entries already written.
constexpr std::string_view kValueKey = "X-TirvaneWallpaper-Registry-Value";
constexpr std::string_view kSchemeDefaultKey = "X-TirvaneWallpaper-Registry-Default";
constexpr std::string_view kSchemeProtocolKey = "X-TirvaneWallpaper-Registry-URL-Protocol";
constexpr std::string_view kSchemeCommandKey = "X-TirvaneWallpaper-Registry-Command";

fs::path autostart_file(const Places& p, const std::string& name) { return p.autostart_dir / (name + ".desktop"); }

// The private key wins because it holds the exact text. An entry without it, for instance one made
// by another program, answers with its Exec line, and one with neither key counts as an existing
// empty value.
Read<std::optional<std::string>> read_autostart(const fs::path& file) {
    auto text = read_whole(file);
    if (!text || !*text) return text;
    auto entry = read_desktop_entry(**text);
    if (auto v = entry.find(std::string(kValueKey)); v != entry.end()) return keyfile_unescape(v->second);
    if (auto v = entry.find("Exec"); v != entry.end()) return keyfile_unescape(v->second);
    return std::string();
}

// The value is written twice: as Exec for the desktop, converted to its quoting rules, and
// unchanged under kValueKey for read_autostart. The file is composed anew, so anything else that
// was added to it is dropped.
LSTATUS write_autostart(const fs::path& file, const std::string& name, const std::string& value) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + keyfile_escape(name) + "\n";
    text += "Exec=" + keyfile_escape(exec_line(split_command_line(value), false)) + "\n";
    text += "Icon=" + std::string(kDesktopIconName) + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += std::string(kValueKey) + "=" + keyfile_escape(value) + "\n";
    return write_atomic(file, text);
}

// The registry values of one scheme that share a file. A field without a value means the value
// does not exist, which differs from an empty text: "URL Protocol" is commonly set to an empty
// string and must still count as present.
struct SchemeEntry {
    std::optional<std::string> default_value;
    std::optional<std::string> url_protocol;
    std::optional<std::string> command;
    bool empty() const { return !default_value && !url_protocol && !command; }
};

// Lower case makes differently spelled keys of one scheme share a file. The scheme must have
// passed valid_scheme, which keeps slashes out of the file name.
std::string scheme_desktop_id(const std::string& scheme) { return "tirvanewallpaper-url-" + base::to_ascii_lower(scheme) + ".desktop"; }
fs::path scheme_file(const Places& p, const std::string& scheme) { return p.applications_dir / scheme_desktop_id(scheme); }

// Nothing means there is no file. A file without the private keys gives an entry whose three
// fields are all unset.
Read<std::optional<SchemeEntry>> read_scheme(const fs::path& file) {
    auto text = read_whole(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::nullopt;
    auto entry = read_desktop_entry(**text);
    SchemeEntry out;
    auto take = [&](std::string_view key, std::optional<std::string>& field) {
        if (auto v = entry.find(std::string(key)); v != entry.end()) field = keyfile_unescape(v->second);
    };
    take(kSchemeDefaultKey, out.default_value);
    take(kSchemeProtocolKey, out.url_protocol);
    take(kSchemeCommandKey, out.command);
    return out;
}

// xdg-mime makes the entry the default handler of the scheme where xdg-utils exist. It is a
// convenience for the desktop: the entry is the value, so a failure here is only logged.
void make_default_handler(const std::string& desktop_id, const std::string& scheme) {
    // Runs while the caller holds the registry mutex, so other registry calls wait until the tool
    // ends or the ten seconds are over. The bare program name needs `search_path`.
    auto run = run_to_end("xdg-mime", {"default", desktop_id, "x-scheme-handler/" + base::to_ascii_lower(scheme)},
                          SpawnOptions{.new_session = false, .search_path = true}, std::chrono::seconds(10));
    if (!run) return;  // no xdg-utils here
    if (run->timed_out) base::log::warn(kLogTarget, "xdg-mime default {} timed out", desktop_id);
    else if (run->status != 0)
        base::log::warn(kLogTarget, "xdg-mime default {} failed with status {}", desktop_id, run->status);
}

LSTATUS write_scheme(const Places& p, const std::string& scheme, const SchemeEntry& e) {
    fs::path file = scheme_file(p, scheme);
    // With the last value gone the file goes too. If it was not there in the first place the aim
    // is already met, so that counts as success.
    if (e.empty()) {
        LSTATUS s = remove_file(file);
        return s == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : s;
    }
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + keyfile_escape(e.default_value.value_or("URL:" + scheme)) + "\n";
    text += "NoDisplay=true\n";
    text += "Icon=" + std::string(kDesktopIconName) + "\n";
    // The values arrive in separate calls, so an entry is often half filled. It claims the scheme
    // through MimeType only once both the protocol mark and a command are there; before that the
    // desktop would be offered a handler that cannot start or was never declared as one.
    bool complete = e.url_protocol && e.command;
    if (e.command) text += "Exec=" + keyfile_escape(exec_line(split_command_line(*e.command), true)) + "\n";
    if (complete) text += "MimeType=x-scheme-handler/" + base::to_ascii_lower(scheme) + ";\n";
    if (e.default_value) text += std::string(kSchemeDefaultKey) + "=" + keyfile_escape(*e.default_value) + "\n";
    if (e.url_protocol) text += std::string(kSchemeProtocolKey) + "=" + keyfile_escape(*e.url_protocol) + "\n";
    if (e.command) text += std::string(kSchemeCommandKey) + "=" + keyfile_escape(*e.command) + "\n";
    // Registration runs on every start; an unchanged entry is left alone.
    if (auto now = read_whole(file); now && *now == text) return ERROR_SUCCESS;
    LSTATUS s = write_atomic(file, text);
    // The entry has to be on disk before xdg-mime is given its name.
    if (s == ERROR_SUCCESS && complete) make_default_handler(scheme_desktop_id(scheme), scheme);
    return s;
}

// ---- the layer's own file ----------------------------------------------------------------

struct StoredValue {
    std::string key;
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};
// `keys` holds the keys that were created explicitly, so that a key without values survives. A key
// may also exist without being listed here, through a value or a deeper key; see key_exists.
struct Store {
    std::vector<std::string> keys;
    std::vector<StoredValue> values;
};

// Names are written with bytes below 0x20 and "%" as %XX, data as hexadecimal.
std::string store_escape(std::string_view s) {
    // Tab and newline separate the fields and lines of the store, and both lie below 0x20, so no
    // name can break the format. A name of 50% followed by a tab is written 50%25%09; UTF-8 bytes
    // from 0x80 up pass unchanged.
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '%') out += fmt::format("%{:02X}", c);
        else out += static_cast<char>(c);
    }
    return out;
}
std::optional<std::string> store_unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two characters must follow the percent sign; a cut-off escape makes the whole text
        // invalid.
        if (i + 2 >= s.size()) return std::nullopt;
        unsigned v = 0;
        auto hex = std::string(s.substr(i + 1, 2));
        // Checked first because stoul would accept a sign or blank and throws when there is no
        // digit at all.
        if (!std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1])))
            return std::nullopt;
        v = static_cast<unsigned>(std::stoul(hex, nullptr, 16));
        out += static_cast<char>(v);
        i += 2;
    }
    return out;
}

// Empty fields are kept. The line of a default value without data has an empty name and empty
// data, and load_store must still count five fields.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        auto t = line.find('\t', start);
        out.push_back(line.substr(start, t - start));
        if (t == std::string_view::npos) break;
        start = t + 1;
    }
    return out;
}

// A missing file is an empty store, an unreadable one an error. Lines that fit neither form, such
// as the heading or damaged ones, are skipped, and so they are gone after the next save.
Read<Store> load_store(const fs::path& file) {
    Store store;
    auto text = read_whole(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return store;
    std::istringstream in(**text);
    std::string line;
    while (std::getline(in, line)) {
        auto f = split_tabs(line);
        if (f.size() == 2 && f[0] == "K") {
            if (auto k = store_unescape(f[1])) store.keys.push_back(*k);
        } else if (f.size() == 5 && f[0] == "V") {
            auto k = store_unescape(f[1]);
            auto n = store_unescape(f[2]);
            if (!k || !n || f[4].size() % 2) continue;
            StoredValue v{*k, *n, static_cast<DWORD>(std::strtoul(std::string(f[3]).c_str(), nullptr, 10)), {}};
            bool ok = true;
            for (size_t i = 0; i < f[4].size() && ok; i += 2) {
                char* end = nullptr;
                std::string byte(f[4].substr(i, 2));
                v.data.push_back(static_cast<BYTE>(std::strtoul(byte.c_str(), &end, 16)));
                // The number must end exactly at the end of the two characters; "4g" stops at the
                // g, and the whole value is dropped rather than kept with wrong bytes.
                ok = end && *end == 0;
            }
            if (ok) store.values.push_back(std::move(v));
        }
    }
    return store;
}

// Writes the complete state, so `store` must come from a load_store under the same lock. The type
// is decimal and the data hexadecimal in memory order: a REG_DWORD of 1 ends in the fields 4 and
// 01000000.
LSTATUS save_store(const fs::path& file, const Store& store) {
    std::string text = "# TirvaneWallpaper: registry keys and values of HKEY_CURRENT_USER\n";
    for (auto& k : store.keys) text += "K\t" + store_escape(k) + "\n";
    for (auto& v : store.values) {
        text += "V\t" + store_escape(v.key) + "\t" + store_escape(v.name) + "\t" + std::to_string(v.type) + "\t";
        for (BYTE b : v.data) text += fmt::format("{:02x}", b);
        text += "\n";
    }
    return write_atomic(file, text);
}

// ---- routing ---------------------------------------------------------------------------

const Parts kRunKey = {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"};
const Parts kClassesKey = {"Software", "Classes"};
const Parts kCommandTail = {"shell", "open", "command"};

// Keys every Windows user has; they always exist here and are never deleted.
bool well_known(const Parts& key) { return has_prefix(kRunKey, key) || has_prefix(kClassesKey, key); }

// The URI grammar for schemes: a letter, then letters, digits, plus, minus or dot. The text goes
// into a file name and the MimeType line, where a slash or semicolon would change the meaning.
// Keys such as .txt fail here and stay in the store.
bool valid_scheme(std::string_view s) {
    if (s.empty() || s.size() > 64 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The scheme of Software\Classes\S and of its keys shell, shell\open, shell\open\command;
// `depth` says how far down: 0 for S itself, 3 for the command key.
struct SchemeKey {
    std::string scheme;
    size_t depth;
};
std::optional<SchemeKey> scheme_key(const Parts& key) {
    // Software\Classes\foo has three components and gives depth 0; with shell\open\command there
    // are six and the depth is 3. A key that leaves this path, such as foo\DefaultIcon, is no
    // scheme key and lives in the store.
    if (key.size() < 3 || key.size() > 6 || !has_prefix(key, kClassesKey) || !valid_scheme(key[2])) return std::nullopt;
    for (size_t i = 3; i < key.size(); ++i)
        if (!base::ascii_iequals(key[i], kCommandTail[i - 3])) return std::nullopt;
    return SchemeKey{key[2], key.size() - 3};
}

// The name becomes a file name, so separators and hidden files are ruled out and 200 leaves room
// for the suffix. A Run value with another name, one with a space for example, is kept in the
// store and gets no autostart entry.
bool valid_file_name(std::string_view s) {
    if (s.empty() || s.size() > 200 || s[0] == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

enum class Backing { Store, Autostart, SchemeDefault, SchemeProtocol, SchemeCommand };

// Reading, setting and deleting must all route through here, or a value written to one place would
// be looked up in another. Other values of a scheme key, and values of its shell and open keys,
// fall through to the store.
Backing backing_of(const Parts& key, const std::string& name) {
    if (same_key(key, kRunKey) && valid_file_name(name)) return Backing::Autostart;
    if (auto s = scheme_key(key)) {
        if (s->depth == 0 && name.empty()) return Backing::SchemeDefault;
        if (s->depth == 0 && base::ascii_iequals(name, "URL Protocol")) return Backing::SchemeProtocol;
        if (s->depth == 3 && name.empty()) return Backing::SchemeCommand;
    }
    return Backing::Store;
}

// Points into `e` and lives only as long as it does. Store and Autostart give null, so callers
// rule those two out before they dereference.
std::optional<std::string>* scheme_field(SchemeEntry& e, Backing b) {
    switch (b) {
    case Backing::SchemeDefault: return &e.default_value;
    case Backing::SchemeProtocol: return &e.url_protocol;
    case Backing::SchemeCommand: return &e.command;
    default: return nullptr;
    }
}

// A key exists when it or anything below it is recorded: a stored Software\A\B makes Software\A
// exist too, although no line names it.
Read<bool> key_exists(const Places& p, const Parts& key) {
    if (key.empty() || well_known(key)) return true;
    auto store = load_store(p.store_file);
    if (!store) return std::unexpected(store.error());
    for (auto& k : store->keys)
        if (has_prefix(split_key(k), key)) return true;
    for (auto& v : store->values)
        if (has_prefix(split_key(v.key), key)) return true;
    if (auto s = scheme_key(key)) {
        auto e = read_scheme(scheme_file(p, s->scheme));
        if (!e) return std::unexpected(e.error());
        // The file alone stands for the scheme key; shell, open and command exist only while there
        // is a command, the one value they lead to.
        if (*e && (s->depth == 0 || (*e)->command)) return true;
    }
    return false;
}

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// Values from desktop entries always come back as REG_SZ with a closing NUL, whether or not the
// data that was set had one. Store values return their type and bytes unchanged.
LSTATUS get_value(const Places& p, const Parts& key, const std::string& name, Value& out) {
    Backing b = backing_of(key, name);
    std::optional<std::string> text;
    if (b == Backing::Autostart) {
        auto read = read_autostart(autostart_file(p, name));
        if (!read) return read.error();
        text = std::move(*read);
    } else if (b != Backing::Store) {
        auto e = read_scheme(scheme_file(p, scheme_key(key)->scheme));
        if (!e) return e.error();
        if (*e) text = *scheme_field(**e, b);
    } else {
        auto store = load_store(p.store_file);
        if (!store) return store.error();
        std::string k = join(key);
        for (auto& v : store->values)
            if (base::ascii_iequals(v.key, k) && base::ascii_iequals(v.name, name)) {
                out = {v.type, v.data};
                return ERROR_SUCCESS;
            }
        return ERROR_FILE_NOT_FOUND;
    }
    if (!text) return ERROR_FILE_NOT_FOUND;
    // Fails when the file holds invalid UTF-8, which an edit from outside can cause.
    auto wide = registry_utf16(*text);
    if (!wide) return ERROR_NO_UNICODE_TRANSLATION;
    out = {REG_SZ, utf16_bytes_with_nul(*wide)};
    return ERROR_SUCCESS;
}

LSTATUS set_value(const Places& p, const Parts& key, const std::string& name, const Value& value) {
    Backing b = backing_of(key, name);
    if (b == Backing::Store) {
        auto read = load_store(p.store_file);
        if (!read) return read.error();
        Store& store = *read;
        std::string k = join(key);
        auto it = std::find_if(store.values.begin(), store.values.end(),
                               [&](const StoredValue& v) { return base::ascii_iequals(v.key, k) && base::ascii_iequals(v.name, name); });
        // An existing value keeps the spelling of its key and name from the first write; only type
        // and data change.
        if (it != store.values.end()) {
            it->type = value.type;
            it->data = value.data;
        } else {
            store.values.push_back({k, name, value.type, value.data});
        }
        return save_store(p.store_file, store);
    }
    // The desktop entries hold texts only.
    if (value.type != REG_SZ) return ERROR_INVALID_PARAMETER;
    auto text = reg_sz_text(value.data);
    if (!text) return ERROR_NO_UNICODE_TRANSLATION;
    if (b == Backing::Autostart) return write_autostart(autostart_file(p, name), name, *text);
    std::string scheme = scheme_key(key)->scheme;
    auto read = read_scheme(scheme_file(p, scheme));
    if (!read) return read.error();
    // Starts from what the file holds, so setting one value of the scheme keeps the other two.
    SchemeEntry e = read->value_or(SchemeEntry{});
    *scheme_field(e, b) = *text;
    return write_scheme(p, scheme, e);
}

LSTATUS delete_value(const Places& p, const Parts& key, const std::string& name) {
    Backing b = backing_of(key, name);
    if (b == Backing::Autostart) return remove_file(autostart_file(p, name));
    if (b != Backing::Store) {
        std::string scheme = scheme_key(key)->scheme;
        auto e = read_scheme(scheme_file(p, scheme));
        if (!e) return e.error();
        if (!*e || !*scheme_field(**e, b)) return ERROR_FILE_NOT_FOUND;
        // Once the last field is cleared, write_scheme removes the file.
        scheme_field(**e, b)->reset();
        return write_scheme(p, scheme, **e);
    }
    auto read = load_store(p.store_file);
    if (!read) return read.error();
    Store& store = *read;
    std::string k = join(key);
    auto n = std::erase_if(store.values, [&](const StoredValue& v) { return base::ascii_iequals(v.key, k) && base::ascii_iequals(v.name, name); });
    if (!n) return ERROR_FILE_NOT_FOUND;
    return save_store(p.store_file, store);
}

// A sub-key text as components; nothing for a leading, trailing or doubled backslash.
std::optional<Parts> parse_sub_key(const char16_t* sub_key, LSTATUS& status) {
    // Null and empty both mean the key of the handle itself. `status` is written only on failure,
    // so the caller sets it to success beforehand.
    if (!sub_key || !*sub_key) return Parts{};
    auto text = registry_utf8(sub_key);
    if (!text) {
        status = ERROR_NO_UNICODE_TRANSLATION;
        return std::nullopt;
    }
    // The limit of 255 below is measured on the UTF-8 form, in bytes, so names outside ASCII reach
    // it with fewer characters.
    Parts parts = split_key(*text);
    for (auto& part : parts)
        if (part.empty() || part.size() > 255) {
            status = ERROR_BAD_PATHNAME;
            return std::nullopt;
        }
    return parts;
}

// Null and an empty name both mean the default value of the key; nothing is returned only for
// invalid UTF-16.
std::optional<std::string> value_name(const char16_t* name) {
    if (!name) return std::string();
    return registry_utf8(name);
}

// Needs the registry mutex held. The caller of the API gets a pointer it has to give back through
// RegCloseKey.
HKEY new_handle(Parts parts, REGSAM sam) {
    auto* k = new RegKey{std::move(parts), sam};
    g_open_keys.insert(k);
    return k;
}

Parts child(const Parts& base, const Parts& sub) {
    Parts out = base;
    out.insert(out.end(), sub.begin(), sub.end());
    return out;
}

// How every call on a sub-key starts (the lock held): an open handle, a well-formed sub-key (a
// non-empty one when `need_sub_key`), then the places of the files; `full` is the key reached.
LSTATUS begin_key_call(HKEY key, const char16_t* sub_key, bool need_sub_key, std::optional<Places>& p, Parts& full) {
    // Must come first: `key` is dereferenced further down, and only this check shows that it still
    // points to a live RegKey.
    if (!is_open(key)) return ERROR_INVALID_HANDLE;
    LSTATUS status = ERROR_SUCCESS;
    auto sub = parse_sub_key(sub_key, status);
    if (!sub) return status;
    if (need_sub_key && sub->empty()) return ERROR_INVALID_PARAMETER;
    p = places();
    if (!p) return ERROR_PATH_NOT_FOUND;
    full = child(key->parts, *sub);
    return ERROR_SUCCESS;
}

// How every call on a value starts (the lock held): an open handle with `access`, a value name in
// UTF-8, then the places of the files.
LSTATUS begin_value_call(HKEY key, const char16_t* value_name_w, REGSAM access, std::optional<Places>& p,
                         std::string& name) {
    if (!is_open(key)) return ERROR_INVALID_HANDLE;
    // One shared bit is enough, so `access` should name a single right.
    if (!(key->access & access)) return ERROR_ACCESS_DENIED;
    auto n = value_name(value_name_w);
    if (!n) return ERROR_NO_UNICODE_TRANSLATION;
    p = places();
    if (!p) return ERROR_PATH_NOT_FOUND;
    name = std::move(*n);
    return ERROR_SUCCESS;
}

}  // namespace

// ---- the calls -------------------------------------------------------------------------

LSTATUS RegCreateKeyExW(HKEY key, const char16_t* sub_key, DWORD, char16_t*, DWORD, REGSAM sam, const void*,
                        HKEY* result, DWORD* disposition) {
    // The class, options and security arguments are ignored. An empty sub-key gives a second,
    // independent handle on the same key.
    if (!result) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    Parts full;
    if (LSTATUS s = begin_key_call(key, sub_key, false, p, full); s != ERROR_SUCCESS) return s;
    auto exists = key_exists(*p, full);
    if (!exists) return exists.error();
    const bool existed = *exists;
    if (!existed) {
        // The right to create matters only when something has to be created; an existing key opens
        // without it.
        if (!(key->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        auto store = load_store(p->store_file);
        if (!store) return store.error();
        // Only the full path is recorded; key_exists derives the parents from it. The save comes
        // before the handle is made, so a failed save leaves no handle behind.
        store->keys.push_back(join(full));
        if (LSTATUS s = save_store(p->store_file, *store); s != ERROR_SUCCESS) return s;
    }
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = new_handle(std::move(full), sam);
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyW(HKEY key, const char16_t* sub_key, HKEY* result) {
    return RegCreateKeyExW(key, sub_key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

// Never creates or writes anything. `sam` is recorded in the new handle without being compared
// with the rights of `key`.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD, REGSAM sam, HKEY* result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    Parts full;
    if (LSTATUS s = begin_key_call(key, sub_key, false, p, full); s != ERROR_SUCCESS) return s;
    auto exists = key_exists(*p, full);
    if (!exists) return exists.error();
    if (!*exists) return ERROR_FILE_NOT_FOUND;
    *result = new_handle(std::move(full), sam);
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* value_name_w, DWORD, DWORD type, const BYTE* data, DWORD cb_data) {
    if (!data && cb_data) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    std::string name;
    if (LSTATUS s = begin_value_call(key, value_name_w, KEY_SET_VALUE, p, name); s != ERROR_SUCCESS) return s;
    // Null data with a length of zero is valid and gives an empty value, which a desktop entry
    // stores as an empty text.
    Value v{type, data ? std::vector<BYTE>(data, data + cb_data) : std::vector<BYTE>{}};
    return set_value(*p, key->parts, name, v);
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* value_name_w, DWORD*, DWORD* type, BYTE* data, DWORD* cb_data) {
    if (data && !cb_data) return ERROR_INVALID_PARAMETER;
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    std::string name;
    if (LSTATUS s = begin_value_call(key, value_name_w, KEY_QUERY_VALUE, p, name); s != ERROR_SUCCESS) return s;
    Value v;
    if (LSTATUS s = get_value(*p, key->parts, name, v); s != ERROR_SUCCESS) return s;
    if (type) *type = v.type;
    // Without a size pointer the call only tells whether the value exists and of what type;
    // RegGetValueW uses it this way.
    if (!cb_data) return ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(v.data.size());
    // Too small a buffer gets no bytes at all, only the size it needs. "ab" takes 6 bytes with its
    // NUL, so a buffer of 4 ends with 6 in `cb_data` and ERROR_MORE_DATA. Null data with a size
    // pointer returns the size and success.
    if (data && *cb_data < need) {
        *cb_data = need;
        return ERROR_MORE_DATA;
    }
    if (data) std::copy(v.data.begin(), v.data.end(), data);
    *cb_data = need;
    return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, const char16_t* sub_key, const char16_t* value_name_w, DWORD flags, DWORD* type,
                     void* data, DWORD* cb_data) {
    // Takes no lock here: the calls below lock the mutex themselves, and std::mutex cannot be
    // locked twice by one thread.
    HKEY k = key;
    if (sub_key && *sub_key)
        if (LSTATUS s = RegOpenKeyExW(key, sub_key, 0, KEY_QUERY_VALUE, &k); s != ERROR_SUCCESS) return s;
    DWORD t = REG_NONE;
    LSTATUS s = RegQueryValueExW(k, value_name_w, nullptr, &t, nullptr, nullptr);
    if (s == ERROR_SUCCESS) {
        // Turns the stored type into its filter flag. A type outside the list gives 0 and is
        // refused whatever `flags` says, and a refusal leaves the caller's type, size and buffer
        // untouched.
        DWORD allowed = t == REG_SZ          ? RRF_RT_REG_SZ
                        : t == REG_EXPAND_SZ ? RRF_RT_REG_EXPAND_SZ
                        : t == REG_BINARY    ? RRF_RT_REG_BINARY
                        : t == REG_DWORD     ? RRF_RT_REG_DWORD
                                             : 0;
        if (!(flags & allowed)) s = ERROR_UNSUPPORTED_TYPE;
        else s = RegQueryValueExW(k, value_name_w, nullptr, type, static_cast<BYTE*>(data), cb_data);
    }
    // Only the handle opened above is closed, on failure as well; `key` stays the caller's.
    if (k != key) RegCloseKey(k);
    return s;
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* value_name_w) {
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    std::string name;
    if (LSTATUS s = begin_value_call(key, value_name_w, KEY_SET_VALUE, p, name); s != ERROR_SUCCESS) return s;
    return delete_value(*p, key->parts, name);
}

LSTATUS RegDeleteTreeW(HKEY key, const char16_t* sub_key) {
    std::lock_guard lock(g_registry_mutex);
    std::optional<Places> p;
    Parts full;
    if (LSTATUS s = begin_key_call(key, sub_key, true, p, full); s != ERROR_SUCCESS) return s;
    // Also covers the parents of the well-known keys: deleting Software would take Run and Classes
    // with it.
    if (well_known(full)) return ERROR_ACCESS_DENIED;
    auto exists = key_exists(*p, full);
    if (!exists) return exists.error();
    if (!*exists) return ERROR_FILE_NOT_FOUND;
    auto read = load_store(p->store_file);
    if (!read) return read.error();
    Store& store = *read;
    // Drops the key itself and everything below it, compared by components, so deleting
    // Software\App leaves Software\Apple alone.
    size_t n = std::erase_if(store.keys, [&](const std::string& k) { return has_prefix(split_key(k), full); });
    n += std::erase_if(store.values, [&](const StoredValue& v) { return has_prefix(split_key(v.key), full); });
    // A key may live only in a desktop entry; the store file is then not rewritten.
    if (n)
        if (LSTATUS s = save_store(p->store_file, store); s != ERROR_SUCCESS) return s;
    if (auto s = scheme_key(full)) {
        auto e = read_scheme(scheme_file(*p, s->scheme));
        if (!e) return e.error();
        if (*e) {
            // For the scheme key itself all three values go, and write_scheme deletes the file.
            // For shell, open or command only the command lies below, so the default value and the
            // protocol mark stay.
            if (s->depth == 0) **e = SchemeEntry{};
            else (*e)->command.reset();
            return write_scheme(*p, s->scheme, **e);
        }
    }
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    std::lock_guard lock(g_registry_mutex);
    if (key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    // Erasing by address shows whether the handle is known before it is deleted, so closing it
    // again right away gets an error instead of a second delete.
    if (!g_open_keys.erase(key)) return ERROR_INVALID_HANDLE;
    delete key;
    return ERROR_SUCCESS;
}

// ---- UTF-16 ----------------------------------------------------------------------------

std::optional<std::u16string> registry_utf16(std::string_view s) {
    // Strict on purpose of a lossless round trip with registry_utf8: any malformed sequence fails
    // the whole text and nothing is replaced by a substitute character.
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) cp = c, len = 1;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, len = 2;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, len = 3;
        else if ((c & 0xF8) == 0xF0) cp = c & 0x07, len = 4;
        else return std::nullopt;
        // A sequence cut off by the end of the text is invalid; the check also keeps the loop
        // below inside the text.
        if (i + len > s.size()) return std::nullopt;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point that needs each length, indexed by `len`. It refuses overlong
        // forms: C0 80 decodes to 0, below the 0x80 that two bytes require.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        // Above U+FFFF a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600; its upper ten
        // bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += len;
    }
    return out;
}

std::optional<std::string> registry_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one. The next line then consumes both:
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600.
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate met here has no high one before it, since a proper pair was consumed
            // above.
            return std::nullopt;
        }
        // The shortest form is always chosen, as registry_utf16 accepts no other. U+00E9 takes two
        // bytes: C0 with 3 gives C3, and 80 with 29 gives A9.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace win
