/*
 * Turns the arguments of a second start of the program into an action in the running one. The
 * first deep link among them is cut down to its target, the main window is brought up, and the
 * target goes out as a navigate event; without a link only the window is shown.
 */
#include "app/windows/deep_link.hpp"

#include <fmt/format.h>

#include "app/startup/event_hub.hpp"
#include "app/windows/main_window.hpp"
#include "base/log.hpp"
#include "base/log_escape.hpp"

namespace tirvane_wallpaper_lib {

namespace wlog = base::log;
inline constexpr std::size_t kLogTextLimit = 1024;

std::optional<std::string> deep_link_target(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        if (!a.starts_with(kDeepLinkPrefix)) continue;
        std::string_view rest = a;
        while (rest.starts_with(kDeepLinkPrefix)) rest.remove_prefix(kDeepLinkPrefix.size());
        return std::string(rest);
    }
    return std::nullopt;
}

std::string escape_for_log(std::string_view text) { return wlog::escape(text, kLogTextLimit); }

std::string debug_list(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += '"' + escape_for_log(args[i]) + '"';
    }
    return out + "]";
}

void on_second_instance(const webview::AppHandle& app, const std::vector<std::string>& args, const std::string&) {
    wlog::info("tirvane_wallpaper_lib", "single-instance args: {}", debug_list(args));
    auto target = deep_link_target(args);
    if (!target) {
        show_main_window(app);
        return;
    }
    wlog::info("tirvane_wallpaper_lib", "deep link target: {}", escape_for_log(*target));
    // Shown before the event goes out, because show_main_window also creates the window when there
    // is none.
    show_main_window(app);
    emit_navigate(app, boost::json::object{{"target", *target}});
}

}  // namespace tirvane_wallpaper_lib
