/*
 * Turns what a page sends into usable tmp names and bytes, builds tmp URLs, and deletes stale
 * files. Name cleaning works one path part at a time and refuses the whole path if a single part
 * is refused. Decoding reports the first fault it meets through Result and returns no partial
 * bytes. The clean-up functions collect matching paths first and delete them afterwards. They skip
 * over filesystem errors and return a count, so a missing folder simply gives 0.
 */
#include "core/library/tmp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/library/scan.hpp"
#include "core/library/sidecar.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

namespace {

bool passes(UChar32 c) {
    if (c == '-' || c == '_' || c == '.') return true;
    // U8_NEXT reports an ill-formed UTF-8 sequence as a negative value, which must be turned away
    // before the ICU property lookups.
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const std::int32_t numeric = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;
    return (U_GET_GC_MASK(c) & numeric) != 0;
}

// Every non-empty part yields at least one character, since each decoded code point adds either
// itself or a "_".
std::optional<std::string> clean_part(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    std::string out;
    out.reserve(part.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(part.data());
    const auto n = static_cast<std::int32_t>(part.size());
    bool after_dot = false;
    for (std::int32_t i = 0; i < n;) {
        // U8_NEXT moves i past the whole sequence, so the start is kept to copy the original bytes
        // unchanged.
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        if (c == '.' && after_dot) {
            out += '_';
        } else if (passes(c)) {
            out.append(part.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            out += '_';
        }
        // Tests the input character, not what was written, so a replaced dot still counts: "a...b"
        // becomes "a.__b".
        after_dot = c == '.';
    }
    return out;
}

constexpr std::array<std::int8_t, 256> base64_table() {
    std::array<std::int8_t, 256> t{};
    // -1 marks bytes outside the alphabet. "=" is among them, so the decoder has to test for
    // padding before it looks a byte up.
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kBase64 = base64_table();

std::unexpected<Error> bad_symbol(std::uint8_t b, std::size_t offset) {
    return failf("Invalid symbol {}, offset {}.", b, offset);
}

}  // namespace

std::optional<std::string> sanitize_relative_path(std::string_view input) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        // With no separator left, npos as the length takes the rest of the input. Empty input, a
        // leading or trailing separator and a doubled one all give an empty part, so the path is
        // refused.
        const std::size_t cut = input.find_first_of("/\\", start);
        const std::string_view part = input.substr(start, cut == std::string_view::npos ? cut : cut - start);
        auto cleaned = clean_part(part);
        if (!cleaned) return std::nullopt;
        if (!out.empty()) out += '/';
        out += *cleaned;
        if (cut == std::string_view::npos) break;
        start = cut + 1;
    }
    return out;
}

Result<std::string> decode_base64(std::string_view text) {
    std::string out;
    const std::size_t n = text.size();
    if (n == 0) return out;
    // A stray last byte (most often a trailing line break) is named before anything else.
    if (n % 4 == 1 && text.back() != '=' && kBase64[static_cast<std::uint8_t>(text.back())] < 0)
        return bad_symbol(static_cast<std::uint8_t>(text.back()), n - 1);
    // Every group but the last holds four symbols of the alphabet; the last one may carry padding.
    const std::size_t last = n % 4 == 0 ? n - 4 : n - n % 4;
    out.reserve(n / 4 * 3);
    // Padding is not expected here: a "=" before the last group has no table value and is refused
    // like any other foreign byte.
    for (std::size_t i = 0; i < last; i += 4) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto b = static_cast<std::uint8_t>(text[i + k]);
            if (kBase64[b] < 0) return bad_symbol(b, i + k);
            bits = bits << 6 | static_cast<std::uint32_t>(kBase64[b]);
        }
        out += static_cast<char>(bits >> 16 & 0xFF);
        out += static_cast<char>(bits >> 8 & 0xFF);
        out += static_cast<char>(bits & 0xFF);
    }
    std::size_t morsels = 0, padding = 0, first_pad = 0;
    std::uint32_t bits = 0;
    std::uint8_t last_symbol = 0;
    for (std::size_t i = last; i < n; ++i) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b == '=') {
            // Padding stands only after two or three symbols of the group.
            if ((i - last) < 2) return bad_symbol(b, padding > 0 ? first_pad : i);
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        // A symbol after padding blames the first "=", not itself: "QQ=A" reports offset 2.
        if (padding > 0) return bad_symbol('=', first_pad);
        if (kBase64[b] < 0) return bad_symbol(b, i);
        last_symbol = b;
        bits = bits << 6 | static_cast<std::uint32_t>(kBase64[b]);
        ++morsels;
    }
    // One symbol carries six bits, too few for a byte. "QUJDA" has its last group at 4 and reports
    // length 5.
    if (morsels == 1) return failf("Invalid input length: {}", last + 1);
    // Catches missing padding: "QQ" has two symbols and no "=", so the sum is 2.
    if ((padding + morsels) % 4 != 0) return fail("Invalid padding");
    const std::size_t bytes = morsels == 4 ? 3 : morsels == 3 ? 2 : morsels == 2 ? 1 : 0;
    const std::size_t spare = morsels * 6 - bytes * 8;
    // The spare low bits must be zero, so each byte string has a single encoding. "QQ==" gives 16
    // and 16, bits 1040, one byte and four spare bits; 1040 >> 4 is 65, "A". "QR==" gives 1041,
    // whose low bit is set, and is refused at offset 1.
    if ((bits & ((1u << spare) - 1)) != 0) return failf("Invalid last symbol {}, offset {}.", last_symbol, last + morsels - 1);
    bits >>= spare;
    for (std::size_t k = bytes; k > 0; --k) out += static_cast<char>(bits >> ((k - 1) * 8) & 0xFF);
    return out;
}

std::string tmp_media_url(std::string_view name) {
    std::string out = "http://media.localhost/tmp/";
    constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : name) {
        // Unsigned, so bytes from 0x80 up shift to a valid index into hex. A multi-byte character
        // is escaped byte by byte, and "/" becomes %2F.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

fs::path tmp_dir_of(const fs::path& data_root) { return data_root / "tmp"; }

std::size_t remove_old_tmp_entries(const fs::path& tmp, std::chrono::system_clock::duration max_age,
                                   std::chrono::system_clock::time_point now) {
    std::error_code ec;
    // A tmp that is a link leads to a folder that is not ours to clear.
    if (fs::is_symlink(fs::symlink_status(tmp, ec))) return 0;
    std::vector<fs::path> old;
    fs::directory_iterator it(tmp, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // A failed step ends the listing, but the entries gathered so far are still removed.
        if (ec) break;
        struct stat st {};
        // lstat reads the link's own time rather than its target's. A folder is judged by its own
        // modification time, not by those of the files in it.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
        // An entry exactly max_age old stays, and so does one dated in the future, whose age is
        // negative.
        if (now - changed > max_age) old.push_back(it->path());
    }
    // Deleting waits until the listing is done, so the iterator never walks a folder that is
    // changing under it. On error remove_all returns the largest value, not 0, hence the extra
    // check of ec. A folder counts once, whatever it held.
    std::size_t removed = 0;
    for (const auto& p : old) {
        // remove_all removes a link itself, never what it points to.
        if (fs::remove_all(p, ec) > 0 && !ec) ++removed;
    }
    return removed;
}

namespace {

// "{name}.{pid}.tmp" or "{name}.{pid}-{n}.tmp" with a pid other than ours.
bool is_foreign_save_temporary(std::string_view name) {
    if (!name.ends_with(".tmp")) return false;
    name.remove_suffix(4);
    // The last dot splits off the pid, so the name may hold dots: "wp.json.4321-2.tmp" gives pid
    // 4321 and count 2. A dot at position 0 means there is no name, and the file is left alone.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view tail = name.substr(dot + 1);
    const std::size_t dash = tail.find('-');
    const std::string_view pid = tail.substr(0, dash);
    // Without a dash, "0" stands in for the count so that the digit check below passes.
    const std::string_view count = dash == std::string_view::npos ? std::string_view("0") : tail.substr(dash + 1);
    const auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 19 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(pid) || !digits(count)) return false;
    return std::stoll(std::string(pid)) != static_cast<long long>(::getpid());
}

}  // namespace

// Works on the direct entries of one folder and goes by name and kind alone; age plays no part.
std::size_t remove_save_leftovers(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // The kind comes from lstat, so a link with a temporary's name counts as a file, while a
        // link named like a cover folder is not a directory and stays.
        const bool file = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
        if ((file && is_foreign_save_temporary(name)) || (S_ISDIR(st.st_mode) && name.starts_with(".cover-tmp-")))
            leftovers.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& p : leftovers)
        if (fs::remove_all(p, ec) > 0 && !ec) ++removed;
    return removed;
}

std::size_t remove_library_save_leftovers(std::span<const fs::path> library_folders) {
    std::size_t removed = 0;
    for (const fs::path& root : library_folders) {
        std::error_code ec;
        // The walk below yields only what lies under root, so root's own metadata folder is
        // handled first.
        removed += remove_save_leftovers(root / METADATA_DIR);
        // The folders a scan enters, links not followed: a linked folder is another's to clear.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
        for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
            // Kept apart from ec so that one unreadable entry is skipped instead of ending the
            // walk of this root.
            std::error_code kind;
            // is_directory follows links, so a linked folder passes it and needs the second test.
            if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
            // Hidden folders are neither cleaned nor entered. This includes the metadata folders
            // themselves, so the walk never stands inside a folder being cleared.
            if (it->path().filename().string().starts_with('.')) {
                it.disable_recursion_pending();
                continue;
            }
            // depth() is 0 for root's direct children. With a limit of 3, a folder at depth 2 is
            // still cleaned but not entered.
            if (it.depth() + 1 >= MAX_FOLDER_DEPTH) it.disable_recursion_pending();
            removed += remove_save_leftovers(it->path() / METADATA_DIR);
        }
    }
    return removed;
}

}  // namespace wallpaper_core::library
