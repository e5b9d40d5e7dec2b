#pragma once
// Unicode text rules every module shares: full lower-casing and white-space trimming.
#include <string>
#include <string_view>

namespace base {

// Full Unicode lower-case mapping (ASCII fast path).
std::string unicode_lower(std::string_view s);

// `text` without Unicode White_Space (U+3000, U+00A0 and friends, not only ASCII blanks) at
// either end. Bytes that are not valid UTF-8 are never white space, so they stop the trim.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace base
