// Access rules of the page bridge: window label globs and document origins to permissions.
#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "platform/webview/internal.hpp"

namespace webview {

std::string permission::window(std::string_view operation) { return "window:" + std::string(operation); }

std::span<const WindowOperation> window_operations() {
    using A = WindowOperation::Arguments;
    // Static storage matters here: the span returned below and the pointers from
    // find_window_operation refer straight into this table and stay valid for the whole run.
    static constexpr WindowOperation table[] = {
        {"show", "show", A::None, &Window::show},
        {"hide", "hide", A::None, &Window::hide},
        {"close", "close", A::None, &Window::close},
        {"destroy", "destroy", A::None, &Window::destroy},
        {"set_focus", "setFocus", A::None, &Window::set_focus},
        {"minimize", "minimize", A::None, &Window::minimize},
        {"unminimize", "unminimize", A::None, &Window::unminimize},
        {"maximize", "maximize", A::None, &Window::maximize},
        {"unmaximize", "unmaximize", A::None, &Window::unmaximize},
        {"toggle_maximize", "toggleMaximize", A::None, &Window::toggle_maximize},
        {"start_dragging", "startDragging", A::None, &Window::start_dragging},
    };
    return table;
}

// The match is exact and case-sensitive; an unknown name gives null, which the caller must check.
const WindowOperation* find_window_operation(std::string_view name) {
    for (const auto& op : window_operations())
        if (op.name == name) return &op;
    return nullptr;
}

const std::vector<std::string>& window_operation_names() {
    // Built on the first call, in table order, and shared by later callers; the language makes
    // this initialisation safe between threads.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& op : window_operations()) out.emplace_back(op.name);
        return out;
    }();
    return names;
}

std::set<std::string> event_permissions() {
    return {std::string(permission::emit), std::string(permission::emit_to), std::string(permission::listen),
            std::string(permission::unlisten)};
}

// The event permissions plus invoke. No window operation is added here, so those have to come from
// elsewhere.
std::set<std::string> core_default_permissions() {
    auto p = event_permissions();
    p.insert(std::string(permission::invoke));
    return p;
}

bool development_build() {
#ifdef TW_DEVELOPMENT
    return true;
#else
    return false;
#endif
}

// Only the last star is ever retried: star is its place in the glob, and mark is where the text it
// swallows ends in the label. For "a*c" and "abcc" the star first swallows nothing, then "b"; the
// first "c" matches but leaves a "c" over, so it swallows "bc" and the last "c" fits.
bool label_matches(std::string_view glob, std::string_view label) {
    // Iterative '*' matching (no other wildcards).
    std::size_t g = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        // The star is tested before the literal comparison, so a '*' in the glob is a wildcard
        // even where the label holds a '*' itself.
        if (g < glob.size() && glob[g] == '*') {
            star = g++;
            mark = l;
        } else if (g < glob.size() && glob[g] == label[l]) {
            ++g;
            ++l;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    // The label is used up, so anything but stars left in the glob is a mismatch: "main-*" matches
    // "main-", "main-x" does not. An empty glob matches only an empty label.
    return g == glob.size();
}

std::string origin_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return "null";
    std::string scheme(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return "null";
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return "null";
    std::string host(parsed->encoded_host());
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string out = scheme + "://" + host;
    if (parsed->has_port()) {
        std::string port(parsed->port());
        bool is_default = (port == "80" && (scheme == "http" || scheme == "ws")) ||
                          (port == "443" && (scheme == "https" || scheme == "wss"));
        if (!port.empty() && !is_default) out += ":" + port;
    }
    return out;
}

std::set<std::string> granted_permissions(const std::vector<Capability>& capabilities, std::string_view label,
                                          std::string_view origin) {
    std::set<std::string> out;
    // Checked before any list is consulted, so even a capability that lists "null" grants nothing
    // to documents without a usable origin.
    if (origin.empty() || origin == "null") return out;
    for (const auto& cap : capabilities) {
        bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                     [&](const std::string& g) { return label_matches(g, label); });
        // Window and origin must match within the same capability; otherwise one entry's window
        // could borrow the permissions meant for another entry's origin.
        if (!window_ok) continue;
        bool origin_ok = std::any_of(cap.schemes.begin(), cap.schemes.end(), [&](const std::string& s) {
            return origin == "http://" + s + ".localhost";
        });
        origin_ok = origin_ok || std::find(cap.remote_origins.begin(), cap.remote_origins.end(), origin) !=
                                     cap.remote_origins.end();
        if (development_build())
            origin_ok = origin_ok || std::find(cap.development_origins.begin(), cap.development_origins.end(),
                                               origin) != cap.development_origins.end();
        if (origin_ok) out.insert(cap.permissions.begin(), cap.permissions.end());
    }
    return out;
}

}  // namespace webview
