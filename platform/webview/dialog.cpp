/*
 * Turns picker options into a zenity command line, runs it to its end and reads the chosen paths
 * from its standard output. Each picker goes through `zenity_arguments`, `run` and `lines`, with
 * `pick_file` getting there by way of `pick_files`. A failure to start or an unexpected exit
 * status comes back as an error, while a cancel is a successful result holding no value.
 */
#include "platform/webview/dialog.hpp"

#include "platform/win/process.hpp"

namespace webview::dialog {

using base::failf;
using base::Result;

std::vector<std::string> zenity_arguments(const Options& o, bool folder) {
    std::vector<std::string> args = {o.program.string(), "--file-selection"};
    if (!o.title.empty()) args.push_back("--title=" + o.title);
    if (folder) args.push_back("--directory");
    if (o.multiple && !folder) {
        args.push_back("--multiple");
        // Must match the character `lines` splits the output on.
        args.push_back("--separator=\n");
    }
    if (!o.directory.empty()) {
        auto dir = o.directory.string();
        // The trailing slash makes zenity open inside the directory instead of preselecting its
        // last component as a name.
        if (!dir.ends_with('/')) dir += '/';
        args.push_back("--filename=" + dir);
    }
    if (!folder) {
        for (auto& f : o.filters) {
            std::string patterns;
            // Extensions {"png", "jpg"} under the name "Images" become "--file-filter=Images |
            // *.png *.jpg"; a filter without extensions is left out.
            for (auto& e : f.extensions) patterns += (patterns.empty() ? "" : " ") + (e == "*" ? "*" : "*." + e);
            if (!patterns.empty()) args.push_back("--file-filter=" + (f.name.empty() ? patterns : f.name + " | " + patterns));
        }
    }
    return args;
}

namespace {
// Runs the dialog; its standard output, or none when the user cancelled.
Result<std::optional<std::string>> run(const std::vector<std::string>& args) {
    // `args` must not be empty: its first element is the program, the rest its arguments.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    auto done = win::run_to_end(args[0], rest, win::SpawnOptions{.new_session = false, .search_path = true});
    if (!done) return failf("cannot start {}: {}", args[0], done.error().message());
    if (done->status == 0) return std::optional<std::string>(std::move(done->output));
    if (done->status == 1) return std::optional<std::string>();  // cancelled
    return failf("{} failed (status {})", args[0], done->status);
}

std::vector<std::filesystem::path> lines(const std::string& text) {
    std::vector<std::filesystem::path> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        auto line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty()) out.emplace_back(line);
        // Ends on a last line without a newline; going on would wrap `start` round to 0 and loop
        // forever.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}
}  // namespace

Result<std::optional<std::vector<std::filesystem::path>>> pick_files(const Options& o) {
    auto r = run(zenity_arguments(o, false));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::vector<std::filesystem::path>>();
    auto paths = lines(**r);
    // Success with no path counts as a cancel, so a returned list is never empty and `pick_file`
    // can take its front.
    if (paths.empty()) return std::optional<std::vector<std::filesystem::path>>();
    return std::optional(paths);
}

Result<std::optional<std::filesystem::path>> pick_file(const Options& o) {
    Options single = o;
    single.multiple = false;
    auto r = pick_files(single);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::filesystem::path>();
    return std::optional((**r).front());
}

// `multiple` and `filters` have no effect here, as `zenity_arguments` skips both for folders.
Result<std::optional<std::filesystem::path>> pick_folder(const Options& o) {
    auto r = run(zenity_arguments(o, true));
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::filesystem::path>();
    auto paths = lines(**r);
    if (paths.empty()) return std::optional<std::filesystem::path>();
    return std::optional(paths.front());
}

}  // namespace webview::dialog
