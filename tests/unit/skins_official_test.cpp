// The official skins' upkeep: retire, remap, install or upgrade, and the embedded table.
#include <fstream>

#include <gtest/gtest.h>

#include "app/schemes/schemes.hpp"
#include "app/skins/official_skins.hpp"
#include "app/skins/skin_manifest.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tirvane_wallpaper_lib;

// Creates missing parent folders first, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of the statement, so the bytes are on disk before the next line
// reads them.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened yields an empty string, so comparing with non-empty text also
// checks that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The cases below bracket this 1.0.18 and the expected log lines spell it out, so a new version
// here means changing those too.
const std::string kManifest =
    R"({"id":"fluent","name":"F","version":"1.0.18","type":"app","entry":"index.html","compat":4})";

// The manifest the program once installed for a retired official skin.
std::string retired_manifest(const std::string& id) {
    // The id must equal the folder name and the author must be the official one, or the removal
    // keeps the folder; RetiredIdsRemoveOnlyWhatTheProgramInstalled tries each mismatch.
    return R"({"id":")" + id + R"(","name":"Old","version":"1.0.3","author":"TirvaneMan","type":"app","entry":"index.html","compat":4})";
}

// Passing this small table makes the results independent of the embedded skin. The manifest stands
// last, as in the embedded table.
std::vector<OfficialSkin> table() {
    return {{"fluent", {{"index.html", "<html>new</html>"}, {"assets/app.js", "app"}, {"skin.json", kManifest}}}};
}

TEST(OfficialSkins, ParseVersion) {
    using V = std::vector<std::uint64_t>;
    EXPECT_EQ(parse_skin_version("1.0.18"), (V{1, 0, 18}));
    EXPECT_EQ(parse_skin_version("+1.2"), (V{1, 2}));
    // The largest 64-bit value still parses; one more, in the list below, must be refused instead
    // of wrapping to 0.
    EXPECT_EQ(parse_skin_version("18446744073709551615"), (V{18446744073709551615ull}));
    // Each dot-separated part needs digits: an empty part, a bare sign, a minus, a letter or a
    // leading space makes the whole version invalid.
    for (const char* bad : {"", "1..2", "1.a", "+", "1.+", "18446744073709551616", "1.-2", " 1", "1.0."})
        EXPECT_FALSE(parse_skin_version(bad)) << bad;
}

TEST(OfficialSkins, FreshInstallWritesEveryFileAndLogs) {
    tw_test::TempDir data{"tw-official"};
    tw_test::LogCapture log;
    install_official_skins(data.path(), table());
    EXPECT_EQ(slurp(data / "skins/fluent/index.html"), "<html>new</html>");
    EXPECT_EQ(slurp(data / "skins/fluent/assets/app.js"), "app");
    EXPECT_EQ(slurp(data / "skins/fluent/skin.json"), kManifest);
    EXPECT_TRUE(log.contains(R"(official skin "fluent": installed v1.0.18)"));
}

TEST(OfficialSkins, UpgradesOnlyWhenTheEmbeddedVersionIsNewer) {
    const std::pair<const char*, bool> cases[] = {
        {R"({"version":"1.0.17"})", true},  {R"({"version":"1.0.18"})", false}, {R"({"version":"1.0.19"})", false},
        {R"({"version":"1.0.18.0"})", false}, {R"({"version":"1.0"})", true},  {R"({"version":"1.a"})", false},
        {R"({"version":"1..0"})", false},   {R"({"name":"no version"})", true}, {"not json", true},
        {nullptr, true},  // no skin.json: an interrupted install is redone
    };
    for (const auto& [installed, upgraded] : cases) {
        // A new data folder per case, since an upgrade replaces the skin that the next case would
        // start from.
        tw_test::TempDir data{"tw-official"};
        write(data / "skins/fluent/index.html", "<html>old</html>");
        if (installed) write(data / "skins/fluent/skin.json", installed);
        tw_test::LogCapture log;
        install_official_skins(data.path(), table());
        const auto label = installed ? installed : "(none)";
        EXPECT_EQ(slurp(data / "skins/fluent/index.html"), upgraded ? "<html>new</html>" : "<html>old</html>") << label;
        EXPECT_EQ(log.contains(R"(official skin "fluent": upgraded to v1.0.18)"), upgraded) << label;
    }
}

TEST(OfficialSkins, UpgradeKeepsTheOldFolderAsABackup) {
    tw_test::TempDir data{"tw-official"};
    write(data / "skins/fluent/skin.json", R"({"version":"1.0.17"})");
    write(data / "skins/fluent/my-edit.css", "body{}");
    install_official_skins(data.path(), table());
    EXPECT_FALSE(fs::exists(data / "skins/fluent/my-edit.css")) << "the new folder holds only the new files";
    std::vector<fs::path> backups;
    // Iterating throws if skin-backups was never made, so a missing backup fails the test here.
    for (auto& e : fs::directory_iterator(data / "skin-backups")) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);
    // The name carries the replaced version, 1.0.17, and then a suffix that the test leaves open.
    EXPECT_TRUE(backups[0].filename().string().starts_with("fluent-1.0.17-")) << backups[0];
    EXPECT_EQ(slurp(backups[0] / "my-edit.css"), "body{}");
}

TEST(OfficialSkins, LinksAndFilesNamedLikeSkinsAreLeftAlone) {
    tw_test::TempDir data{"tw-official"};
    tw_test::TempDir outside{"tw-official-out"};
    write(outside / "aurora/keep.txt", "x");
    write(outside / "fluent/skin.json", R"({"version":"1.0.1"})");
    // Also creates skins/, which must exist before the links below can be placed in it.
    write(data / "skins/aurora-real/x", "");
    fs::create_directory_symlink(outside / "aurora", data / "skins/aurora");
    // Version 1.0.1 is older than 1.0.18, so a real folder with this manifest would be upgraded;
    // being a link is what spares it.
    fs::create_directory_symlink(outside / "fluent", data / "skins/fluent");
    write(data / "skins/bento", "a file");
    // The control case: a real retired folder that must go, which proves that the retirement step
    // ran while the links and the file stayed.
    write(data / "skins/brutal/index.html", "retired");
    write(data / "skins/brutal/skin.json", retired_manifest("brutal"));
    write(data / "skins/brutal/inner/link-target-kept", "");
    install_official_skins(data.path(), table());
    EXPECT_TRUE(fs::is_symlink(data / "skins/aurora"));
    EXPECT_TRUE(fs::exists(outside / "aurora/keep.txt"));
    EXPECT_TRUE(fs::is_regular_file(data / "skins/bento"));
    EXPECT_FALSE(fs::exists(data / "skins/brutal"));
    EXPECT_EQ(slurp(outside / "fluent/skin.json"), R"({"version":"1.0.1"})") << "a linked fluent is not upgraded";
}

// A skins folder that is itself a link is not written through: nothing lands where it leads.
TEST(OfficialSkins, ALinkedSkinsFolderIsLeftAloneWithAWarning) {
    tw_test::TempDir data{"tw-official"};
    tw_test::TempDir outside{"tw-official-out"};
    write(outside / "brutal/index.html", "retired");
    write(outside / "brutal/skin.json", retired_manifest("brutal"));
    // The link target holds a retired skin and no fluent, so following the link would show up both
    // as a removal and as an install.
    fs::create_directory_symlink(outside.path(), data / "skins");
    tw_test::LogCapture log;
    install_official_skins(data.path(), table());
    EXPECT_FALSE(fs::exists(outside / "fluent")) << "no skin written through the link";
    EXPECT_TRUE(fs::exists(outside / "brutal/index.html")) << "nothing removed through the link";
    EXPECT_TRUE(log.contains((data / "skins").string() + " is a link to another folder: official skins are not installed there"));
}

TEST(OfficialSkins, RetiredRemovalDoesNotFollowLinksInside) {
    tw_test::TempDir data{"tw-official"};
    tw_test::TempDir outside{"tw-official-out"};
    write(outside / "precious.txt", "keep");
    write(data / "skins/term/index.html", "");
    write(data / "skins/term/skin.json", retired_manifest("term"));
    // The removal has to delete this link itself; descending through it would delete precious.txt.
    fs::create_directory_symlink(outside.path(), data / "skins/term/out");
    tw_test::LogCapture log;
    install_official_skins(data.path(), table());
    EXPECT_FALSE(fs::exists(data / "skins/term"));
    EXPECT_EQ(slurp(outside / "precious.txt"), "keep");
    EXPECT_TRUE(log.contains(R"(official skin "term": retired, removed from skins/)"));
}

TEST(OfficialSkins, RetiredIdsRemoveOnlyWhatTheProgramInstalled) {
    struct Case {
        const char* manifest;  // nullptr: the folder has none
        bool removed;
    };
    // Removal needs a manifest that parses, an id equal to the folder name and the official
    // author, all together. When one of them fails or the manifest is absent, the folder is kept
    // and the log says so.
    const Case cases[] = {
        {R"({"id":"aurora","name":"Old","author":"TirvaneMan","compat":4})", true},
        {R"({"id":"aurora","name":"Mine","author":"me","compat":4})", false},  // a user's skin of that id
        {R"({"id":"aurora","name":"Mine","compat":4})", false},
        {R"({"id":"other","name":"Old","author":"TirvaneMan","compat":4})", false},
        {R"({"id":"aurora","author":"TirvaneMan")", false},  // not JSON
        {nullptr, false},
    };
    for (const auto& c : cases) {
        tw_test::TempDir data{"tw-official"};
        write(data / "skins/aurora/index.html", "<p>my work</p>");
        if (c.manifest) write(data / "skins/aurora/skin.json", c.manifest);
        // Makes the skin in question the active one, so the test also shows that a kept folder
        // does not have its setting remapped to fluent.
        write(data / "configs/appearance.json", R"({"skin":"aurora"})");
        tw_test::LogCapture log;
        install_official_skins(data.path(), table());
        const char* what = c.manifest ? c.manifest : "no manifest";
        EXPECT_EQ(fs::exists(data / "skins/aurora"), !c.removed) << what;
        EXPECT_EQ(log.contains(R"(official skin "aurora": retired, removed from skins/)"), c.removed) << what;
        EXPECT_EQ(log.contains(R"(official skin "aurora": folder holds no official skin, kept)"), !c.removed) << what;
        // After a removal the appearance file is rewritten; the next test checks that text.
        if (c.removed) continue;
        EXPECT_EQ(slurp(data / "skins/aurora/index.html"), "<p>my work</p>") << what;
        EXPECT_EQ(slurp(data / "configs/appearance.json"), R"({"skin":"aurora"})") << "the kept skin stays active";
    }
}

TEST(OfficialSkins, RemapsRetiredOrDefaultSkinKeepingTheOtherKeys) {
    struct Case {
        const char* appearance;
        bool aurora_link;
        const char* after;  // nullptr: unchanged
    };
    // A remap rewrites the file with two-space indentation and the keys in their old order,
    // changing only the skin value. With a null `after` the file must stay byte for byte the same,
    // even when it is not JSON or the skin is a number.
    const Case cases[] = {
        {R"({"theme":"rose","skin":"aurora","mode":"light"})", false,
         "{\n  \"theme\": \"rose\",\n  \"skin\": \"fluent\",\n  \"mode\": \"light\"\n}"},
        {R"({"skin":"default","theme":"zinc"})", false, "{\n  \"skin\": \"fluent\",\n  \"theme\": \"zinc\"\n}"},
        {R"({"skin":"aurora"})", true, nullptr},
        {R"({"skin":"my-own"})", false, nullptr},
        {R"({"theme":"zinc"})", false, nullptr},
        {R"({"skin":3})", false, nullptr},
        {"not json", false, nullptr},
    };
    for (const auto& c : cases) {
        tw_test::TempDir data{"tw-official"};
        tw_test::TempDir outside{"tw-official-out"};
        write(data / "skins/aurora/skin.json", retired_manifest("aurora"));
        if (c.aurora_link) {
            // The write above has already created skins/, so only the aurora folder is swapped for
            // a link. A linked aurora is not retired and therefore stays the active skin.
            fs::remove_all(data / "skins/aurora");
            fs::create_directory_symlink(outside.path(), data / "skins/aurora");
        }
        const auto file = data / "configs/appearance.json";
        write(file, c.appearance);
        tw_test::LogCapture log;
        install_official_skins(data.path(), table());
        EXPECT_EQ(slurp(file), c.after ? c.after : c.appearance) << c.appearance;
        // The new text goes through a ".tmp" neighbour, which must not be left behind.
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        if (c.after) {
            const bool logged = log.contains(R"(appearance.skin aurora retired, remapped to factory default)") ||
                                log.contains(R"(appearance.skin default retired, remapped to factory default)");
            EXPECT_TRUE(logged) << c.appearance;
        }
    }
}

TEST(OfficialSkins, FailedRemapWriteIsAWarning) {
    tw_test::TempDir data{"tw-official"};
    const auto file = data / "configs/appearance.json";
    write(file, R"({"skin":"default"})");
    // A folder where the temporary file would go makes the write fail.
    fs::create_directories(file.string() + ".tmp/x");
    tw_test::LogCapture log;
    install_official_skins(data.path(), table());
    EXPECT_EQ(slurp(file), R"({"skin":"default"})");
    // Matches the level and the file name only, so the rest of the warning can be reworded freely.
    bool warned = false;
    for (const auto& r : log.records())
        if (r.level == base::log::Level::Warn && r.message.find("appearance.json") != std::string::npos)
            warned = true;
    EXPECT_TRUE(warned);
}

TEST(OfficialSkins, WriteStopsAtTheFirstFailureKeepingEarlierFiles) {
    tw_test::TempDir dir{"tw-official"};
    write(dir / "skin/blocker", "a file where a folder must go");
    // The second entry needs a folder where a file already lies, so it fails after a.txt is
    // written and before c.txt is tried. A true result means failure.
    auto err = write_skin_files({{"a.txt", "a"}, {"blocker/b.txt", "b"}, {"c.txt", "c"}}, dir / "skin");
    ASSERT_TRUE(err);
    EXPECT_EQ(slurp(dir / "skin/a.txt"), "a");
    EXPECT_FALSE(fs::exists(dir / "skin/c.txt"));
}

TEST(OfficialSkins, EmbeddedFluentHasAValidManifestLast) {
    const auto& t = official_skin_table();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].id, "fluent");
    ASSERT_FALSE(t[0].files.empty());
    // Writing stops at the first failure, so with the manifest last an interrupted install has no
    // skin.json, and the next start treats that folder as one to redo.
    EXPECT_EQ(t[0].files.back().path, "skin.json");
    tw_test::TempDir data{"tw-official"};
    // Without a table argument the embedded one is installed, so the manifest read back below is
    // the embedded one.
    install_official_skins(data.path());
    auto m = read_skin_manifest(data / "skins/fluent");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->id, "fluent");
    EXPECT_EQ(m->name, "云母 Fluent");
    // Has to be raised together with the version in the embedded manifest.
    EXPECT_EQ(m->version, "1.0.24");
    EXPECT_EQ(m->author, "TirvaneMan");
    EXPECT_EQ(m->type, "app");
    EXPECT_EQ(m->entry, "index.html");
}

TEST(OfficialSkins, LinksInsideAnInstalledSkinServeOnlyWhatLiesInside) {
    tw_test::TempDir data{"tw-official"};
    tw_test::TempDir outside{"tw-official-out"};
    write(outside / "secret/key", "secret");
    install_official_skins(data.path(), table());
    const auto skin = data / "skins/fluent";
    fs::create_symlink(skin / "assets/app.js", skin / "alias.js");
    fs::create_directory_symlink(outside / "secret", skin / "assets/out");
    fs::create_symlink(outside / "secret/key", skin / "key");
    // Links are judged by where they lead: alias.js ends inside the skin folder and is served,
    // while a path through a linked folder and a linked file that both end outside it give 404.
    const std::pair<const char*, int> cases[] = {
        {"http://skin.localhost/fluent/alias.js", 200},
        {"http://skin.localhost/fluent/assets/out/key", 404},
        {"http://skin.localhost/fluent/key", 404},
    };
    for (const auto& [uri, status] : cases) EXPECT_EQ(serve_skin(uri, data.path()).status, status) << uri;
}

}  // namespace
