#pragma once
// The shared pieces of the application and interface updates: the guard on update
// addresses, download address resolution, the version order, the update HTTP client, the
// update channel setting and the data folder. Plain functions without state; they log
// nothing and hand their failure texts to the callers unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "core/http/client.hpp"
#include "base/result.hpp"

namespace tirvane_wallpaper_lib::app_update {

using base::Result;

// Whether an update address may be contacted at all. The host is judged the way the HTTP
// client will read it (percent-decoded, lower case, one trailing dot dropped, numeric IPv4
// spellings read as addresses, non-ASCII names in their ASCII form); the URL given back
// carries that host, so what is judged is what is contacted. Names are not resolved.
Result<boost::urls::url> check_update_source_url(std::string_view text);

// The address a manifest's `url` names: used as it is when it passes the guard by itself,
// otherwise resolved against `base` (RFC 3986) and guarded again.
Result<boost::urls::url> resolve_update_download_url(std::string_view base, std::string_view reference);

// A version text cut into its dotted core and its pre-release (after the first '-', maybe
// empty); leading 'v's and the build part after '+' are dropped.
struct VersionParts {
    std::string core;
    std::optional<std::string> pre_release;
};
VersionParts split_version(std::string_view text);
// The numbers of the core; a piece that is not a plain number counts as 0. Never empty.
std::vector<std::uint64_t> parse_version_core(std::string_view core);
// 1 when a is newer, 0 when they rank equal, -1 when a is older.
int compare_versions(std::string_view a, std::string_view b);

// A new HTTP client for update requests (user agent, 15 s connect, 30 s read time-out).
Result<wallpaper_core::http::Client> update_http_client();

enum class UpdateFetch {
    manifest,  // manifests and feeds: redirects may step down from https to http
    binary,    // installer and interface package: no https -> http step
};
// A GET of an address that passed check_update_source_url: every redirect hop is guarded too.
wallpaper_core::http::Request update_request(std::string url, UpdateFetch kind);
// check_update_source_url as the HTTP layer's per-hop guard.
wallpaper_core::http::UrlGuard update_source_guard();

enum class UpdateChannel { off = 0, stable = 1, preview = 2 };

struct UpdateChannelSetting {
    std::string channel;  // "stable", "preview" or "off"
    bool auto_download = true;
};

// The channel and the auto-download switch, read afresh from the "update" configuration
// file; ("stable", true) when that file is missing, unreadable or invalid.
UpdateChannelSetting read_update_channel(const std::filesystem::path& data_dir);
// "stable" and "preview" exactly; anything else is off.
UpdateChannel parse_update_channel(std::string_view text);

// The data folder of the registered application state when there is one, otherwise the
// default per-user data folder.
std::filesystem::path resolve_data_root(const std::optional<std::filesystem::path>& registered_data_dir);

}  // namespace tirvane_wallpaper_lib::app_update
