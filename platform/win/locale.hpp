#pragma once
// The user's interface language as a Windows language identifier (GetUserDefaultUILanguage).
// Here it comes from the locale environment: the first non-empty of LC_ALL, LC_MESSAGES and
// LANG ("ll_CC.codeset@modifier"), mapped to the LANGID of that language and country.
#include <cstdint>
#include <string_view>

namespace win {

using LANGID = std::uint16_t;

// (sub-language << 10) | primary language, as MAKELANGID forms it.
constexpr LANGID make_langid(unsigned primary, unsigned sub) {
    return static_cast<LANGID>((sub << 10) | primary);
}

// 0x0409 (English, United States) for "C", "POSIX", an unset locale and unknown languages.
LANGID GetUserDefaultUILanguage();

// The mapping itself, for one locale name such as "zh_TW.UTF-8".
LANGID langid_from_locale_name(std::string_view name);

}  // namespace win
