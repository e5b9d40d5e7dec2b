#pragma once
#include <string>
#include <string_view>

#include "core/base_names.hpp"

namespace wallpaper_core::http {

// The ASCII form (punycode, after the IDNA mapping) of a UTF-8 host name, made by the HTTP
// client's own conversion, so a guard sees the name that would be looked up. Independent of
// the process locale. Fails for text that does not map.
Result<std::string> idna_to_ascii(std::string_view utf8_host);

}  // namespace wallpaper_core::http
