#pragma once
// What the three updates (application, interface, player) share beyond the address guard:
// the environment they act in (data folder, in-memory update address, event sink), the
// client factory with its test seam, file digests and the file-name rule for versions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/http/client.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib::update {

using base::Result;
using base::Status;
namespace http = wallpaper_core::http;

// Where an update runs: built from the application handle by `update_env`, or by tests.
struct UpdateEnv {
    std::filesystem::path data_root;
    // appUrl of the in-memory configuration; empty without an application state.
    std::function<std::string()> app_url;
    // mpvUrl of the in-memory configuration: the player component's feed; empty when none.
    std::function<std::string()> mpv_url;
    // Publishes one event (the hub when there is a state, else straight to the web views).
    std::function<void(std::string_view name, boost::json::value payload)> emit;
    // Stores uiActive in the shared configuration and saves it; nothing without a state.
    std::function<void(bool)> set_ui_active;
    // Ends the process after an install hand-off (quit_app).
    std::function<void()> quit;
};

UpdateEnv update_env(const webview::AppHandle& app);

// Clients are adjusted by this hook after they are built. Only test code sets it (loopback
// connect-to entries and a test CA); nothing in the configuration or environment reaches it.
using ClientPreparer = std::function<void(http::Client&)>;
void set_client_preparer(ClientPreparer preparer);

// update_http_client with the hook applied.
Result<http::Client> make_update_client();
// The player download's client: its own user agent, the same time-outs.
Result<http::Client> make_download_client();

// The lower-case hex SHA-256 of a file's bytes.
Result<std::string> sha256_file(const std::filesystem::path& path);
// `expected` (hex, any case, "sha256:" prefix allowed) names the digest `actual`.
bool digest_matches(std::string_view expected, std::string_view actual);

// A version that may stand in a file name: [0-9A-Za-z._+-] only, not empty.
bool file_name_version(std::string_view version);

// {"state": name, ...fields}: the state-tagged event form (the fields are texts).
boost::json::value state_event(std::string_view state,
                               std::initializer_list<std::pair<std::string_view, std::string>> fields = {});
// received / total x 100, 0 when the total is unknown.
double percent_of(std::uint64_t received, std::uint64_t total);
boost::json::value progress_event(double percent, std::uint64_t received, std::uint64_t total);

}  // namespace tirvane_wallpaper_lib::update
