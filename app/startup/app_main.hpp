#pragma once
// The executable's entry: the help words, then the interface process (data folder, log file,
// panic hook, the framework configured in its order, the context, the event loop).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/webview/webview.hpp"

namespace tirvane_wallpaper_lib {

// Some argument equals "--headless" exactly.
bool is_headless(const std::vector<std::string>& args);
// An exit request without a code is refused in a headless process; one with a code never is.
bool refuse_exit_request(bool headless, std::optional<int> code);
// The application context: identity, icon, page permissions and the built-in pages.
webview::Context build_context();
// The program's page schemes (skin, appres, ui), its set-up and the page command handler; the
// media scheme is the caller's, since its thumbnail queue differs between the program and tests.
void register_program(webview::Builder& builder, const std::filesystem::path& data_root, bool headless);

// The origins whose pages have their consoles written to the log: the skins'.
std::vector<std::string> page_console_origins();

int app_main(int argc, char** argv);

}  // namespace tirvane_wallpaper_lib
