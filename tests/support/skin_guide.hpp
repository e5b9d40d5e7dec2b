#pragma once
// The skin author's guide's own examples, taken from the text the program answers.
#include <filesystem>
#include <string>
#include <string_view>

namespace tw_test {

// The fenced block of `lang` whose text starts with `start`; empty when there is none.
std::string guide_block(std::string_view lang, std::string_view start);
// Writes the guide's skeleton skin (skin.json, index.html, style.css, app.js) into `dir`; false
// when the guide lacks one of them.
bool write_guide_skeleton(const std::filesystem::path& dir);

}  // namespace tw_test
