#pragma once
// Internal to core/http: libcurl, opened on the first request instead of linked (it and the
// TLS, Kerberos and LDAP libraries behind it are most of what the loader does at process start).
// Its header gives the types and constants only; every call goes through this table.
#include <curl/curl.h>

#include "core/base_names.hpp"

namespace wallpaper_core::http {

inline constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlApi {
    decltype(&::curl_global_init) curl_global_init = nullptr;
    decltype(&::curl_free) curl_free = nullptr;
    decltype(&::curl_easy_init) curl_easy_init = nullptr;
    decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
    decltype(&::curl_easy_cleanup) curl_easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) curl_easy_strerror = nullptr;
    decltype(&::curl_multi_init) curl_multi_init = nullptr;
    decltype(&::curl_multi_add_handle) curl_multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) curl_multi_remove_handle = nullptr;
    decltype(&::curl_multi_perform) curl_multi_perform = nullptr;
    decltype(&::curl_multi_info_read) curl_multi_info_read = nullptr;
    decltype(&::curl_multi_poll) curl_multi_poll = nullptr;
    decltype(&::curl_multi_wakeup) curl_multi_wakeup = nullptr;
    decltype(&::curl_multi_cleanup) curl_multi_cleanup = nullptr;
    decltype(&::curl_multi_strerror) curl_multi_strerror = nullptr;
    decltype(&::curl_slist_append) curl_slist_append = nullptr;
    decltype(&::curl_slist_free_all) curl_slist_free_all = nullptr;
    decltype(&::curl_url) curl_url = nullptr;
    decltype(&::curl_url_set) curl_url_set = nullptr;
    decltype(&::curl_url_get) curl_url_get = nullptr;
    decltype(&::curl_url_cleanup) curl_url_cleanup = nullptr;
    decltype(&::curl_url_strerror) curl_url_strerror = nullptr;
};

// Opens libcurl and runs curl_global_init on the first call; every later call gives the same
// table or the same error ("cannot load libcurl.so.4: ...", "curl_global_init: ...").
Result<const CurlApi*> curl_api();

}  // namespace wallpaper_core::http
