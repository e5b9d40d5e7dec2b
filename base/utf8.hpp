#pragma once
// UTF-8 checks and lossy conversion: bytes that are not valid UTF-8 (a Linux path can hold
// any) become U+FFFD where a text is needed; and texts written as JSON strings.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Where the run of ASCII bytes from `i` ends: `s.size()` or the first byte of 0x80 or above.
// Eight bytes at a step: most texts here (paths, names, JSON) are all ASCII.
inline std::size_t ascii_end(std::string_view s, std::size_t i) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word & kHigh) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

bool is_valid_utf8(std::string_view bytes);
// A byte sequence that is not valid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// The path's text as UTF-8, lossy as above.
std::string path_text_lossy(const std::filesystem::path& path);

// Appends `text` as a JSON string, quotes included: quote and backslash escaped, U+0000..U+001F
// as \b \t \n \f \r or \u00xx (lower-case hex), everything else (slash, non-ASCII) unchanged;
// invalid UTF-8 as U+FFFD, lossy as above, so the result is always valid JSON.
void append_json_quoted(std::string& out, std::string_view text);

}  // namespace base
