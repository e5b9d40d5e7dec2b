// The author's guide against the program's own sources: every event a page can hear and every
// code a download can end with is named in it, so a new one cannot be left out unnoticed.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/skins/skin_manifest.hpp"
#include "core/download/download.hpp"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> matches(const std::string& text, const std::regex& re, int group) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[group]);
    return out;
}

// The names passed to the publishing and emitting calls, and the event-name constants, of app/
// and core/. emit_to goes to one window of the program's own (a player), never to a skin page.
std::set<std::string> published_events() {
    static const std::regex call(R"re(\b(\w*(?:publish|emit)\w*)\s*\(\s*(?:[^;"()]*?,\s*)?"([a-z][a-z0-9-]*)")re");
    static const std::regex constant(R"re(\bk\w*Event\s*=\s*"([a-z][a-z0-9-]*)")re");
    std::set<std::string> names;
    for (const char* dir : {"app", "core"}) {
        for (const auto& e : fs::recursive_directory_iterator(fs::path(TW_SOURCE_DIR) / dir)) {
            const auto ext = e.path().extension();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
            const std::string text = slurp(e.path());
            for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it)
                if ((*it)[1] != "emit_to") names.insert((*it)[2]);
            names.merge(matches(text, constant, 1));
        }
    }
    return names;
}

TEST(SkinGuide, NamesEveryEventTheProgramSendsToPages) {
    const std::string doc(tirvane_wallpaper_lib::custom_skin_doc());
    const auto names = published_events();
    // The scan itself works: it finds events sent in each of its ways.
    for (std::string_view known : {std::string_view("playing-status-changed"), std::string_view("navigate"),
                                   std::string_view("system-theme-changed"), std::string_view("skins-changed"),
                                   wallpaper_core::download::kDownloadStatusEvent})
        EXPECT_TRUE(names.contains(std::string(known))) << known;
    for (const auto& name : names) EXPECT_NE(doc.find("`" + name + "`"), std::string::npos) << name;
}

TEST(SkinGuide, NamesEveryReasonCodeADownloadEndsWith) {
    namespace reason = wallpaper_core::download::reason;
    const std::string doc(tirvane_wallpaper_lib::custom_skin_doc());
    const std::string header = slurp(fs::path(TW_SOURCE_DIR) / "core/download/download.hpp");
    const auto from = header.find("namespace reason {");
    const auto to = header.find("}  // namespace reason", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    static const std::regex code(R"re(=\s*"([a-z-]+)")re");
    const auto codes = matches(header.substr(from, to - from), code, 1);
    for (auto known : {reason::canceled, reason::http_status, reason::exists})
        EXPECT_TRUE(codes.contains(std::string(known))) << known;
    for (const auto& c : codes) EXPECT_NE(doc.find("`" + c + "`"), std::string::npos) << c;
    EXPECT_NE(doc.find("reasonCode"), std::string::npos);
}

TEST(SkinGuide, NamesEveryCodeAFailedPlayEndsWith) {
    const std::string doc(tirvane_wallpaper_lib::custom_skin_doc());
    const std::string source = slurp(fs::path(TW_SOURCE_DIR) / "app/startup/host_services.cpp");
    const auto from = source.find("play_failure_code(");
    ASSERT_NE(from, std::string::npos);
    const auto body = source.substr(from, source.find("\n}\n", from) - from);
    static const std::regex code(R"re("([a-z]+(?:-[a-z]+)*)")re");
    auto codes = matches(body, code, 1);
    for (auto known : {"media-error", "page-error", "other"}) EXPECT_TRUE(codes.contains(known)) << known;
    for (const auto& c : codes) EXPECT_NE(doc.find("`" + c + "`"), std::string::npos) << c;
    EXPECT_NE(doc.find("errorCode"), std::string::npos);
}

}  // namespace
