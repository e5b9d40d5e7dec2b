// The small decisions of the start: headless, the exit request, deep links, tray labels, log escaping.
#include <gtest/gtest.h>

#include "app/startup/app_main.hpp"
#include "app/windows/deep_link.hpp"
#include "app/windows/tray.hpp"

namespace {

using namespace tirvane_wallpaper_lib;
using Args = std::vector<std::string>;

// The switch may stand at any position, but it must match as a whole argument, including its case.
TEST(AppMain, HeadlessOnlyForTheExactSwitch) {
    EXPECT_FALSE(is_headless({}));
    EXPECT_TRUE(is_headless({"--headless"}));
    EXPECT_TRUE(is_headless({"x", "--headless"}));
    EXPECT_FALSE(is_headless({"--HEADLESS"}));
    EXPECT_FALSE(is_headless({"--headless=1"}));
}

TEST(AppMain, OnlyAnExitWithACodeEndsTheProgram) {
    // What counts is whether a code is present, not its value. A request without one is refused,
    // while 0 is a real code and lets the program end.
    EXPECT_TRUE(refuse_exit_request(std::nullopt));
    EXPECT_FALSE(refuse_exit_request(0));
    EXPECT_FALSE(refuse_exit_request(101));
}

TEST(AppMain, ContextCarriesIdentityIconAndPages) {
    auto c = build_context();
    EXPECT_EQ(c.product_name, "TirvaneWallpaper");
    EXPECT_EQ(c.version, "4.0.1-alpha.4");
    EXPECT_EQ(c.identifier, "cn.tirvane.murawell4");
    EXPECT_FALSE(c.icon_png.empty());
    EXPECT_TRUE(c.assets.contains("/index.html"));
    EXPECT_TRUE(c.assets.contains("/splash.html"));
    // Rights depend on the window label together with the page's origin: web-0 on the media host
    // gets none, while main on the app host may invoke.
    EXPECT_EQ(webview::granted_permissions(c.capabilities, "web-0", "http://media.localhost").size(), 0u)
        << "wallpaper pages get no rights";
    EXPECT_TRUE(webview::granted_permissions(c.capabilities, "main", "http://app.localhost").contains("invoke"));
}

TEST(DeepLink, TargetOfTheFirstLinkArgument) {
    const std::pair<Args, std::optional<std::string>> cases[] = {
        {{}, std::nullopt},
        {{"murawell4://hub/123"}, "hub/123"},
        {{"x", "murawell4://a", "murawell4://b"}, "a"},
        {{"murawell4://murawell4://a"}, "a"},
        {{"murawell4://"}, ""},
        {{"MURAWELL4://a"}, std::nullopt},
        {{"murawell4:a"}, std::nullopt},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(deep_link_target(args), want);
}

TEST(DeepLink, OutsideTextCannotForgeLogLines) {
    // Quotes and backslashes are escaped too, so the text cannot end the quoted form that
    // debug_list puts around it.
    EXPECT_EQ(escape_for_log("a\nb\r\"c\\"), "a\\nb\\r\\\"c\\\\");
    // Control characters without a short form are written as their hex code, so a terminal does
    // not act on them.
    EXPECT_EQ(escape_for_log(std::string("\x1b[31m")), "\\u{1b}[31m");
    EXPECT_EQ(debug_list({"x", "murawell4://a\n[INFO ] forged"}), "[\"x\", \"murawell4://a\\n[INFO ] forged\"]");
    // Long input is cut: 5000 characters must come out as at most 1027 bytes.
    EXPECT_LE(escape_for_log(std::string(5000, 'a')).size(), 1024u + 3);
}

TEST(Tray, LabelsPerLanguageExactCase) {
    using L = std::array<std::string_view, 5>;
    // The labels have a fixed order: about, open, settings, reset, exit. The single checks below
    // rely on it with index 3 for reset and 4 for exit.
    EXPECT_EQ(tray_labels("pt-BR"), (L{"Sobre", "Abrir painel", "Configurações", "Redefinir skin", "Sair"}));
    EXPECT_EQ(tray_labels("zh"), (L{"关于", "打开主面板", "设置", "重置皮肤", "退出"}));
    const L english{"About", "Open main panel", "Settings", "Reset Skin", "Exit"};
    // An unknown tag falls back to English, and so does a known one in the wrong case, such as
    // pt-br or ZH.
    for (auto lan : {"en", "", "pt-br", "PT-BR", "xx", "ZH"}) EXPECT_EQ(tray_labels(lan), english) << lan;
    EXPECT_EQ(tray_labels("zh-Hant")[4], "結束");
    EXPECT_EQ(tray_labels("fr")[3], "Réinitialiser l'habillage");
}

}  // namespace
