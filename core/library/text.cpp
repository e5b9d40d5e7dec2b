#include "core/library/text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/json/writer.hpp"

namespace wallpaper_core::library {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    if (json::is_valid_utf8(s)) return s;
    return json::to_valid_utf8(s);
}

std::string file_name_text(const fs::path& p) { return path_text(p.filename()); }

std::string stem_text(const fs::path& p) { return path_text(p.stem()); }

fs::path folder_of(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string trim_unicode_whitespace(std::string_view s) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string new_uuid_v4() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

bool is_plain_relative_path(std::string_view s) {
    if (s.empty()) return false;
    fs::path p(s);
    if (p.has_root_path()) return false;
    for (const fs::path& part : p) {
        const std::string& name = part.native();
        if (name.empty() || name == "." || name == "..") return false;
    }
    return true;
}

std::string fs_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace wallpaper_core::library
