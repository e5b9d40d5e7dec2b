/*
 * Checks how the four config sections are loaded, normalised, changed and saved, using real files
 * in a temporary home. Most tests put files in a current and a previous folder, call load_config,
 * and then compare three things: the Config in memory, the exact text on disk and the captured log
 * records. Changes go through set_config_section on the loaded Config, which is checked in memory
 * and on disk after both accepted and refused values. The default language comes from the process
 * environment, so the fixture sets the locale before a test body runs. The normalising functions
 * and the step from locale to language are also tested directly, through tables.
 */
#include "core/config/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/config/data_dir.hpp"
#include "base/file_read.hpp"
#include "platform/win/locale.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace wallpaper_core;

namespace {

// These are file names in lower case. The keys given to get_config_section and set_config_section
// are capitalised, so "general" finds the file here but is refused as a section key.
const char* const kSections[] = {"general", "appearance", "wallpaper", "update"};

// A data folder and a previous-version folder of their own, and a known interface language.
struct ConfigSections : ::testing::Test {
    // Declared first because data and previous are built from it, and members are initialised in
    // the order of their declaration.
    tw_test::TempHome home;
    fs::path data = home.data_home() / "Murawell4";
    fs::path previous = home.data_home() / "Murawell3";
    // The expected defaults contain "currentLan": "de", which is derived from this locale. Without
    // a fixed value they would change with the machine that runs the tests.
    ConfigSections() { ::setenv("LC_ALL", "de_DE.UTF-8", 1); }
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // run later in it.
    ~ConfigSections() override { ::unsetenv("LC_ALL"); }

    fs::path file(const char* name) const { return config_file_path(data, name); }
    // Reads the text of all four files, keyed by section name. Comparing two such maps with ==
    // therefore compares each file byte for byte.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        for (const char* name : kSections) out[name] = tw_test::read_file(file(name));
        return out;
    }
    // Boost.JSON objects keep the order in which keys were inserted, so comparing this text checks
    // the key order as well as the values.
    static std::string compact(const boost::json::value& v) { return boost::json::serialize(v); }
};

// Throws on invalid text, so a mistake in a test's own JSON fails that test here and is not taken
// for a refusal by set_config_section.
boost::json::value parse(std::string_view text) { return boost::json::parse(text); }

}  // namespace

TEST_F(ConfigSections, FreshFolderGetsFourFilesOfDefaultsSilently) {
    // The capture has to exist before the load, or a record written during it would be missed and
    // the check for silence would prove nothing.
    tw_test::LogCapture logs;
    Config config = load_config(data, previous);
    EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(config.data_dir, data);
    EXPECT_EQ(config.general.current_lan, "de") << "from the interface language";
    // The whole text is compared, so the two-space indent, the key order and the missing newline
    // at the end are all fixed by this test.
    EXPECT_EQ(tw_test::read_file(file("general")),
              "{\n  \"autoStart\": false,\n  \"hideWindow\": false,\n  \"autoStartHeadless\": false,\n"
              "  \"currentLan\": \"de\",\n  \"dismissedNotices\": []\n}");
    EXPECT_EQ(tw_test::read_file(file("appearance")),
              "{\n  \"theme\": \"zinc\",\n  \"mode\": \"system\",\n  \"skin\": \"fluent\"\n}");
    // Enumerations are stored as numbers: coveredBehavior 1 is CoveredBehavior::Pause and
    // defaultVideoPlayer 2 is VideoPlayer::System_Player.
    EXPECT_EQ(tw_test::read_file(file("wallpaper")),
              "{\n  \"directories\": [],\n  \"coveredBehavior\": 1,\n  \"defaultVideoPlayer\": 2,\n"
              "  \"keepWallpaper\": false\n}");
    EXPECT_EQ(tw_test::read_file(file("update")),
              "{\n  \"uiUrl\": \"\",\n  \"uiAuto\": true,\n  \"uiActive\": false,\n  \"appUrl\": \"\",\n"
              "  \"appChannel\": \"stable\",\n  \"appAutoDownload\": true,\n  \"mpvUrl\": \"\"\n}");
    EXPECT_EQ(compact(*get_config_section(config, "Wallpaper")),
              R"({"directories":[],"coveredBehavior":1,"defaultVideoPlayer":2,"keepWallpaper":false})");
    EXPECT_EQ(compact(*get_config_section(config, "Appearance")), R"({"theme":"zinc","mode":"system","skin":"fluent"})");
}

TEST_F(ConfigSections, PreviousVersionsGeneralFileIsImportedOnce) {
    // The previous folder has a file for the general section alone. The other three sections find
    // nothing to import and take their defaults without a record, so exactly one record is
    // expected.
    tw_test::write_file(previous / "Client.Apps.Configs.General.json",
                        R"({"autoStart": true, "hideWindow": true, "currentLan": "zh_TW", "extra": {"a": [1]}})");
    {
        tw_test::LogCapture logs;
        Config config = load_config(data, previous);
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(logs.messages());
        EXPECT_EQ(records[0].level, log::Level::Info);
        EXPECT_EQ(records[0].target, "wallpaper_core::config");
        EXPECT_EQ(records[0].message, "从 v3 导入配置: Client.Apps.Configs.General");
        EXPECT_TRUE(config.general.auto_start);
        // The imported language passes through the same normalising as other input: "zh_TW"
        // becomes "zh-Hant", and the new file is saved with that form.
        EXPECT_EQ(config.general.current_lan, "zh-Hant");
        for (const char* name : kSections) EXPECT_TRUE(fs::is_regular_file(file(name))) << name;
        EXPECT_NE(tw_test::read_file(file("general")).find("\"currentLan\": \"zh-Hant\""), std::string::npos);
        EXPECT_EQ(tw_test::read_file(file("general")).find("extra"), std::string::npos) << "unknown keys are dropped";
    }
    // The previous file now says false, while the current one, written by the first load, says
    // true. The value read below therefore tells which of the two was used.
    tw_test::write_file(previous / "Client.Apps.Configs.General.json", R"({"autoStart": false})");
    tw_test::LogCapture logs;
    Config again = load_config(data, previous);
    EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.messages());
    EXPECT_TRUE(again.general.auto_start) << "the current file is read, not the previous one";
}

// A current file its reader refuses is warned about, then the previous version's file is
// tried, then the defaults; the bad file is overwritten by the load's save.
TEST_F(ConfigSections, RefusedCurrentFileFallsBackAndIsOverwritten) {
    struct Case {
        const char* name;
        // The raw text written as the current general file.
        const char* general;
        // Whether a previous file with autoStart true is there to fall back on. It also decides
        // the number of log records, three with the import and two without.
        bool has_previous;
        bool auto_start;  // what the load gives
    };
    // In the null and duplicate-key cases the refused text itself says autoStart true, yet false
    // is expected: one bad key refuses the whole file, and nothing is taken from the rest of it.
    // In the wrong-type case the text has no autoStart, so true can come only from the previous
    // file.
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"autoStart\": true}", true, true},
        {"invalid JSON", "{\"autoStart\": tru}", true, true},
        {"null text", "{\"autoStart\": true, \"currentLan\": null}", false, false},
        {"duplicate key", "{\"autoStart\": true, \"autoStart\": true}", false, false},
        {"wrong type", "{\"hideWindow\": \"yes\"}", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each load leaves valid files and a .bad copy behind. Both folders are cleared so that a
        // case can't read what the case before it wrote.
        fs::remove_all(data);
        fs::remove_all(previous);
        tw_test::write_file(file("general"), c.general);
        if (c.has_previous) tw_test::write_file(previous / "Client.Apps.Configs.General.json", R"({"autoStart": true})");
        // Started after the case's files are in place and made anew for each case, so the record
        // numbers begin at 0 for this load.
        tw_test::LogCapture logs;
        Config config = load_config(data, previous);
        EXPECT_EQ(config.general.auto_start, c.auto_start);
        auto records = logs.records();
        // The order is fixed: the reader's refusal, the note that the file was kept, then the
        // import if there is one. The assertion stops the test here, since the lines below index
        // into the list.
        ASSERT_EQ(records.size(), c.has_previous ? 3u : 2u) << ::testing::PrintToString(logs.messages());
        EXPECT_EQ(records[0].level, log::Level::Warn);
        std::string prefix = "解析配置失败 " + file("general").string() + ": ";
        EXPECT_TRUE(records[0].message.starts_with(prefix)) << records[0].message;
        EXPECT_GT(records[0].message.size(), prefix.size()) << "the reader's message follows";
        EXPECT_EQ(records[1].level, log::Level::Warn);
        EXPECT_TRUE(records[1].message.starts_with("unreadable config kept as " + file("general").string() + ".bad: "))
            << records[1].message;
        if (c.has_previous) {
            EXPECT_EQ(records[2].message, "从 v3 导入配置: Client.Apps.Configs.General");
        }
        // Read back with the same reader that refused the original text, so a later load will
        // accept the file.
        EXPECT_TRUE(deserialize_config_general(tw_test::read_file(file("general")))) << "overwritten with a valid file";
        EXPECT_EQ(tw_test::read_file(file("general").string() + ".bad"), c.general) << "the user's file is kept";
    }
}

TEST_F(ConfigSections, MissingKeysTakeDefaultsAndTheArrayFormReadsByPosition) {
    tw_test::write_file(file("general"), "{}");
    // An array fills the fields in order: "nord" goes to theme, the first one, and the fields
    // after it take their defaults, so skin is "fluent".
    tw_test::write_file(file("appearance"), R"(["nord"])");
    // "preview" is a known channel but "Preview" is not, as letter case counts. The value falls
    // back to "stable" without refusing the file, and the corrected text is saved.
    tw_test::write_file(file("update"), R"({"appChannel": "Preview", "uiAuto": false})");
    Config config = load_config(data, previous);
    EXPECT_EQ(config.general, default_config_general());
    EXPECT_EQ(config.general.current_lan, "de");
    EXPECT_EQ(config.appearance.theme, "nord");
    EXPECT_EQ(config.appearance.skin, "fluent");
    EXPECT_FALSE(config.update.ui_auto);
    EXPECT_EQ(config.update.app_channel, "stable") << "normalised, case included";
    EXPECT_NE(tw_test::read_file(file("update")).find("\"appChannel\": \"stable\""), std::string::npos);

    // The appearance record has three fields: theme, mode and skin. A shorter array is completed
    // with defaults, but a fourth element is refused.
    auto too_long = deserialize_config_appearance(R"(["a", "b", "c", "d"])");
    ASSERT_FALSE(too_long);
    // A JSON string is neither an object nor an array, and the error names the record that was
    // expected.
    auto not_a_record = deserialize_config_update("\"text\"");
    ASSERT_FALSE(not_a_record);
    EXPECT_NE(not_a_record.error().message().find("struct ConfigUpdate"), std::string::npos)
        << not_a_record.error().message();
}

TEST_F(ConfigSections, PartialSectionResetsOmittedKeysAndRewritesAllFourFiles) {
    Config config = load_config(data, previous);
    // All four fields are first moved away from their defaults (1, 2 and false become 2, 3 and
    // true). Otherwise the reset below could not be told from no change at all.
    ASSERT_TRUE(set_config_section(
        config, "Wallpaper",
        parse(R"({"directories": ["/a"], "coveredBehavior": 2, "defaultVideoPlayer": 3, "keepWallpaper": true})")));
    EXPECT_EQ(config.wallpaper.covered_behavior, library::CoveredBehavior::Stop);

    // Hand edits made while the program runs are overwritten by the next save of any section.
    for (const char* name : kSections) tw_test::write_file(file(name), "hand edit");
    // A section is replaced as a whole, not merged: the three omitted keys return to 1, 2 and
    // false. The empty folder name is kept as given and not filtered out.
    ASSERT_TRUE(set_config_section(config, "Wallpaper", parse(R"({"directories": ["/b", ""]})")));
    EXPECT_EQ(config.wallpaper.directories, (std::vector<std::string>{"/b", ""}));
    EXPECT_EQ(config.wallpaper.covered_behavior, library::CoveredBehavior::Pause);
    EXPECT_EQ(config.wallpaper.default_video_player, library::VideoPlayer::System_Player);
    EXPECT_FALSE(config.wallpaper.keep_wallpaper);
    EXPECT_EQ(compact(*get_config_section(config, "Wallpaper")),
              R"({"directories":["/b",""],"coveredBehavior":1,"defaultVideoPlayer":2,"keepWallpaper":false})");
    // The call changed the wallpaper section alone, but the other three files were written again
    // from memory too.
    for (const char* name : kSections) EXPECT_NE(tw_test::read_file(file(name)), "hand edit") << name;
    // Reading the saved text gives back a value equal to the one in memory, so saving loses
    // nothing.
    EXPECT_EQ(*deserialize_config_wallpaper(tw_test::read_file(file("wallpaper"))), config.wallpaper);
    EXPECT_EQ(*deserialize_config_general(tw_test::read_file(file("general"))), config.general);
}

TEST_F(ConfigSections, RefusedValuesChangeNoByte) {
    struct Case {
        const char* key;
        const char* value;
        const char* error;  // nullptr: only that it fails
    };
    // Numbers just past the end of each enumeration are refused, 3 for coveredBehavior and 4 for
    // defaultVideoPlayer. Text is not converted to a number, null does not stand for a default,
    // and section keys must match in letter case.
    const Case cases[] = {
        {"Wallpaper", R"({"coveredBehavior": 3})", "invalid value: 3, expected one of: 0, 1, 2"},
        {"Wallpaper", R"({"defaultVideoPlayer": 4})", "invalid value: 4, expected one of: 0, 1, 2, 3"},
        {"Wallpaper", R"({"coveredBehavior": "1"})", nullptr},
        {"Wallpaper", R"({"keepWallpaper": null})", nullptr},
        {"Wallpaper", R"({"directories": [1]})", nullptr},
        {"General", R"({"currentLan": null})", nullptr},
        {"Update", R"("stable")", nullptr},
        {"general", R"({})", "unknown config key: general"},
        {"Calendar", R"({})", "unknown config key: Calendar"},
    };
    Config config = load_config(data, previous);
    // Values other than the defaults are stored first. If a refused call reset the section,
    // directories and coveredBehavior would visibly change.
    ASSERT_TRUE(set_config_section(config, "Wallpaper", parse(R"({"directories": ["/keep"], "coveredBehavior": 0})")));
    // Taken after the accepted change, so the files and the two copies below describe the same
    // state.
    const auto before = files();
    const ConfigWallpaper wallpaper = config.wallpaper;
    const ConfigGeneral general = config.general;
    // The cases share one Config, so a trace left by one refusal would also show in the cases
    // after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        auto r = set_config_section(config, c.key, parse(c.value));
        ASSERT_FALSE(r);
        if (c.error) {
            EXPECT_EQ(r.error().message(), c.error);
        }
        EXPECT_EQ(files(), before);
        EXPECT_EQ(config.wallpaper, wallpaper);
        EXPECT_EQ(config.general, general);
    }
    EXPECT_EQ(get_config_section(config, "general").error().message(), "unknown config key: general");
}

TEST_F(ConfigSections, SetNormalisesLanguageModeAndChannel) {
    struct Case {
        const char* key;
        const char* value;
        const char* field;
        const char* stored;
    };
    // Unlike a wrong type, an unknown language, mode or channel is not refused. The call succeeds
    // and stores a fallback: "beta" becomes "stable" and "Light" becomes "dark".
    const Case cases[] = {
        {"General", R"({"currentLan": "zh-cn"})", "currentLan", "en"},
        {"General", R"({"currentLan": "pt-pt"})", "currentLan", "pt-BR"},
        {"General", R"({"currentLan": "zh-hk"})", "currentLan", "zh-Hant"},
        {"Appearance", R"({"mode": "Light"})", "mode", "dark"},
        {"Appearance", R"({"mode": "light"})", "mode", "light"},
        {"Update", R"({"appChannel": "Preview"})", "appChannel", "stable"},
        {"Update", R"({"appChannel": "beta"})", "appChannel", "stable"},
        {"Update", R"({"appChannel": "off"})", "appChannel", "off"},
    };
    Config config = load_config(data, previous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each value names a single key, so the section's other keys return to their defaults. The
        // check below looks at the named field alone.
        ASSERT_TRUE(set_config_section(config, c.key, parse(c.value)));
        EXPECT_EQ(get_config_section(config, c.key)->as_object().at(c.field).as_string(), c.stored);
    }
}

TEST(ConfigNormalise, Tables) {
    // Letter case is ignored and "_" counts as "-", so "PT_BR" gives "pt-BR". A region is not
    // stripped in general: "de-DE" is not reduced to "de" but falls back to "en", as does " en"
    // with its leading space.
    const std::pair<const char*, const char*> languages[] = {
        {"zh-cn", "en"},  {"zh-CN", "en"},     {"zh-hans", "en"},    {"pt-pt", "pt-BR"},   {"PT_BR", "pt-BR"},
        {"pt", "pt-BR"},  {"zh-hk", "zh-Hant"}, {"ZH_tw", "zh-Hant"}, {"zh-mo", "zh-Hant"}, {"zh-Hant-CN", "zh-Hant"},
        {"de-DE", "en"},  {" en", "en"},       {"", "en"},           {"ja", "ja"},         {"RU", "ru"},
    };
    for (auto [in, out] : languages) EXPECT_EQ(normalize_language(in), out) << "'" << in << "'";
    // Letter case counts here. The fallback is "dark", which differs from the "system" that a
    // fresh file gets.
    for (auto [in, out] : {std::pair{"system", "system"}, {"light", "light"}, {"dark", "dark"}, {"Light", "dark"},
                           {"", "dark"}})
        EXPECT_EQ(normalize_mode(in), out) << in;
    // Exact names again, with "stable" as the fallback.
    for (auto [in, out] : {std::pair{"stable", "stable"}, {"preview", "preview"}, {"off", "off"},
                           {"Preview", "stable"}, {"beta", "stable"}})
        EXPECT_EQ(normalize_app_channel(in), out) << in;
}

TEST(ConfigNormalise, InterfaceLanguageFromTheLocale) {
    // The low ten bits of a language id give the language and the bits above them the region.
    // 0x0404 and 0x0804 share language 0x04, so Traditional and Simplified Chinese are told apart
    // by region. The encoding and the "@euro" part don't matter, and Korean, which has an id but
    // no code of its own here, gives "en".
    const std::tuple<const char*, unsigned, const char*> cases[] = {
        {"zh_TW.UTF-8", 0x0404, "zh-Hant"}, {"zh_CN.UTF-8", 0x0804, "zh"}, {"zh_HK", 0x0C04, "zh-Hant"},
        {"zh_MO", 0x1404, "zh-Hant"},       {"zh_SG", 0x1004, "zh"},       {"pt_PT.UTF-8", 0x0816, "pt-BR"},
        {"pt_BR", 0x0416, "pt-BR"},         {"ko_KR.UTF-8", 0x0412, "en"}, {"de_DE@euro", 0x0407, "de"},
        {"fr_CA", 0x0C0C, "fr"},            {"ja_JP", 0x0411, "ja"},       {"ru_RU", 0x0419, "ru"},
        {"es_ES", 0x0C0A, "es"},            {"C", 0x0409, "en"},           {"POSIX", 0x0409, "en"},
    };
    for (auto [locale, langid, code] : cases) {
        EXPECT_EQ(win::langid_from_locale_name(locale), langid) << locale;
        EXPECT_EQ(language_from_langid(langid), code) << locale;
    }
    tw_test::TempHome home;
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "zh_TW.UTF-8", 1);
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    EXPECT_EQ(win::GetUserDefaultUILanguage(), 0x0404) << "LC_MESSAGES before LANG";
    EXPECT_EQ(default_config_general().current_lan, "zh-Hant");
    ::unsetenv("LC_MESSAGES");
    // The same call now answers from LANG, so the environment is read on each call and the earlier
    // answer is not kept.
    EXPECT_EQ(default_config_general().current_lan, "fr");
    ::unsetenv("LC_ALL");
    ::unsetenv("LANG");
}

TEST_F(ConfigSections, FailedSaveAnswersAnErrorAfterTheChange) {
    Config config = load_config(data, previous);
    // The load has just written a regular file here. It must go before a folder can take the same
    // name.
    fs::remove(file("wallpaper"));
    tw_test::write_file(file("wallpaper") / "keep", "old");  // a folder where the file goes
    // The other three files are removed so that finding them afterwards proves that this save
    // wrote them, although the wallpaper file failed.
    for (const char* name : {"general", "appearance", "update"}) fs::remove(file(name));
    tw_test::LogCapture logs;
    auto r = set_config_section(config, "Wallpaper", parse(R"({"keepWallpaper": true})"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("save config failed " + file("wallpaper").string() + ": "))
        << r.error().message();
    EXPECT_TRUE(config.wallpaper.keep_wallpaper) << "the change holds in memory";
    EXPECT_EQ(tw_test::read_file(file("wallpaper") / "keep"), "old");
    for (const char* name : {"general", "appearance", "update"})
        EXPECT_TRUE(fs::is_regular_file(file(name))) << name << " is still written";
    // The failure is logged once, with the same text that the caller receives.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.records()[0].message, r.error().message());
}

// A file that is there but cannot be read as text is kept as NAME.json.bad before the defaults
// replace it; a FIFO or an oversized file is refused at once instead of hanging the start.
TEST_F(ConfigSections, UnreadableFilesAreKeptBesideTheDefaults) {
    // The byte 0xFF never occurs in valid UTF-8, so this is well-formed JSON except for its text
    // encoding. The escape ends at "p", which is not a hexadecimal digit.
    const std::string folder_list = "{\"directories\": [\"/home/u/Wall\xFFpapers\"]}";
    tw_test::write_file(file("wallpaper"), folder_list);
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. It
    // needs the data folder to exist, which the write above has seen to.
    ASSERT_EQ(::mkfifo(file("general").c_str(), 0600), 0);
    {
        // Seeking to kConfigFileCap + 1 and writing one byte gives a file of kConfigFileCap + 2
        // bytes, over the limit, without writing the bytes before it.
        std::ofstream big(file("update"), std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kConfigFileCap) + 1);
        big.put('}');
    }
    tw_test::LogCapture logs;
    Config config = load_config(data, previous);
    EXPECT_TRUE(config.wallpaper.directories.empty());
    EXPECT_EQ(tw_test::read_file(file("wallpaper").string() + ".bad"), folder_list);
    // The kept entry is still a FIFO, so the original was moved aside and not copied by its
    // content.
    EXPECT_EQ(fs::status(file("general").string() + ".bad").type(), fs::file_type::fifo);
    EXPECT_EQ(fs::file_size(file("update").string() + ".bad"), kConfigFileCap + 2);
    for (const char* name : {"general", "wallpaper", "update"}) {
        const std::string line = "unreadable config kept as " + file(name).string() + ".bad: ";
        bool found = false;
        // The whole list is searched because the order of the records across the sections is not
        // part of what this test fixes.
        for (const auto& r : logs.records())
            if (r.level == log::Level::Warn && r.message.starts_with(line)) found = true;
        EXPECT_TRUE(found) << name << ": " << ::testing::PrintToString(logs.messages());
        EXPECT_TRUE(fs::is_regular_file(file(name))) << "defaults written for " << name;
    }
}
