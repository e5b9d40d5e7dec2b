#pragma once
// The community hub's trusted origins and the addresses the hub's windows are told apart by.
// One list serves the page access rules, the web views, the compatibility script and the hub
// detail shell page.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tirvane_wallpaper_lib::hub {

// The maker's community, web and product sites; the two local development origins exist only
// in development builds, so no local process can pose as the hub in a release.
#ifdef TW_DEVELOPMENT
inline constexpr std::array<std::string_view, 5> HUB_ORIGINS = {
    "https://hub.tirvane.cn", "https://www.tirvane.cn", "https://tirvane.cn", "http://localhost:3000",
    "http://localhost:3001"};
#else
inline constexpr std::array<std::string_view, 3> HUB_ORIGINS = {"https://hub.tirvane.cn", "https://www.tirvane.cn",
                                                                "https://tirvane.cn"};
#endif

// The sign-in hosts of the outside providers.
inline constexpr std::string_view kWechatLoginHost = "open.weixin.qq.com";
inline constexpr std::string_view kGithubHost = "github.com";
// GitHub's cookie domain.
inline constexpr std::string_view kGithubDomain = "github.com";

// GitHub's host and cookie domain in effect: `kGithubHost`, or a test's stand-in (the real name
// is preloaded as HTTPS-only in browsers, so a loopback "GitHub" needs a name of its own).
std::string github_domain();
void set_github_domain_for_tests(std::string domain);

// The origins in effect: `HUB_ORIGINS`, or the ones a test put in their place.
std::vector<std::string> hub_origins();
// Test seam: the hub of a test is a loopback server on a port of its own. An empty list goes
// back to `HUB_ORIGINS`.
void set_hub_origins_for_tests(std::vector<std::string> origins);

// "scheme://host[:port]" with the default port left out; "null" for opaque origins.
std::string serialized_origin(std::string_view url);
bool is_trusted_hub_origin(std::string_view url);
// A trusted origin whose path starts with "/api/oauth/".
bool is_hub_sign_in_address(std::string_view url);
// The origins as a JSON array text, for the pages that carry the list.
std::string hub_origins_json();
// `url` without its query and fragment: addresses in the log never carry sign-in codes.
std::string loggable_url(std::string_view url);

}  // namespace tirvane_wallpaper_lib::hub
