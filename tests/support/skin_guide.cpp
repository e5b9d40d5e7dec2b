/*
 * Cuts fenced code blocks out of the guide's Markdown text and writes them to disk as a skin
 * folder, so tests use the very examples that readers see.
 */
#include "tests/support/skin_guide.hpp"

#include <fstream>

#include "app/skins/skin_manifest.hpp"

namespace tw_test {

std::string guide_block(std::string_view lang, std::string_view start) {
    const std::string doc(tirvane_wallpaper_lib::custom_skin_doc());
    const std::string fence = "```" + std::string(lang) + "\n";
    for (auto at = doc.find(fence); at != std::string::npos; at = doc.find(fence, at + 1)) {
        const auto body = at + fence.size();
        if (doc.compare(body, start.size(), start) != 0) continue;
        // Without a closing fence the count becomes huge and substr stops at the end of the text.
        return doc.substr(body, doc.find("```", body) - body);
    }
    return {};
}

bool write_guide_skeleton(const std::filesystem::path& dir) {
    const std::pair<const char*, std::string> files[] = {
        {"skin.json", guide_block("json", "{")},
        {"index.html", guide_block("html", "<!doctype html>")},
        {"style.css", guide_block("css", "body")},
        {"app.js", guide_block("js", "(async function")},
    };
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : files) {
        // Stops at the first missing block; files written before it stay in the folder.
        if (text.empty()) return false;
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    return true;
}

}  // namespace tw_test
