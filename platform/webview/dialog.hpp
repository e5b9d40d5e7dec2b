#pragma once
// Native file and folder pickers through zenity, started with an argument vector (no shell).
// They block until the user answers: call them off the main thread. Cancel gives no result.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace webview::dialog {

struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct Options {
    std::string title;
    std::vector<Filter> filters;
    std::filesystem::path directory;
    bool multiple = false;
    std::filesystem::path program = "zenity";
};

base::Result<std::optional<std::vector<std::filesystem::path>>> pick_files(const Options& options);
base::Result<std::optional<std::filesystem::path>> pick_file(const Options& options);
base::Result<std::optional<std::filesystem::path>> pick_folder(const Options& options);
// The argument vector the dialog runs (for the record and for tests).
std::vector<std::string> zenity_arguments(const Options& options, bool folder);

}  // namespace webview::dialog
