#pragma once
// Replacing a configuration section and what each change means for the running program. The
// page's set_config, the skin activation and the control pipe all go through set_config_value.
#include <string_view>

#include <boost/json/value.hpp>

#include "core/async/runtime.hpp"
#include "base/result.hpp"
#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

// The three appearance texts as they were before a change.
struct PreviousAppearance {
    std::string theme;
    std::string mode;
    std::string skin;
};

// Stores the whole section `key` (a refused value changes nothing and runs no side effect),
// then runs apply_config_change. A failed write of the section files is the answer, after the
// section has been replaced in memory and its side effects have run.
wallpaper_core::async::Task<base::Status> set_config_value(webview::AppHandle app, std::string key,
                                                                     boost::json::value value);

// The side effects of a stored change of `key`; never fails.
wallpaper_core::async::Task<void> apply_config_change(webview::AppHandle app, std::string key,
                                                      PreviousAppearance previous);

}  // namespace tirvane_wallpaper_lib
