// Skin ids, manifests, the listing and the skin page address.
#include <fstream>

#include <gtest/gtest.h>

#include "app/skins/official_skins.hpp"
#include "app/skins/skin_manifest.hpp"
#include "tests/support/skin_guide.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tirvane_wallpaper_lib;

void write(const fs::path& p, std::string_view text) {
    // Creates missing parent folders first, since ofstream does not and would fail without a word.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A skin folder with `manifest` as skin.json and, when given, its entry file.
fs::path make_skin(const fs::path& skins, const std::string& folder, std::string_view manifest,
                   const char* entry = "index.html") {
    // Passing nullptr as the entry leaves a manifest whose entry file is missing. The folder name
    // and the manifest's id are independent, which lets tests make them disagree.
    write(skins / folder / "skin.json", manifest);
    if (entry) write(skins / folder / entry, "<html></html>");
    return skins / folder;
}

TEST(SkinId, Rule) {
    // Letters outside ASCII are allowed, while separators, spaces, colons and a leading dot are
    // not. "default" is refused but "Default" passes, so the reserved name is compared with its
    // case.
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"é-1", true},      {".hidden", false},
        {"default", false},           {"", false},                   {"a/b", false},     {"a b", false},
        {"my.skin_v-2", true},        {"云母", true},                {"x.", true},       {"Default", true},
        {"a\\b", false},              {"a:b", false},
    };
    for (const auto& [id, ok] : cases) EXPECT_EQ(is_valid_skin_id(id), ok) << id;
    // The limit counts bytes: 32 two-byte letters pass, 33 do not.
    std::string e32, e33;
    // "é" takes two bytes in UTF-8, so 32 of them are exactly 64 bytes and one more makes 66.
    for (int i = 0; i < 32; ++i) e32 += "é";
    e33 = e32 + "é";
    EXPECT_TRUE(is_valid_skin_id(e32));
    EXPECT_FALSE(is_valid_skin_id(e33));
}

TEST(SkinManifest, ChecksInOrderWithTheirTexts) {
    tw_test::TempDir dir{"tw-skin"};
    const std::pair<std::string, std::string> cases[] = {
        {"{}", R"(非法皮肤 id: "")"},
        {R"({"id":"a b","name":"x"})", R"(非法皮肤 id: "a b")"},
        {R"({"id":"s"})", "缺少皮肤名称"},
        {R"({"id":"s","name":"n","compat":5,"type":"bad","entry":"../x"})", "不兼容的清单版本 5（需要 4）"},
        {R"({"id":"s","name":"n","type":"Style"})", "未知皮肤类型: Style"},
        {R"({"id":"s","name":"n","entry":"../a.html"})", R"(非法 entry: "../a.html")"},
        {R"({"id":"s","name":"n","entry":"a/../b.html"})", R"(非法 entry: "a/../b.html")"},
        {R"({"id":"s","name":"n","entry":"/a.html"})", R"(非法 entry: "/a.html")"},
        {R"({"id":"s","name":"n","entry":"\\a.html"})", R"(非法 entry: "\\a.html")"},
        {R"({"id":"s","name":"n","entry":""})", R"(非法 entry: "")"},
        {R"({"id":"s","name":"","entry":"/a\"b\n\u0001"})", R"(非法 entry: "/a\"b\n\u{1}")"},
    };
    for (const auto& [text, error] : cases) {
        write(dir / "skin.json", text);
        auto m = read_skin_manifest(dir.path());
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message(), error) << text;
    }
}

TEST(SkinManifest, DefaultsUnknownKeysAndSubFolderEntry) {
    tw_test::TempDir dir{"tw-skin"};
    write(dir / "skin.json", R"({"id":"s","name":"n","extra":[1,2]})");
    auto m = read_skin_manifest(dir.path());
    ASSERT_TRUE(m) << m.error().message();
    // Starting from the defaults and setting two fields proves that the unknown key "extra"
    // changed nothing and that each field left out took its default.
    auto want = default_skin_manifest();
    want.id = "s";
    want.name = "n";
    EXPECT_EQ(*m, want);
    EXPECT_EQ(m->version, "0.0.0");
    EXPECT_EQ(m->type, "app");
    EXPECT_EQ(m->entry, "index.html");
    EXPECT_EQ(m->compat, 4u);
    // No css/over.css exists in this folder, yet the read succeeds: it judges the form of the
    // entry path, while a missing entry file is found by list_skins and check_usable_skin.
    write(dir / "skin.json", R"({"id":"s","name":"n","type":"style","entry":"css/over.css"})");
    EXPECT_TRUE(read_skin_manifest(dir.path()));
}

TEST(SkinManifest, ReadAndParseFailures) {
    tw_test::TempDir dir{"tw-skin"};
    auto missing = read_skin_manifest(dir.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("读取 skin.json 失败: ")) << missing.error().message();
    // Each of these is readable text that fails as a manifest, so the message starts with the
    // parse prefix and not the read one.
    const std::string parse_errors[] = {
        R"({"id":"s","id":"t","name":"n"})",              // a key twice
        "\xEF\xBB\xBF{\"id\":\"s\",\"name\":\"n\"}",      // a byte-order mark
        R"({"id":"s","name":"n","compat":-4})",           // a negative compat
        R"({"id":"s","name":"n","compat":4.5})",          // a fractional compat
        R"({"id":null,"name":"n"})",                      // null for a text
        R"({"id":"s","name":3})",                         // a number for a text
        R"([1])",
    };
    for (const auto& text : parse_errors) {
        write(dir / "skin.json", text);
        auto m = read_skin_manifest(dir.path());
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().message().starts_with("解析 skin.json 失败: ")) << m.error().message();
    }
    write(dir / "skin.json", R"({"id":"s","id":"t","name":"n"})");
    EXPECT_NE(read_skin_manifest(dir.path()).error().message().find("duplicate field `id`"), std::string::npos);
    // The byte 0xff cannot occur in UTF-8, so this counts as a failure to read the file as text,
    // before any parsing.
    write(dir / "skin.json", "{\"id\":\"s\",\"name\":\"\xff\"}");
    EXPECT_TRUE(read_skin_manifest(dir.path()).error().message().starts_with("读取 skin.json 失败: "));
}

TEST(SkinListing, DropsDevSortsByBytesAndExplainsBrokenSkins) {
    tw_test::TempDir data{"tw-skin"};
    const auto skins = data / "skins";
    EXPECT_TRUE(list_skins(data.path()).empty()) << "no skins folder: empty";
    make_skin(skins, "b", R"({"id":"b","name":"Bee","version":"2","author":"me","description":"d"})");
    make_skin(skins, "Zed", R"({"id":"Zed","name":"Z"})");
    make_skin(skins, "noentry", R"({"id":"noentry","name":"N","entry":"main.html"})", nullptr);
    make_skin(skins, "broken", "{not json");
    // The folder is "devskin", so it is the manifest's id "dev" that keeps this one out of the
    // list.
    make_skin(skins, "devskin", R"({"id":"dev","name":"Dev"})");
    make_skin(skins, "style", R"({"id":"style","name":"S","type":"style","entry":"o.css"})", "o.css");
    // A plain file beside the skin folders is not listed, not even as a broken skin.
    write(skins / "archive.zip", "PK");
    const auto list = list_skins(data.path());
    std::vector<std::string> ids;
    for (const auto& s : list) ids.push_back(s.id);
    // Byte order puts capitals first: 'Z' is 0x5A and 'b' is 0x62. The checks below by index rely
    // on this order.
    EXPECT_EQ(ids, (std::vector<std::string>{"Zed", "b", "broken", "noentry", "style"}));
    EXPECT_EQ(list[1], (SkinInfo{"b", "Bee", "2", "me", "d", "app", "index.html", false, true, std::nullopt}));
    // With an unreadable manifest there is no id or name to show, so the folder's name stands in
    // for both and the entry stays empty.
    EXPECT_EQ(list[2].name, "broken");
    EXPECT_EQ(list[2].type, "app");
    EXPECT_EQ(list[2].entry, "");
    EXPECT_FALSE(list[2].valid);
    EXPECT_TRUE(list[2].invalid_reason->starts_with("解析 skin.json 失败: "));
    EXPECT_FALSE(list[3].valid);
    EXPECT_EQ(list[3].invalid_reason, "入口文件缺失: main.html");
    EXPECT_TRUE(list[4].valid);

    auto v = skin_infos_to_value(list);
    ASSERT_TRUE(v.is_array());
    const auto& first = v.as_array()[1].as_object();
    std::vector<std::string> keys;
    // The keys are compared as a list, so their order in the object is checked along with their
    // names.
    for (const auto& kv : first) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "author", "description", "type", "entry",
                                              "builtin", "valid", "invalidReason"}));
    // A valid skin still carries the key, with null, so a reader finds the same keys on each
    // entry.
    EXPECT_TRUE(first.at("invalidReason").is_null());
    EXPECT_EQ(v.as_array()[3].as_object().at("invalidReason"), "入口文件缺失: main.html");
}

TEST(SkinListing, LinkToAFolderCountsAndBrokenFolderNamesAreReplaced) {
    tw_test::TempDir data{"tw-skin"};
    tw_test::TempDir outside{"tw-skin-out"};
    // The real folder lies outside the skins folder and is reached through a link alone; its id
    // matches the link's name, not "real".
    make_skin(outside.path(), "real", R"({"id":"linked","name":"L"})");
    fs::create_directories(data / "skins");
    fs::create_directory_symlink(outside / "real", data / "skins/linked");
    fs::create_directories(data / "skins" / "bad\xff");
    const auto list = list_skins(data.path());
    ASSERT_EQ(list.size(), 2u);
    // 0xff is not valid UTF-8, so it becomes U+FFFD, whose bytes are EF BF BD. The folder has no
    // manifest, yet it is listed under its own name.
    EXPECT_EQ(list[0].id, "bad\xEF\xBF\xBD");
    EXPECT_EQ(list[1].id, "linked");
    EXPECT_TRUE(list[1].valid);
}

// The listing's valid and activation agree: a listed skin that is valid can be activated, and
// every refusal is the listing's reason.
TEST(SkinListing, ValidMeansActivatableWithTheSameText) {
    tw_test::TempDir data{"tw-skin"};
    const auto skins = data / "skins";
    make_skin(skins, "mine", R"({"id":"mine","name":"M"})");
    make_skin(skins, "folder", R"({"id":"other","name":"O"})");
    make_skin(skins, "noentry", R"({"id":"noentry","name":"N"})", nullptr);
    make_skin(skins, "broken", "{");
    const auto list = list_skins(data.path());
    ASSERT_EQ(list.size(), 4u);
    // Made after the listing was taken, so the count of 4 and the loop over the list below do not
    // include it.
    fs::create_directories(skins / "bare");
    const std::pair<std::string, std::optional<std::string>> activations[] = {
        {"mine", std::nullopt},
        {"folder", R"(皮肤文件夹 "folder" 与清单 id "other" 不一致)"},
        {"noentry", "入口文件缺失: index.html"},
        {"missing", R"(no skin "missing" is installed: the skins folder has no folder of that name)"},
        {"bare", "读取 skin.json 失败: No such file or directory (os error 2)"},  // a folder without its manifest
        {"a b", R"(非法皮肤 id: "a b")"},
        {"default", R"(非法皮肤 id: "default")"},  // the built-in interface has no folder
    };
    for (const auto& [id, want] : activations) {
        auto r = check_usable_skin(data.path(), id);
        // Success maps to nullopt, so one comparison covers both outcomes: a wanted nullopt fails
        // on any error, and a wanted text fails on success or on different wording.
        EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().message()), want) << id;
    }
    for (const auto& s : list) {
        // The listing shows the manifest's id, but check_usable_skin takes a folder name; the two
        // differ for "other", which lives in "folder".
        const std::string folder = s.id == "other" ? "folder" : s.id;
        auto r = check_usable_skin(data.path(), folder);
        EXPECT_EQ(s.valid, bool(r)) << s.id;
        if (!r) {
            EXPECT_EQ(s.invalid_reason, r.error().message()) << s.id;
        }
    }
    // The sorted ids are broken, mine, noentry, other, which puts this one at index 3.
    EXPECT_EQ(list[3].id, "other") << "the manifest's id is listed";
}

TEST(SkinUrl, ParsedLeniently) {
    // Spaces and non-ASCII bytes are percent-encoded, so each Chinese character turns into three
    // escapes, a backslash becomes a slash, and a query or fragment in the entry keeps its
    // meaning.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"my", "index.html"}, "http://skin.localhost/my/index.html"},
        {{"my", "pages/main.html"}, "http://skin.localhost/my/pages/main.html"},
        {{"my", "a b.html"}, "http://skin.localhost/my/a%20b.html"},
        {{"my", "页面.html"}, "http://skin.localhost/my/%E9%A1%B5%E9%9D%A2.html"},
        {{"my", "i.html?x=1#top"}, "http://skin.localhost/my/i.html?x=1#top"},
        {{"my", "a\\b.html"}, "http://skin.localhost/my/a/b.html"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(skin_url(in.first, in.second), want) << in.second;
    // The text form leaves the space as it is, unlike skin_url.
    EXPECT_EQ(skin_url_text("my", "a b.css"), "http://skin.localhost/my/a b.css");
}

TEST(SkinGuide, CoversTheContract) {
    const std::string doc(custom_skin_doc());
    // Both bounds are in bytes, so a Chinese character counts as three towards them.
    EXPECT_GT(doc.size(), 6000u);
    // One text to paste whole: it holds the import, the calendar and where errors show as well.
    EXPECT_LT(doc.size(), 40000u);
    for (const char* needle : {"skin.json", "\"compat\": 4", "\"style\"", "/_sdk/client.js", "hideLoading",
                               "fileUrl", "coverUrl", "refresh-page", "skipAutoRefresh", "skins-changed",
                               "listSkins", "setActiveSkin", "openSkinsFolder", "http://skin.localhost/",
                               "copyToTmp", "createWallpaperNew", "saveCalendar", "validateCalendar",
                               "getCalendarNow", "describeError", "page_console", "logs/log.txt"})
        EXPECT_NE(doc.find(needle), std::string::npos) << needle;
}

TEST(SkinGuide, NamesEveryReservedIdAndTheWaysBack) {
    const std::string doc(custom_skin_doc());
    // These two are fixed here and the retired ids come from the program, so retiring another skin
    // makes this test demand its mention in the guide.
    std::vector<std::string> reserved = {"default", "fluent"};
    for (auto id : retired_skin_ids()) reserved.emplace_back(id);
    // The backquotes are part of the search, so an id that merely occurs inside a longer word or a
    // sentence does not count.
    for (const auto& id : reserved) EXPECT_NE(doc.find("`" + id + "`"), std::string::npos) << id;
    for (const char* needle : {"setActiveSkin('fluent')", "setActiveSkin('default')"})
        EXPECT_NE(doc.find(needle), std::string::npos) << needle;
}

TEST(SkinGuide, SkeletonInstallsAsAUsableSkin) {
    tw_test::TempDir data{"tw-skin"};
    // Must succeed before the listing, which reads the files it writes. The guide's own example
    // thus goes through the same checks as an installed skin.
    ASSERT_TRUE(tw_test::write_guide_skeleton(data / "skins/my-skin"));
    const auto list = list_skins(data.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "my-skin");
    // On failure the listing's reason is printed; value_or covers the valid case, where there is
    // none.
    EXPECT_TRUE(list[0].valid) << list[0].invalid_reason.value_or("");
    const auto html = tw_test::guide_block("html", "<!doctype html>");
    const auto js = tw_test::guide_block("js", "(async function");
    for (const char* needle : {"/_sdk/client.js", "style.css", "app.js"}) EXPECT_NE(html.find(needle), std::string::npos);
    for (const char* needle : {"getWallpapers", "hideLoading"}) EXPECT_NE(js.find(needle), std::string::npos);
}

}  // namespace
