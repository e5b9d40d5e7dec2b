/*
 * Maps a POSIX locale name to a Windows language identifier. The name is cut into language and
 * country, the language is looked up in one table and the pair in a second, and both numbers are
 * packed into one value. The environment lookup feeds the first non-empty variable through this
 * same mapping.
 */
#include "platform/win/locale.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace win {

namespace {

constexpr LANGID kEnglishUs = make_langid(0x09, 0x01);

// Codes are stored in lower case, as the lookup compares them exactly with a lowered name.
struct Primary {
    std::string_view code;
    unsigned id;
};
// ISO 639-1 codes and their LANG_* primary language identifiers.
constexpr Primary kPrimaries[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"nb", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18},
    {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24},
    {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B},
    {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39}, {"ms", 0x3E},
    {"kk", 0x3F}, {"sw", 0x41}, {"bn", 0x45}, {"ta", 0x49}, {"te", 0x4A}, {"mr", 0x4E},
    {"gl", 0x56}, {"fil", 0x64},
};

// Matched exactly, so `lang` must be lower case and `country` upper case. A pair without an entry
// keeps 1: "fr_FR" gives 0x040C, while "es_ES" gives 0x0C0A.
struct Sub {
    std::string_view lang, country;
    unsigned sub;
};
// Countries whose SUBLANG_* differs from the language's default (1).
constexpr Sub kSubs[] = {
    {"zh", "TW", 0x01}, {"zh", "CN", 0x02}, {"zh", "HK", 0x03}, {"zh", "SG", 0x04},
    {"zh", "MO", 0x05}, {"pt", "BR", 0x01}, {"pt", "PT", 0x02}, {"en", "US", 0x01},
    {"en", "GB", 0x02}, {"en", "AU", 0x03}, {"en", "CA", 0x04}, {"en", "NZ", 0x05},
    {"en", "IE", 0x06}, {"en", "IN", 0x10}, {"de", "CH", 0x02}, {"de", "AT", 0x03},
    {"fr", "BE", 0x02}, {"fr", "CA", 0x03}, {"fr", "CH", 0x04}, {"es", "ES", 0x03},
    {"es", "MX", 0x02}, {"es", "AR", 0x0B}, {"it", "CH", 0x02}, {"nl", "BE", 0x02},
    {"sv", "FI", 0x02}, {"ko", "KR", 0x01}, {"ru", "RU", 0x01},
};

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters: std::tolower is undefined for negative values, which a plain char may
    // hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

LANGID langid_from_locale_name(std::string_view name) {
    // Drops codeset and modifier: "de_AT.UTF-8@euro" becomes "de_AT".
    name = name.substr(0, name.find_first_of(".@"));
    auto sep = name.find_first_of("_-");
    std::string lang = lower(name.substr(0, sep));
    std::string country = sep == std::string_view::npos ? std::string() : upper(name.substr(sep + 1));
    auto p = std::find_if(std::begin(kPrimaries), std::end(kPrimaries),
                          [&](const Primary& e) { return e.code == lang; });
    // "C" and "POSIX" end here too, being no language codes.
    if (p == std::end(kPrimaries)) return kEnglishUs;
    // "zh_Hant_TW" style names carry a script: traditional Chinese without a country is Taiwan.
    if (lang == "zh" && country.starts_with("HANT")) country = country.size() > 5 ? country.substr(5) : "TW";
    // With a script, `country` holds all that follows the first separator: "HANS_SG" is longer
    // than 5 and leaves "SG", while "HANS" alone becomes "CN".
    if (lang == "zh" && country.starts_with("HANS")) country = country.size() > 5 ? country.substr(5) : "CN";
    unsigned sub = 0x01;
    if (lang == "zh" && country.empty()) sub = 0x02;  // plain "zh" is simplified Chinese
    for (const Sub& s : kSubs)
        if (s.lang == lang && s.country == country) sub = s.sub;
    // For "zh_CN" this is (2 << 10) | 4, or 0x0804.
    return make_langid(p->id, sub);
}

LANGID GetUserDefaultUILanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // The first non-empty variable decides even when its language is unknown: LC_ALL=C with
        // LANG=de_DE gives English.
        if (v && *v) return langid_from_locale_name(v);
    }
    return kEnglishUs;
}

}  // namespace win
