/*
 * Fills the table of function pointers through which the HTTP code calls libcurl. fill looks up
 * each entry by name and runs curl_global_init only when none is missing, so a table it reports as
 * good is complete and initialised. g_curl holds that one table, and curl_api hands out a pointer
 * to it.
 */
#include "core/http/curl_lib.hpp"

#include "base/shared_library.hpp"

namespace wallpaper_core::http {
namespace {

Status fill(const base::SharedLibrary& lib, CurlApi& api) {
    const Status resolved[] = {
#define TW_ENTRY(name) lib.resolve(api.name, #name)
        TW_ENTRY(curl_global_init),
        TW_ENTRY(curl_free),
        TW_ENTRY(curl_easy_init),
        TW_ENTRY(curl_easy_setopt),
        TW_ENTRY(curl_easy_getinfo),
        TW_ENTRY(curl_easy_cleanup),
        TW_ENTRY(curl_easy_strerror),
        TW_ENTRY(curl_multi_init),
        TW_ENTRY(curl_multi_add_handle),
        TW_ENTRY(curl_multi_remove_handle),
        TW_ENTRY(curl_multi_perform),
        TW_ENTRY(curl_multi_info_read),
        TW_ENTRY(curl_multi_poll),
        TW_ENTRY(curl_multi_wakeup),
        TW_ENTRY(curl_multi_cleanup),
        TW_ENTRY(curl_multi_strerror),
        TW_ENTRY(curl_slist_append),
        TW_ENTRY(curl_slist_free_all),
        TW_ENTRY(curl_url),
        TW_ENTRY(curl_url_set),
        TW_ENTRY(curl_url_get),
        TW_ENTRY(curl_url_cleanup),
        TW_ENTRY(curl_url_strerror),
#undef TW_ENTRY
    };
    // Every lookup above has already run; the first failure in table order is the one reported,
    // and curl_global_init is then never called through a null pointer.
    for (const Status& s : resolved)
        if (!s) return s;
    // Once, before any handle exists; the library's own set-up of TLS and the resolver.
    if (CURLcode rc = api.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        return failf("curl_global_init: {}", api.curl_easy_strerror(rc));
    return {};
}

// Constant-initialised, so it outlives the transport that still calls curl while statics end.
constinit base::LazyLibrary<CurlApi> g_curl{kCurlLibrary, &fill};

}  // namespace

Result<const CurlApi*> curl_api() { return g_curl.get(); }

}  // namespace wallpaper_core::http
