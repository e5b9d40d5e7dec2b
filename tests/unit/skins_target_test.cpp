// The main window address, and what the skin watcher does with a batch of changed paths.
#include <fstream>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "app/commands/command_table.hpp"
#include "app/windows/main_window.hpp"
#include "app/skins/main_window_target.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/skins/skin_watch.hpp"
#include "app/startup/state.hpp"
#include "platform/webview/test_engine.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/webview_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tirvane_wallpaper_lib;

// Replaces the whole file on each call, which the tests use to change a manifest or the active
// skin while the application runs.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The entry may lie in subfolders, such as pages/main.html, which are created with it. With
// `with_entry` false the manifest names a page that is not on disk, the case in which resolving
// falls back to the built-in page.
void make_skin(const fs::path& data, const std::string& id, const std::string& type, const std::string& entry,
               bool with_entry = true) {
    write(data / "skins" / id / "skin.json",
          R"({"id":")" + id + R"(","name":"N","type":")" + type + R"(","entry":")" + entry + R"("})");
    if (with_entry) write(data / "skins" / id / entry, "x");
}

// Compares the whole message and requires the warning level, so the same text logged at another
// level does not count.
bool warned(const tw_test::LogCapture& log, std::string_view text) {
    for (const auto& r : log.records())
        if (r.level == base::log::Level::Warn && r.message == text) return true;
    return false;
}

TEST(ActiveSkin, ReadFromTheAppearanceFile) {
    tw_test::TempDir data{"tw-target"};
    const auto file = data / "configs/appearance.json";
    EXPECT_EQ(read_active_skin(data.path()), "fluent") << "no file";
    // An empty string is a value of its own and is returned as it stands. A missing key, a value
    // that is not a string, a root that is not an object and text that is not JSON all give
    // "fluent", just like a missing file.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"skin":"mine"})", "mine"}, {R"({"skin":""})", ""},     {R"({"theme":"zinc"})", "fluent"},
        {R"({"skin":7})", "fluent"},     {"not json", "fluent"},    {R"(["skin"])", "fluent"},
    };
    for (const auto& [text, want] : cases) {
        write(file, text);
        EXPECT_EQ(read_active_skin(data.path()), want) << text;
    }
}

TEST(MainWindowTarget, EveryBranch) {
    tw_test::TempDir data{"tw-target"};
    make_skin(data.path(), "app1", "app", "pages/main.html");
    make_skin(data.path(), "sty", "style", "css/over.css");
    make_skin(data.path(), "nostyle", "style", "gone.css", false);
    make_skin(data.path(), "noentry", "app", "index.html", false);
    write(data / "skins/broken/skin.json", "{");
    // The fallback result: the built-in page without any script to inject.
    const MainWindowTarget builtin{"index.html", {}};
    struct Case {
        const char* skin;
        MainWindowTarget want;
        const char* warning;
    };
    // An app skin replaces the page, while a style skin keeps the built-in page and adds a script
    // that links its stylesheet. The empty id, "default" and the malformed "a b" fall back
    // silently; a well-formed id whose manifest or entry is unusable falls back with a warning.
    const Case cases[] = {
        {"app1", {"http://skin.localhost/app1/pages/main.html", {}}, nullptr},
        {"sty", {"index.html", {style_injection_script("http://skin.localhost/sty/css/over.css")}}, nullptr},
        {"", builtin, nullptr},
        {"default", builtin, nullptr},
        {"a b", builtin, nullptr},
        {"missing", builtin, "皮肤 missing 清单无效，回退默认皮肤"},
        {"broken", builtin, "皮肤 broken 清单无效，回退默认皮肤"},
        {"noentry", builtin, "皮肤 noentry 入口 index.html 缺失，回退默认皮肤"},
        {"nostyle", builtin, "皮肤 nostyle 入口 gone.css 缺失，回退默认皮肤"},
    };
    for (const auto& c : cases) {
        // A new capture per case, because the cases without a warning require that nothing at all
        // was logged.
        tw_test::LogCapture log;
        EXPECT_EQ(resolve_main_window_url(data.path(), c.skin), c.want) << c.skin;
        if (c.warning)
            EXPECT_TRUE(warned(log, c.warning)) << c.skin;
        else
            EXPECT_TRUE(log.records().empty()) << c.skin;
    }
}

TEST(MainWindowTarget, UpdatedInterfaceWinsWhenItsPageExists) {
    tw_test::TempDir data{"tw-target"};
    write(data / "configs/update.json", R"({"uiActive":true})");
    // A broken skin is used on purpose: its warning shows whether the skin was resolved at all,
    // and the last check needs it to be absent.
    write(data / "skins/broken/skin.json", "{");
    fs::create_directories(data / "ui");
    {
        // This capture ends with the block. The first call goes on to resolve the broken skin, and
        // its warning must not be mixed with the records of the second call.
        tw_test::LogCapture log;
        EXPECT_EQ(resolve_main_window_url(data.path(), "broken").url, "index.html");
        EXPECT_TRUE(warned(log, "热更新界面目录不可用，回退常规皮肤解析"));
    }
    // The flag in update.json is not enough by itself; from here on the page exists too, so the
    // updated interface is chosen before any skin is looked at.
    write(data / "ui/index.html", "<html></html>");
    tw_test::LogCapture log;
    EXPECT_EQ(resolve_main_window_url(data.path(), "broken"), (MainWindowTarget{"http://ui.localhost/index.html", {}}));
    EXPECT_TRUE(log.contains("main window target: ui hot update"));
    EXPECT_FALSE(warned(log, "皮肤 broken 清单无效，回退默认皮肤"));
}

TEST(MainWindowTarget, StyleScriptQuotesTheAddress) {
    // The address holds a quote, a backslash and a newline, each of which must come out as a
    // JavaScript escape or it would end or break the string literal. The script also waits for
    // DOMContentLoaded when the document has no head yet.
    const auto script = style_injection_script("http://skin.localhost/s/a\"b\\c\n.css");
    EXPECT_EQ(script,
              "(function(){var h=\"http://skin.localhost/s/a\\\"b\\\\c\\n.css\";function add(){var "
              "l=document.createElement('link');l.rel='stylesheet';l.href=h;document.head.appendChild(l);}if("
              "document.head){add()}else{document.addEventListener('DOMContentLoaded',add)}})();");
}

// An application on the in-process engine with the state the skin code reads.
class SkinApp : public ::testing::Test {
protected:
    // Builds the application without opening a window, so a test can still set the configuration
    // before calling main_window. Skin files and the appearance file are read from `data`, which
    // the state is pointed at here.
    webview::AppHandle start() {
        commands::install_invoke_handler(builder);
        webview::Context c;
        c.identifier = "test.skins";
        webview::Capability local{"local", {"main"}, {"app", "skin"}, {}, {}, webview::core_default_permissions()};
        c.capabilities = {local};
        c.assets["/index.html"] = {"<h1>built in</h1>", ""};
        // Refuses an exit request while the main window is due to come back, so that replacing the
        // window does not end the application in the middle of a test.
        harness.on_run_event = [](const webview::AppHandle& app, const webview::RunEvent& e) {
            if (e.kind == webview::RunEvent::Kind::ExitRequested && main_window_coming_back(app, e.code)) e.prevent_exit();
        };
        auto app = harness.start(builder, c, webview::EngineKind::Test);
        engine = app.test_engine();
        auto state = std::make_shared<AppState>();
        state->data_root = data.path();
        state->config = std::make_shared<wallpaper_core::Config>();
        state->config->data_dir = data.path();
        // Guards `config`, which the tests and the command handlers both use; the tests take it
        // when they set values.
        state->config_mutex = std::make_shared<std::mutex>();
        // The commands and the tests find this state through try_state, so it has to be managed
        // before a command is invoked.
        app.manage(state);
        // Records the name of each event in order of arrival. The callback runs on the event loop
        // while the test thread reads the list, hence the lock.
        app.listen_any([this](const webview::Event& e) {
            std::lock_guard lock(mutex);
            events.push_back(e.name);
        });
        return app;
    }
    // Returns a copy made under the lock, so the caller can compare it while new events arrive.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The events seen once they are `want` (listeners hear them on the event loop), else as they are.
    std::vector<std::string> seen(const std::vector<std::string>& want) {
        // The whole list must match, in order, and it is not cleared between steps: a second
        // "skins-changed" is awaited as a list of two names.
        tw_test::eventually([&] { return seen() == want; }, std::chrono::seconds(5));
        return seen();
    }
    // Leaves a file with the skin key alone. The id goes into the JSON without escaping, so it
    // must not contain quotes or backslashes.
    void active(const std::string& skin) { write(data / "configs/appearance.json", R"({"skin":")" + skin + "\"}"); }
    // The address is resolved when the window is created, so the skin and the appearance file must
    // be in place before this call. It then waits for a non-empty address, which lets the tests
    // read url() straight away.
    webview::Window main_window(webview::AppHandle& app) {
        auto w = create_main_window(app);
        EXPECT_TRUE(w) << w.error().message();
        EXPECT_TRUE(tw_test::eventually([&] { return w->url().value_or("") != ""; }));
        return *w;
    }
    // Counts the reload scripts run in the main page. This tells a reload in place from a
    // navigation, which changes the address without running this script.
    int reloads() {
        int n = 0;
        for (const auto& s : engine->page("main").evaluations) n += s == "location.reload();";
        return n;
    }

    // Declared first and so destroyed last: the folder is still there while the harness below
    // shuts the application down.
    tw_test::TempDir data{"tw-skinapp"};
    // Before the harness: its listener may still run while the harness ends the app.
    std::mutex mutex;
    // Guarded by `mutex`; read it through seen().
    std::vector<std::string> events;
    webview::Builder builder;
    tw_test::WebviewHarness harness;
    // Not owned here, and null until start() sets it.
    webview::TestEngine* engine = nullptr;
};

TEST_F(SkinApp, MainWindowOpensAtTheActiveSkinWithItsScripts) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    auto w = main_window(app);
    EXPECT_EQ(w.url().value(), "http://skin.localhost/mine/index.html");
}

TEST_F(SkinApp, BatchOutsideTheActiveSkinOnlyTellsPages) {
    make_skin(data.path(), "mine", "app", "index.html");
    make_skin(data.path(), "other", "app", "index.html");
    active("mine");
    auto app = start();
    main_window(app);
    const auto skins = data / "skins";
    // The file must really exist, because a missing name directly under skins/ is taken for a
    // deleted skin and would send an event.
    write(skins / "notes.txt", "");
    handle_skin_batch(app, data.path(), {skins / "notes.txt"});  // a file lying in skins/ is no skin
    // Three paths in two skins, neither of them active, give a single event for the whole batch.
    handle_skin_batch(app, data.path(), {skins / "other/a.css", skins / "other/b.css", skins / "third/x"});
    EXPECT_EQ(seen({"skins-changed"}), std::vector<std::string>{"skins-changed"});
    // With "default" active the window shows the built-in page, so a change in a folder of that
    // name tells the pages but refreshes nothing.
    active("default");
    handle_skin_batch(app, data.path(), {skins / "default/x"});
    EXPECT_EQ(seen({"skins-changed", "skins-changed"}), (std::vector<std::string>{"skins-changed", "skins-changed"}));
    // Checked after the awaited events, so both batches have been handled by then.
    EXPECT_EQ(reloads(), 0);
}

TEST_F(SkinApp, EditOfTheActiveSkinReloadsInPlace) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    main_window(app);
    tw_test::LogCapture log;
    // style.css was never written: the batch is judged by its paths, and the only file that has to
    // exist is the entry. One path in the active skin is enough for a refresh, even beside changes
    // to another skin.
    handle_skin_batch(app, data.path(), {data / "skins/mine/style.css", data / "skins/other/x"});
    EXPECT_EQ(seen({"skins-changed", "refresh-page"}), (std::vector<std::string>{"skins-changed", "refresh-page"}));
    EXPECT_TRUE(log.contains("skin watch: skin mine changed, refresh page"));
    EXPECT_TRUE(tw_test::eventually([&] { return reloads() == 1; }));
}

TEST_F(SkinApp, ManifestEditWithTheSameAddressReloadsInPlace) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    auto w = main_window(app);
    tw_test::LogCapture log;
    // A change to skin.json may move the entry, so the target is worked out again. Here it comes
    // out the same, and since going to the same address would not show the edit, the page is
    // reloaded.
    handle_skin_batch(app, data.path(), {data / "skins/mine/skin.json"});
    EXPECT_TRUE(log.contains("skin watch: skin mine manifest changed, reapply"));
    EXPECT_TRUE(tw_test::eventually([&] { return reloads() == 1; }));
    EXPECT_EQ(w.url().value(), "http://skin.localhost/mine/index.html");
}

TEST_F(SkinApp, ManifestEditWithANewEntryMovesTheWindow) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    auto w = main_window(app);
    // Rewrites the manifest and adds v2.html, while index.html stays on disk. The move therefore
    // comes from the new entry and not from a missing page.
    make_skin(data.path(), "mine", "app", "v2.html");
    handle_skin_batch(app, data.path(), {data / "skins/mine/skin.json"});
    EXPECT_TRUE(tw_test::eventually([&] {
        // Looks the window up by its label on each try instead of keeping the handle from
        // main_window, as the window may be replaced.
        auto m = app.webview(kMainLabel);
        return m && m->url().value_or("") == "http://skin.localhost/mine/v2.html";
    }));
    // The navigation already loads the new page, so no reload script may run as well.
    EXPECT_EQ(reloads(), 0);
}

TEST_F(SkinApp, DeletedActiveFolderFallsBackToTheBuiltInPage) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    main_window(app);
    fs::remove_all(data / "skins/mine");
    // The batch names the folder itself, which still maps to the id "mine", so deleting the folder
    // counts as a change to the active skin.
    handle_skin_batch(app, data.path(), {data / "skins/mine"});
    EXPECT_EQ(seen({"skins-changed", "refresh-page"}), (std::vector<std::string>{"skins-changed", "refresh-page"}));
    EXPECT_TRUE(tw_test::eventually([&] {
        auto m = app.webview(kMainLabel);
        return m && m->url().value_or("") == app.app_url("index.html");
    }));
}

TEST_F(SkinApp, VanishedEntryFallsBackAndItsReturnComesBack) {
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    auto app = start();
    auto w = main_window(app);
    // Gives an empty string while there is no main window, so the waits below simply try again.
    const auto url = [&] {
        auto m = app.webview(kMainLabel);
        return m ? m->url().value_or("") : std::string();
    };
    // Only the page goes and the manifest stays valid, so this is the missing-entry fallback and
    // not the invalid-manifest one.
    fs::remove(data / "skins/mine/index.html");
    handle_skin_batch(app, data.path(), {data / "skins/mine/index.html"});
    EXPECT_TRUE(tw_test::eventually([&] { return url() == app.app_url("index.html"); })) << url();
    EXPECT_EQ(reloads(), 0) << "no in-place reload into a missing page";

    // An edit beside the entry while it is still missing keeps the built-in page.
    handle_skin_batch(app, data.path(), {data / "skins/mine/style.css"});
    // The page must be back on disk before the batch is handled, because the target is resolved
    // against the files present at that moment.
    write(data / "skins/mine/index.html", "back");
    handle_skin_batch(app, data.path(), {data / "skins/mine/index.html"});
    EXPECT_TRUE(tw_test::eventually([&] { return url() == "http://skin.localhost/mine/index.html"; })) << url();

    // Back on the skin, an edit reloads in place again; another page of the skin stays.
    const int before = reloads();
    handle_skin_batch(app, data.path(), {data / "skins/mine/style.css"});
    EXPECT_TRUE(tw_test::eventually([&] { return reloads() == before + 1; }));
    // Moves to a page of the same skin that is not its entry. The edit that follows must reload
    // this page and not send the user back to index.html.
    ASSERT_TRUE(app.webview(kMainLabel)->navigate("http://skin.localhost/mine/other.html"));
    EXPECT_TRUE(tw_test::eventually([&] { return url() == "http://skin.localhost/mine/other.html"; }));
    handle_skin_batch(app, data.path(), {data / "skins/mine/style.css"});
    EXPECT_TRUE(tw_test::eventually([&] { return reloads() == before + 2; }));
    EXPECT_EQ(url(), "http://skin.localhost/mine/other.html");
}

TEST_F(SkinApp, AppearanceSectionTakesOnlySkinsActivationTakes) {
    make_skin(data.path(), "mine", "app", "index.html");
    // Has a valid manifest but no entry file. It is put into the configuration directly, as a skin
    // that was stored earlier and has lost its page since.
    make_skin(data.path(), "bare", "app", "index.html", false);
    auto app = start();
    {
        // The block releases the lock before the window is created and the commands run.
        std::lock_guard lock(*app.try_state<AppState>()->config_mutex);
        app.try_state<AppState>()->config->appearance = {"zinc", "dark", "bare"};
    }
    main_window(app);
    const std::string origin = "http://app.localhost";
    // Waits for the answer, so the configuration can be checked right after each call.
    auto call = [&](const char* cmd, boost::json::object args) { return engine->invoke("main", origin, cmd, args).get(); };
    auto appearance = [&] {
        std::lock_guard lock(*app.try_state<AppState>()->config_mutex);
        return app.try_state<AppState>()->config->appearance;
    };
    for (const char* id : {"no-such-skin", "bare", "a b"}) {
        auto activated = call("set_active_skin", {{"id", id}});
        ASSERT_FALSE(activated.ok) << id;
        // Activation refuses "bare" for its missing entry, but set_config is not tried with it: it
        // is the stored skin already, and a stored skin is not checked again.
        if (std::string_view(id) == "bare") {
            EXPECT_EQ(activated.value, "入口文件缺失: index.html");
            continue;
        }
        auto set = call("set_config", {{"key", "Appearance"}, {"value", {{"theme", "zinc"}, {"mode", "dark"}, {"skin", id}}}});
        ASSERT_FALSE(set.ok) << id;
        // Both ways of choosing a skin must refuse with the same text.
        EXPECT_EQ(set.value, activated.value) << id;
        EXPECT_EQ(appearance().skin, "bare") << id;
    }
    EXPECT_FALSE(fs::exists(data / "configs/appearance.json")) << "a refusal stores nothing";
    // The stored skin itself is not checked again: its theme and mode can still change.
    auto mode = call("set_config", {{"key", "Appearance"}, {"value", {{"mode", "light"}, {"skin", "bare"}}}});
    EXPECT_TRUE(mode.ok);
    // The theme was not sent and keeps its stored "zinc"; only the mode went from dark to light.
    EXPECT_EQ(appearance(), (wallpaper_core::ConfigAppearance{"zinc", "light", "bare"}));
    // Both ids differ from the stored one and so pass through the check: "mine" has its entry, and
    // "default" needs no folder.
    for (const char* id : {"mine", "default"}) {
        auto set = call("set_config", {{"key", "Appearance"}, {"value", {{"skin", id}}}});
        EXPECT_TRUE(set.ok) << id << boost::json::serialize(set.value);
        EXPECT_EQ(appearance().skin, id);
    }
    // A value the section's reader refuses gives the reader's text, as before.
    auto typed = call("set_config", {{"key", "Appearance"}, {"value", {{"skin", 5}}}});
    EXPECT_FALSE(typed.ok);
    EXPECT_EQ(appearance().skin, "default");
}

TEST_F(SkinApp, StyleSkinRebuildsTheWindowWithItsScript) {
    make_skin(data.path(), "sty", "style", "over.css");
    active("sty");
    auto app = start();
    auto w = main_window(app);
    // The address equals that of the default page; the injected script is the only difference, so
    // the address alone cannot tell whether the window has to be rebuilt.
    EXPECT_EQ(w.url().value(), app.app_url("index.html"));
    // Back to an app skin: the window held the style script, so it is rebuilt, not navigated.
    make_skin(data.path(), "mine", "app", "index.html");
    active("mine");
    tw_test::LogCapture log;
    reload_main_window(app);
    EXPECT_TRUE(tw_test::eventually([&] {
        auto m = app.webview(kMainLabel);
        return m && m->url().value_or("") == "http://skin.localhost/mine/index.html";
    }, std::chrono::seconds(10))) << ::testing::PrintToString(log.messages());
}

TEST_F(SkinApp, TheOfficialSkinIsListedInTheLanguageAndAMissingSkinIsNamed) {
    // The official skin's manifest in Chinese, its text table in two languages.
    write(data / "skins/fluent/skin.json",
          R"({"id":"fluent","name":"云母 Fluent","description":"云母质感","type":"app","entry":"index.html"})");
    // The entry page has to exist as well for the skin to be complete; its content plays no part
    // here.
    write(data / "skins/fluent/index.html", "x");
    // The keys are built from the skin id, as in skin_fluent_name. The escaped quotes in the
    // description check that the table's string escapes are decoded: \"glass\" must be listed as
    // "glass".
    write(data / "skins/fluent/assets/i18n/en.js",
          "(function (root) {\n  root.T = {\n    skin_fluent_name: \"Mica Fluent\",\n"
          "    skin_fluent_description: \"Mica look \\\"glass\\\"\",\n  };\n})(this);\n");
    write(data / "skins/fluent/assets/i18n/de.js",
          "(function (root) {\n  root.T = {\n    skin_fluent_description: \"Mica-Optik\",\n  };\n})(this);\n");
    auto app = start();
    auto w = main_window(app);
    auto& state = *app.try_state<AppState>();
    const std::string origin = "http://app.localhost";
    // Switches the language and lists again within the same running application, so a result kept
    // from the previous language would show up. The lock is released before the command is
    // invoked.
    auto listed = [&](const std::string& lan) {
        {
            std::lock_guard lock(*state.config_mutex);
            state.config->general.current_lan = lan;
        }
        auto list = engine->invoke("main", origin, "list_skins", boost::json::object{}).get();
        EXPECT_TRUE(list.ok) << boost::json::serialize(list.value);
        // Only one skin is on disk, so the first entry is the official one.
        const auto& o = list.value.as_array().at(0).as_object();
        return std::string(o.at("name").as_string()) + " | " + std::string(o.at("description").as_string());
    };
    EXPECT_EQ(listed("en"), "Mica Fluent | Mica look \"glass\"");
    EXPECT_EQ(listed("de"), "Mica Fluent | Mica-Optik") << "a text the language lacks is the English one";
    EXPECT_EQ(listed("ja"), "Mica Fluent | Mica look \"glass\"") << "no table for the language: English";

    // The language is still "ja" from the last listing, and this message too is expected in
    // English.
    auto missing = engine->invoke("main", origin, "set_active_skin", boost::json::object{{"id", "absent"}}).get();
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "no skin \"absent\" is installed: the skins folder has no folder of that name");
    auto by_config = engine->invoke("main", origin, "set_config",
                                    boost::json::object{{"key", "Appearance"},
                                                        {"value", {{"theme", "t"}, {"mode", "dark"}, {"skin", "absent"}}}})
                         .get();
    // Choosing the same absent skin through the configuration section must give the identical
    // text.
    EXPECT_EQ(by_config.value, missing.value);
}

TEST_F(SkinApp, CommandsListAndActivate) {
    make_skin(data.path(), "mine", "app", "index.html");
    // A folder without a manifest is still listed, marked as not valid, so the list has two
    // entries.
    fs::create_directories(data / "skins/nomanifest");
    auto app = start();
    {
        // Theme and mode get values of their own, so the activation below can be seen to leave
        // them alone.
        std::lock_guard lock(*app.try_state<AppState>()->config_mutex);
        app.try_state<AppState>()->config->appearance = {"rose", "light", "fluent"};
    }
    auto w = main_window(app);
    const std::string origin = "http://app.localhost";
    auto list = engine->invoke("main", origin, "list_skins", boost::json::object{}).get();
    ASSERT_TRUE(list.ok) << boost::json::serialize(list.value);
    ASSERT_EQ(list.value.as_array().size(), 2u);
    EXPECT_EQ(list.value.as_array()[0].as_object().at("id"), "mine");
    EXPECT_EQ(list.value.as_array()[1].as_object().at("valid"), false);

    // A folder without skin.json: refused with the read text, nothing stored.
    auto bad = engine->invoke("main", origin, "set_active_skin", boost::json::object{{"id", "nomanifest"}}).get();
    ASSERT_FALSE(bad.ok);
    // Only the start of the message is fixed; the reason that follows it is left open.
    EXPECT_TRUE(std::string(bad.value.as_string()).starts_with("读取 skin.json 失败: ")) << boost::json::serialize(bad.value);
    EXPECT_FALSE(fs::exists(data / "configs/appearance.json"));
    // An id that could lead out of the skins folder is refused for its form, and the message
    // quotes it.
    auto odd = engine->invoke("main", origin, "set_active_skin", boost::json::object{{"id", "../x"}}).get();
    EXPECT_EQ(odd.value, R"(非法皮肤 id: "../x")");

    // "default" reads no folder; the other keys keep their values.
    tw_test::LogCapture log;
    auto ok = engine->invoke("main", origin, "set_active_skin", boost::json::object{{"id", "default"}}).get();
    ASSERT_TRUE(ok.ok) << boost::json::serialize(ok.value);
    EXPECT_EQ(ok.value, true);
    // A missing appearance file would read as "fluent", so "default" proves that the activation
    // was stored on disk. The next line checks the copy in memory.
    EXPECT_EQ(read_active_skin(data.path()), "default");
    EXPECT_EQ(app.try_state<AppState>()->config->appearance, (wallpaper_core::ConfigAppearance{"rose", "light", "default"}));
    // Exactly one event in all, so the two refused attempts above sent none.
    EXPECT_EQ(seen({"appearance-changed"}), std::vector<std::string>{"appearance-changed"});
    EXPECT_TRUE(log.contains("skin changed: fluent -> default"));
    EXPECT_TRUE(tw_test::eventually([&] { return w.url().value_or("") == app.app_url("index.html"); }));

    // The same id again: the event, no reload.
    auto again = engine->invoke("main", origin, "set_active_skin", boost::json::object{{"id", "default"}}).get();
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(seen({"appearance-changed", "appearance-changed"}).size(), 2u);
    // A repeated activation still sends its event but must not log a second change; the count of
    // one covers both calls.
    int changed = 0;
    for (const auto& m : log.messages()) changed += m.starts_with("skin changed: ");
    EXPECT_EQ(changed, 1);
    auto doc = engine->invoke("main", origin, "get_custom_skin_doc", boost::json::object{}).get();
    ASSERT_TRUE(doc.value.is_string());
    EXPECT_EQ(std::string_view(doc.value.as_string()), custom_skin_doc());
}

TEST_F(SkinApp, OpenSkinsFolderMakesItAndHandsItToTheFileManager) {
    // A stand-in xdg-open that records its arguments, one per line.
    tw_test::TempDir bin{"tw-skinbin"};
    const auto record = bin / "args.txt";
    // Writes to a ".part" file and then renames it, so once args.txt exists it is complete and the
    // wait below cannot read half of it.
    write(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + record.string() + ".part'\nmv '" +
                                record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
    auto app = start();
    main_window(app);
    auto r = engine->invoke("main", "http://app.localhost", "open_skins_folder", boost::json::object{}).get();
    EXPECT_TRUE(r.ok) << boost::json::serialize(r.value);
    EXPECT_TRUE(r.value.is_null());
    // No skin was written in this test, so the command itself must have created the folder.
    EXPECT_TRUE(fs::is_directory(data / "skins"));
    // The file manager runs as a separate process, so its record may appear after the command has
    // answered.
    EXPECT_TRUE(tw_test::eventually([&] { return fs::exists(record); }, std::chrono::seconds(10)));
    std::ifstream in(record);
    std::string args((std::istreambuf_iterator<char>(in)), {});
    // One line means one argument, the path of the folder and nothing else.
    EXPECT_EQ(args, (data / "skins").string() + "\n");
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST(SkinIdOfPath, Rules) {
    tw_test::TempDir data{"tw-skinid"};
    const auto skins = data / "skins";
    // Must exist on disk: whether a name directly under skins/ is a file is looked up there, which
    // is what separates file.zip from gone.zip below.
    write(skins / "file.zip", "");
    // The id is the first path part below skins/, however deep the change lies. Whole parts are
    // compared, so skinsx does not pass for skins. A byte that is not valid UTF-8 becomes the
    // replacement character, U+FFFD, which is the three bytes EF BF BD.
    const std::pair<fs::path, std::optional<std::string>> cases[] = {
        {skins / "mine/a/b.css", "mine"},
        {skins / "mine", "mine"},
        {skins / "file.zip", std::nullopt},       // an existing file directly in skins/
        {skins / "gone.zip", "gone.zip"},          // a deleted one counts as a skin id
        {skins, std::nullopt},
        {data / "other/mine/x", std::nullopt},
        {data / "skinsx/mine", std::nullopt},
        {skins / "bad\xff/x", "bad\xEF\xBF\xBD"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(skin_id_of_path(skins, path), want) << path;
}

}  // namespace
