#pragma once
// A running Chromium listens on a socket of its profile for its own later starts: a second start
// on the same profile hands its command line over ("START", the working folder, the arguments,
// each ended by a NUL byte) and ends once the browser answers "ACK". Speaking that ourselves
// opens a window without starting a second browser, which costs about as much as the first.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace webview {

// Connects to the browser that runs on `profile` and hands it `argv` (argv[0] the browser's
// program). The socket must be this user's, in a folder only this user can enter, and must carry
// the profile's cookie, as a second start of the browser checks. The open connection, to wait for
// the answer on; an error when no such browser listens (nothing was sent then).
base::Result<int> send_to_running_browser(const std::filesystem::path& profile, const std::vector<std::string>& argv);

// Reads the browser's answer on `fd` for at most `timeout` and closes `fd`: true for "ACK".
bool browser_acknowledged(int fd, std::chrono::milliseconds timeout);

}  // namespace webview
