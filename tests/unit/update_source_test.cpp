#include "app/update/update_source.hpp"

#include <gtest/gtest.h>

#include "core/config/data_dir.hpp"
#include "core/product.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace au = tirvane_wallpaper_lib::app_update;

namespace {

struct GuardCase {
    std::string input;
    std::string error;  // empty: accepted
    std::string host;   // the host of the accepted URL, when checked
};

void PrintTo(const GuardCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class GuardTable : public testing::TestWithParam<GuardCase> {};

TEST_P(GuardTable, JudgesTheHostAsTheClientReadsIt) {
    const GuardCase& c = GetParam();
    auto r = au::check_update_source_url(c.input);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        if (!c.host.empty()) {
            EXPECT_EQ(std::string(r->encoded_host()), c.host);
        }
    } else {
        ASSERT_FALSE(r) << "accepted as " << r->buffer();
        EXPECT_EQ(r.error().message(), c.error);
    }
}

const std::string kRefused = "不允许的更新源地址: ";

INSTANTIATE_TEST_SUITE_P(
    UpdateSource, GuardTable,
    testing::Values(
        GuardCase{"", "地址为空"}, GuardCase{" \t\u3000", "地址为空"},
        GuardCase{"ftp://host/x", "仅支持 http/https 地址: ftp"},
        GuardCase{"http:relative", "地址缺少主机名"}, GuardCase{"http:///path", "地址缺少主机名"},
        // names
        GuardCase{"http://localhost/", kRefused + "localhost"},
        GuardCase{"https://LOCALHOST/", kRefused + "localhost"},
        GuardCase{"http://x.localhost/", kRefused + "x.localhost"},
        GuardCase{"http://a.b.localhost/", kRefused + "a.b.localhost"},
        GuardCase{"http://printer.local/", kRefused + "printer.local"},
        GuardCase{"http://localhost./", kRefused + "localhost."},
        GuardCase{"http://%6c%6fcalhost/", kRefused + "localhost"},
        GuardCase{"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/", kRefused + "localhost"},
        GuardCase{"http://printer\u3002local/", kRefused + "printer.local"},
        GuardCase{"http://user:secret@localhost/", kRefused + "localhost"},
        GuardCase{"http://a..b/", kRefused + "a..b"},
        // IPv4, also spelt the ways the client reads as numbers
        GuardCase{"http://127.0.0.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://0.0.0.0/", kRefused + "0.0.0.0"},
        GuardCase{"http://10.1.2.3/", kRefused + "10.1.2.3"},
        GuardCase{"http://100.64.0.1/", kRefused + "100.64.0.1"},
        GuardCase{"http://100.127.0.1/", kRefused + "100.127.0.1"},
        GuardCase{"http://169.254.169.254/latest/meta-data", kRefused + "169.254.169.254"},
        GuardCase{"http://172.16.0.1/", kRefused + "172.16.0.1"},
        GuardCase{"http://172.31.255.255/", kRefused + "172.31.255.255"},
        GuardCase{"http://192.168.1.1/", kRefused + "192.168.1.1"},
        GuardCase{"http://192.0.0.8/", kRefused + "192.0.0.8"},
        GuardCase{"http://192.0.2.1/", kRefused + "192.0.2.1"},
        GuardCase{"http://198.18.0.1/", kRefused + "198.18.0.1"},
        GuardCase{"http://198.19.255.1/", kRefused + "198.19.255.1"},
        GuardCase{"http://198.51.100.7/", kRefused + "198.51.100.7"},
        GuardCase{"http://203.0.113.9/", kRefused + "203.0.113.9"},
        GuardCase{"http://224.0.0.1/", kRefused + "224.0.0.1"},
        GuardCase{"http://255.255.255.255/", kRefused + "255.255.255.255"},
        GuardCase{"http://0x7f.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://2130706433/", kRefused + "127.0.0.1"},
        GuardCase{"http://127.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://0177.0.0.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://0x0a000001/", kRefused + "10.0.0.1"},
        GuardCase{"http://127.0.0.1./", "地址无效: invalid host"},
        GuardCase{"http://127.0.0.01./", kRefused + "127.0.0.1"},
        GuardCase{"http://%31%32%37.0.0.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://\uff11\uff12\uff17.0.0.1/", kRefused + "127.0.0.1"},
        GuardCase{"http://1.2.3.4.5/", "地址无效: invalid host"},
        GuardCase{"http://8.8.8.8.localhost/", "地址无效: invalid host"},
        GuardCase{"http://8.8.8.8:80x/", "地址无效: invalid host"},
        GuardCase{"http://1.2.3.4.5.6/", "地址无效: invalid host"},
        GuardCase{"http://01.2.3.4.5/", kRefused + "01.2.3.4.5"},
        GuardCase{"http://256.1.1.1/", kRefused + "256.1.1.1"},
        GuardCase{"http://08.1.1.1/", kRefused + "08.1.1.1"},
        // IPv6
        GuardCase{"http://[::1]/", kRefused + "[::1]"}, GuardCase{"http://[::]/", kRefused + "[::]"},
        GuardCase{"http://[fc00::1]/", kRefused + "[fc00::1]"},
        GuardCase{"http://[fd12:3456::1]/", kRefused + "[fd12:3456::1]"},
        GuardCase{"http://[fe80::1]/", kRefused + "[fe80::1]"},
        GuardCase{"http://[ff02::1]/", kRefused + "[ff02::1]"},
        GuardCase{"http://[::ffff:127.0.0.1]/", kRefused + "[::ffff:127.0.0.1]"},
        GuardCase{"http://[::ffff:a9fe:a9fe]/", kRefused + "[::ffff:169.254.169.254]"},
        GuardCase{"http://[64:ff9b::10.0.0.1]/", kRefused + "[64:ff9b::a00:1]"},
        // accepted
        GuardCase{" https://updates.example.com/app/ ", "", "updates.example.com"},
        GuardCase{"HTTPS://Updates.Example.COM/app/", "", "updates.example.com"},
        GuardCase{"http://8.8.8.8/", "", "8.8.8.8"},
        GuardCase{"http://172.32.0.1/", "", "172.32.0.1"},
        GuardCase{"http://100.128.0.1/", "", "100.128.0.1"},
        GuardCase{"http://0x08080808/", "", "8.8.8.8"},
        GuardCase{"http://[2606:4700::1111]/", "", "[2606:4700::1111]"},
        GuardCase{"http://[::ffff:8.8.8.8]/", "", "[::ffff:8.8.8.8]"},
        GuardCase{"https://例子.中国/app/", "", "xn--fsqu00a.xn--fiqs8s"},
        GuardCase{"https://example.com./", "", "example.com."},
        // a public name that begins like an address is a name
        GuardCase{"http://10.0.0.1.example.com/", "", "10.0.0.1.example.com"},
        GuardCase{"https://u:p@127.0.0.1.nip-like.example:8443/a?b", "", "127.0.0.1.nip-like.example"}));

TEST(UpdateSourceGuard, ParseFailureNamesTheParser) {
    auto r = au::check_update_source_url("no url at all");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("地址无效: ")) << r.error().message();
}

TEST(UpdateSourceGuard, AcceptedUrlKeepsPathQueryAndCredentialsOutOfErrors) {
    auto r = au::check_update_source_url("https://user:pw@updates.example.com:8443/app/stable.json?x=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->buffer(), "https://user:pw@updates.example.com:8443/app/stable.json?x=1");
    auto refused = au::check_update_source_url("https://user:pw@10.0.0.1/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find("pw"), std::string::npos);
}

struct ResolveCase {
    std::string base, reference, result;  // result: the URL, or the error text
    bool ok;
};

TEST(UpdateSourceResolve, Table) {
    const ResolveCase cases[] = {
        {"https://host.example/app/", "files/setup.exe", "https://host.example/app/files/setup.exe", true},
        {"https://host.example/app/", "../../../../setup.exe", "https://host.example/setup.exe", true},
        {"https://host.example/a/b/", "./../c/./d/..", "https://host.example/a/c/", true},
        {"https://host.example/app/", "  files/setup.exe ", "https://host.example/app/files/setup.exe", true},
        {"https://host.example/app/", "/top/setup.exe", "https://host.example/top/setup.exe", true},
        {"https://host.example/app/", "//cdn.example/setup.exe", "https://cdn.example/setup.exe", true},
        {"https://host.example/updates/app?q#f", "stable.json", "https://host.example/updates/stable.json", true},
        {"https://host.example/app/", "https://other.example/setup.exe", "https://other.example/setup.exe", true},
        {"", "https://other.example/setup.exe", "https://other.example/setup.exe", true},
        {"https://host.example/app/", "http://10.0.0.5/setup.exe", "不允许的更新源地址: 10.0.0.5", false},
        {"https://host.example/app/", "//localhost/setup.exe", "不允许的更新源地址: localhost", false},
        {"https://host.example/app/", "   ", "清单缺少下载地址", false},
        {"http://127.0.0.1/app/", "files/setup.exe", "不允许的更新源地址: 127.0.0.1", false},
        {"", "files/setup.exe", "地址为空", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.reference);
        auto r = au::resolve_update_download_url(c.base, c.reference);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->buffer(), c.result);
        } else {
            ASSERT_FALSE(r) << r->buffer();
            EXPECT_EQ(r.error().message(), c.result);
        }
    }
}

TEST(UpdateVersions, CompareTable) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"v1.2.0", "1.2", 0},
        {"1.10", "1.9", 1},
        {"2.0.0+build7", "2.0.0", 0},
        {"4.0.1", "4.0.1-alpha.4", 1},
        {"4.0.1-alpha.10", "4.0.1-alpha.9", 1},
        {"4.0.1-alpha", "4.0.1-alpha.1", -1},
        {"4.0.1-1", "4.0.1-alpha", -1},
        {"1.x", "1.0", 0},
        {"1.2-", "1.2", -1},
        {"", "0.0", 0},
        {"vv2", "2", 0},
        {"V2", "0.0.1", -1},  // a capital V stays, so the piece reads as 0
        {" 1.2.3 ", "1.2.3", 0},
        {"1.2.3-beta", "1.2.3-alpha1", 1},
        {"1.2.3-alpha1", "1.2.3-alpha", 1},
        {"1.0.0-rc.1+b.5", "1.0.0-rc.1", 0},
        {"1.0.0-x-y", "1.0.0-x", 1},
        {"18446744073709551615", "18446744073709551614", 1},
        {"18446744073709551616", "0", 0},  // overflow reads as 0
        {"1.0-99999999999999999999", "1.0-a", -1},  // too big to be a number: compared as text
        {"9.0.0", "4.0.1-alpha.4", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(au::compare_versions(c.a, c.b), c.expected);
        EXPECT_EQ(au::compare_versions(c.b, c.a), -c.expected);
    }
}

TEST(UpdateVersions, SplitAndCore) {
    auto p = au::split_version(" vv4.0.1-alpha-2.x+build-7 ");
    EXPECT_EQ(p.core, "4.0.1");
    ASSERT_TRUE(p.pre_release);
    EXPECT_EQ(*p.pre_release, "alpha-2.x");
    EXPECT_FALSE(au::split_version("1.2").pre_release);
    EXPECT_EQ(au::split_version("1.2-").pre_release, std::optional<std::string>(""));
    EXPECT_EQ(au::parse_version_core(""), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(au::parse_version_core("1..x.+7.-1"), (std::vector<std::uint64_t>{1, 0, 0, 7, 0}));
}

TEST(UpdateChannel, ParseIsExact) {
    EXPECT_EQ(au::parse_update_channel("stable"), au::UpdateChannel::stable);
    EXPECT_EQ(au::parse_update_channel("preview"), au::UpdateChannel::preview);
    for (const char* text : {"off", "", "Stable", " preview", "beta"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(au::parse_update_channel(text), au::UpdateChannel::off);
    }
    EXPECT_EQ(static_cast<int>(au::UpdateChannel::off), 0);
    EXPECT_EQ(static_cast<int>(au::UpdateChannel::stable), 1);
    EXPECT_EQ(static_cast<int>(au::UpdateChannel::preview), 2);
}

TEST(UpdateChannel, ReadAfreshFromTheUpdateFile) {
    tw_test::TempDir data("tw-update-channel");
    const auto file = data / "configs" / "update.json";
    std::filesystem::create_directories(file.parent_path());
    struct Case {
        const char* text;  // nullptr: no file
        const char* channel;
        bool auto_download;
    };
    const Case cases[] = {
        {nullptr, "stable", true},
        {R"({"appChannel": "preview", "appAutoDownload": false})", "preview", false},
        {R"({"appChannel": "off"})", "off", true},
        {R"({"appChannel": "Preview"})", "stable", true},
        {R"({"appChannel": " preview"})", "stable", true},
        {R"({"appAutoDownload": false})", "stable", false},
        {R"({"appChannel": "preview", "appChannel": "off"})", "stable", true},  // a repeated key
        {R"({"appChannel": 2})", "stable", true},
        {"not json", "stable", true},
        {"{\"appChannel\": \"pre\xffview\"}", "stable", true},  // not UTF-8
    };
    tw_test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(no file)");
        if (c.text) tw_test::write_file(file, c.text);
        else std::filesystem::remove(file);
        auto setting = au::read_update_channel(data.path());
        EXPECT_EQ(setting.channel, c.channel);
        EXPECT_EQ(setting.auto_download, c.auto_download);
    }
    EXPECT_TRUE(logs.records().empty());  // the defaults come silently
}

TEST(UpdateDataRoot, RegisteredFolderFirstElseTheDefault) {
    EXPECT_EQ(au::resolve_data_root(std::filesystem::path("/srv/data")), "/srv/data");
    tw_test::TempHome home;
    EXPECT_EQ(au::resolve_data_root(std::nullopt), wallpaper_core::data_root());
    EXPECT_FALSE(au::resolve_data_root(std::nullopt).empty());
}

TEST(UpdateHttpClient, UsesTheUpdateSettings) {
    auto client = au::update_http_client();
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(client->options().user_agent,
              fmt::format("{}/{}", wallpaper_core::kProductName, wallpaper_core::kProductVersion));
    EXPECT_EQ(client->options().connect_timeout, std::chrono::seconds(15));
    EXPECT_EQ(client->options().read_timeout, std::chrono::seconds(30));
    EXPECT_EQ(client->options().max_redirects, 10);
}

TEST(UpdateHttpClient, RequestsGuardEveryHopAndBinariesRefuseDowngrade) {
    auto manifest = au::update_request("https://updates.example.com/stable.json", au::UpdateFetch::manifest);
    auto binary = au::update_request("https://updates.example.com/setup.exe", au::UpdateFetch::binary);
    EXPECT_TRUE(manifest.allow_https_to_http);
    EXPECT_FALSE(binary.allow_https_to_http);
    ASSERT_TRUE(binary.guard);
    EXPECT_FALSE(binary.guard("http://169.254.169.254/"));
    EXPECT_EQ(*binary.guard("http://0x08080808/x"), "http://8.8.8.8/x");
}

}  // namespace
