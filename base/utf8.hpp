#pragma once
// UTF-8 checks and lossy conversion: bytes that are not valid UTF-8 (a Linux path can hold
// any) become U+FFFD where a text is needed.
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

bool is_valid_utf8(std::string_view bytes);
// A byte sequence that is not valid UTF-8 becomes U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);
// The path's text as UTF-8, lossy as above.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace base
