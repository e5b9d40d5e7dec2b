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
// An exit request without a code (the framework's, after its last window closed) is refused:
// the program lives in its tray and its pipe, and only an explicit exit, which carries a code,
// ends it. Player windows come and go, and the main window only hides.
bool refuse_exit_request(std::optional<int> code);
// The run loop's answer to the framework's run events: refuses what `refuse_exit_request`
// refuses, and logs every request to end and the end itself, with its reason.
void on_run_event(const webview::AppHandle& app, const webview::RunEvent& e);
// The application context: identity, icon, page permissions and the built-in pages.
webview::Context build_context();
// The program's page schemes (skin, appres, ui), its set-up and the page command handler; the
// media scheme is the caller's, since its thumbnail queue differs between the program and tests.
void register_program(webview::Builder& builder, const std::filesystem::path& data_root, bool headless);

// The origins whose pages have their consoles written to the log: the skins'.
std::vector<std::string> page_console_origins();

int app_main(int argc, char** argv);

}  // namespace tirvane_wallpaper_lib
