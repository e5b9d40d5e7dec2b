#include "core/http/host.hpp"

#include <memory>

#include <locale.h>

#include "core/http/curl_lib.hpp"

namespace wallpaper_core::http {
namespace {

// curl hands the name to libidn2 in the locale's character set; a UTF-8 locale for this
// thread alone keeps the answer the same whatever locale the process runs in.
class Utf8ThreadLocale {
public:
    Utf8ThreadLocale() {
        loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (loc_) old_ = uselocale(loc_);
    }
    ~Utf8ThreadLocale() {
        if (loc_) {
            uselocale(old_);
            freelocale(loc_);
        }
    }
    bool ok() const { return loc_ != nullptr; }

private:
    locale_t loc_ = nullptr;
    locale_t old_ = nullptr;
};

}  // namespace

Result<std::string> idna_to_ascii(std::string_view utf8_host) {
    for (char c : utf8_host) {
        // Only a bare name goes in; anything that would change how the URL below parses is refused.
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == '[' || c == ']' || c == '\\' ||
            static_cast<unsigned char>(c) <= 0x20)
            return fail("host name holds characters that are not allowed");
    }
    Result<const CurlApi*> loaded = curl_api();
    if (!loaded) return fail(loaded.error());
    const CurlApi& curl = **loaded;
    Utf8ThreadLocale locale;
    if (!locale.ok()) return fail("no UTF-8 locale for the host name conversion");
    std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(curl.curl_url(), curl.curl_url_cleanup);
    if (!u) return fail("out of memory");
    std::string url = "http://" + std::string(utf8_host) + "/";
    if (CURLUcode rc = curl.curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return fail(curl.curl_url_strerror(rc));
    char* host = nullptr;
    if (CURLUcode rc = curl.curl_url_get(u.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE); rc != CURLUE_OK)
        return fail("host name cannot be converted to its ASCII form");
    std::string out(host);
    curl.curl_free(host);
    for (char c : out)
        if (static_cast<unsigned char>(c) >= 0x80) return fail("host name cannot be converted to its ASCII form");
    return out;
}

}  // namespace wallpaper_core::http
