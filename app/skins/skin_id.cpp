/*
 * Decides whether a text can serve as a skin id by decoding its UTF-8 and classifying each code
 * point with ICU.
 */
#include "app/skins/skin_id.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tirvane_wallpaper_lib {

bool is_valid_skin_id(std::string_view id) {
    if (id.empty() || id == "default" || id.size() > 64 || id.front() == '.') return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(id.data());
    const std::int32_t n = static_cast<std::int32_t>(id.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence, which is why the loop has no step of its own,
        // and sets c negative for malformed bytes.
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
        if (c == '-' || c == '_' || c == '.') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE) continue;
        return false;
    }
    return true;
}

}  // namespace tirvane_wallpaper_lib
