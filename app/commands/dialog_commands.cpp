// The native file and folder pickers for pages.
#include <unicode/unistr.h>

#include <mutex>
#include <set>
#include <utility>

#include "app/commands/command_groups.hpp"
#include "app/windows/main_window.hpp"
#include "app/startup/runtime.hpp"
#include "core/media_url.hpp"
#include "core/async/task.hpp"
#include "platform/webview/dialog.hpp"

namespace tirvane_wallpaper_lib::commands {

namespace {

namespace dialog = webview::dialog;

// A path as text; parts that are not UTF-8 become U+FFFD.
Json path_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return nullptr;
    return Json(base::path_text_lossy(*path));
}

// Both pickers call this before claiming the window, so a refusal here leaves no label behind in
// the set.
base::Result<void> require_main_window(const Call& call) {
    if (!call.app.window(kMainLabel)) return base::fail("no main window");
    return {};
}

// One picker per window at a time: a second one would stack on the first and answer out of order.
class OpenPicker {
public:
    // Testing and marking happen under one lock, so two calls at once cannot both succeed. A first
    // call from "main" gets a guard; a second from "main" gets nullopt until that guard is
    // destroyed, while other labels are unaffected.
    static std::optional<OpenPicker> claim(const std::string& window) {
        std::lock_guard lock(mutex());
        if (!windows().insert(window).second) return std::nullopt;
        return OpenPicker(window);
    }
    // Moving an optional leaves the source engaged, so the label is exchanged for nullopt. claim
    // moves a temporary into its result; otherwise that temporary's destructor would erase the
    // label at once and let a second picker open.
    OpenPicker(OpenPicker&& other) noexcept : window_(std::exchange(other.window_, std::nullopt)) {}
    OpenPicker& operator=(OpenPicker&&) = delete;
    ~OpenPicker() {
        if (!window_) return;
        std::lock_guard lock(mutex());
        windows().erase(*window_);
    }

private:
    explicit OpenPicker(std::string window) : window_(std::move(window)) {}
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    // Touch this only with mutex() held: claim and the destructor may run on different threads.
    static std::set<std::string>& windows() {
        static std::set<std::string> open;
        return open;
    }
    std::optional<std::string> window_;
};

constexpr std::string_view kPickerOpen = "a file or folder dialog is already open in this window";

// The dialog call blocks, so it runs on the blocking pool while the coroutine is suspended. The
// result is nested: an error rejects, an empty outer value answers null here, and the inner path
// goes to path_text, which answers null when it is empty.
template <class F>
Task<Answer> pick_on_pool(F pick) {
    auto pool = app_runtime().blocking;
    auto picked = co_await wallpaper_core::async::run_blocking(pool, std::move(pick));
    if (!picked) co_return base::fail(std::move(picked.error()));
    // A dialog that cannot be shown counts as a cancel.
    if (!*picked) co_return Json(nullptr);
    co_return path_text(**picked);
}

}  // namespace

base::Result<std::vector<std::string>> media_filter_extensions(const std::vector<std::string>& filters) {
    std::vector<std::string> out;
    for (const auto& f : filters) {
        std::string_view rest = f;
        // "*.mp4" and ".mp4" name the same extension as "mp4".
        if (rest.starts_with('*')) rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
        // "*" is empty after the stripping above, while "*.*" loses its star and dot and arrives
        // as "*". If every filter is skipped, the list comes back empty and the caller adds no
        // filter.
        if (rest.empty() || rest == "*") continue;  // "*" and "*.*": every file
        // Only one leading star was removed, so "*.mp*" arrives as "mp*" and is refused, while
        // "tar.gz" passes because an inner dot is allowed. One bad filter refuses the whole list.
        if (rest.find_first_of("*?[]{}/\\| \t\r\n") != std::string_view::npos)
            return base::failf("unusable file filter \"{}\": give an extension such as \"mp4\", \".mp4\" or \"*.mp4\"", f);
        std::string lower;
        icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())))
            .toLower()
            .toUTF8String(lower);
        out.push_back(std::move(lower));
    }
    return out;
}

std::vector<CommandRow> dialog_commands() {
    std::vector<CommandRow> rows;
    rows.push_back(async_command(
        "show_file_dialog", Callers::interface,
        [](Call call, std::optional<std::string> title,
           std::optional<std::vector<std::string>> filters) -> Task<Answer> {
            if (auto s = require_main_window(call); !s) co_return base::fail(std::move(s.error()));
            dialog::Options options;
            if (title) options.title = *title;
            if (filters) {
                auto extensions = media_filter_extensions(*filters);
                if (!extensions) co_return base::fail(std::move(extensions.error()));
                if (!extensions->empty()) options.filters.push_back({"Media", std::move(*extensions)});
            }
            // The guard lives in the coroutine frame, so the label stays taken across the wait
            // below and is released on every way out, exceptions included. It is keyed by the
            // calling window, not the main one.
            auto open = OpenPicker::claim(call.window_label);
            if (!open) co_return base::fail(std::string(kPickerOpen));
            auto pick = [options] { return dialog::pick_file(options); };
            co_return co_await pick_on_pool(std::move(pick));
        },
        Opt<std::string>{"title"}, Opt<std::vector<std::string>>{"filters"}));
    rows.push_back(async_command("show_folder_dialog", Callers::hub_detail, [](Call call) -> Task<Answer> {
        if (auto s = require_main_window(call); !s) co_return base::fail(std::move(s.error()));
        auto open = OpenPicker::claim(call.window_label);
        if (!open) co_return base::fail(std::string(kPickerOpen));
        dialog::Options options;
        options.title = "Select Folder";
        auto pick = [options] { return dialog::pick_folder(options); };
        co_return co_await pick_on_pool(std::move(pick));
    }));
    return rows;
}

}  // namespace tirvane_wallpaper_lib::commands
