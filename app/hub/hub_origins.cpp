#include "app/hub/hub_origins.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::hub {

namespace {
std::mutex origins_mutex;
std::vector<std::string> test_origins;  // guarded by origins_mutex
std::string test_github;                // guarded by origins_mutex
}  // namespace

std::string github_domain() {
    {
        std::lock_guard lock(origins_mutex);
        if (!test_github.empty()) return test_github;
    }
    return std::string(kGithubDomain);
}

void set_github_domain_for_tests(std::string domain) {
    std::lock_guard lock(origins_mutex);
    test_github = std::move(domain);
}

std::vector<std::string> hub_origins() {
    {
        std::lock_guard lock(origins_mutex);
        if (!test_origins.empty()) return test_origins;
    }
    return {HUB_ORIGINS.begin(), HUB_ORIGINS.end()};
}

void set_hub_origins_for_tests(std::vector<std::string> origins) {
    std::lock_guard lock(origins_mutex);
    test_origins = std::move(origins);
}

std::string serialized_origin(std::string_view url) { return webview::origin_of(url); }

bool is_trusted_hub_origin(std::string_view url) {
    auto origin = serialized_origin(url);
    if (origin == "null") return false;
    auto list = hub_origins();
    return std::find(list.begin(), list.end(), origin) != list.end();
}

bool is_hub_sign_in_address(std::string_view url) {
    if (!is_trusted_hub_origin(url)) return false;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    std::string_view path = parsed->encoded_path();
    return path.size() >= 11 && path.starts_with("/api/oauth/");
}

std::string hub_origins_json() {
    boost::json::array a;
    for (auto& o : hub_origins()) a.emplace_back(o);
    return boost::json::serialize(a);
}

std::string loggable_url(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

}  // namespace tirvane_wallpaper_lib::hub
