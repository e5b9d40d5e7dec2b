#pragma once
// The settings the program puts into the browser profile before each start.
#include <filesystem>

#include "base/result.hpp"

namespace webview::chromium {

// Sets, in {profile}/Default/Preferences, that the browser draws no frame of its own and offers
// no translation bar, keeping every other setting. A missing or unparsable file starts afresh, a
// FIFO or device in its place is replaced; a folder there, or a file that cannot be read, is left
// as it is and the error returned.
base::Status write_profile_preferences(const std::filesystem::path& profile);

}  // namespace webview::chromium
