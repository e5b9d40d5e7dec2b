// The program's own small files with a FIFO or a folder in their place: every reader refuses
// at once (a FIFO never blocks it, a folder never throws) and leaves the thing as it found it.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/skins/official_skins.hpp"
#include "app/skins/skin_manifest.hpp"
#include "app/update/ui_update.hpp"
#include "core/download/history.hpp"
#include "platform/webview/chromium_profile.hpp"
#include "platform/win/known_folders.hpp"
#include "platform/win/registry.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = wallpaper_core::download;
namespace uu = tirvane_wallpaper_lib::ui_update;
using namespace tirvane_wallpaper_lib;

// Puts a FIFO or a folder where the program expects one of its own small files, then runs the code
// that reads that file. A table holds one entry per file, with an optional preparation and a
// check; the single test at the end runs each entry once per kind in a fresh temporary home. The
// order is fixed: prepare the surroundings, plant the obstacle, run the check on a second thread
// under a time limit. Most checks expect a refusal and then look at the file type to see that the
// obstacle is still there.
enum class Planted { fifo, folder };

// Creates the missing parent folders first, since neither mkfifo nor create_directory makes them.
// A failed assertion returns from this helper alone, so the caller still runs its check and
// reports further failures.
void plant(const fs::path& p, Planted kind) {
    fs::create_directories(p.parent_path());
    if (kind == Planted::fifo)
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    else
        fs::create_directory(p);
}

// Asks for the type without opening the path, because opening a FIFO could itself block.
// symlink_status does not follow links, so a link put in its place counts as a change, and so does
// a missing path.
bool still_planted(const fs::path& p, Planted kind) {
    const auto type = fs::symlink_status(p).type();
    return type == (kind == Planted::fifo ? fs::file_type::fifo : fs::file_type::directory);
}

// Runs `check`; a reader stuck on the FIFO is released by a writer that opens and closes it,
// so a fault fails the case instead of hanging the test, and a throw fails only its case.
void without_blocking(const fs::path& fifo, Planted kind, const std::function<void()>& check) {
    // The async policy forces a real thread; a deferred task would run inside get(), where no time
    // limit applies. The future of such a task also waits in its destructor, so simply returning
    // after a timeout would still hang on a stuck reader.
    auto done = std::async(std::launch::async, check);
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the reader blocked on " << fifo;
        // Only a FIFO can be released this way. The loop repeats because the reader may open the
        // FIFO again after the first release, and each new open needs a writer of its own.
        while (kind == Planted::fifo && done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            // With O_NONBLOCK, opening for writing fails at once when nobody has the FIFO open for
            // reading, so this thread cannot get stuck too. When it succeeds, a reader waiting in
            // open() goes on, and the close gives it end of file.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
    }
    try {
        // Rethrows here whatever the check threw on its own thread, so the exception becomes a
        // failure of this case and the table goes on with the next one.
        done.get();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the reader threw: " << e.what();
    }
}

// Compares whole messages, not parts of them, so the expected text must include the path and the
// reason exactly as logged.
bool logged(const tw_test::LogCapture& log, const std::string& message) {
    for (const auto& m : log.messages())
        if (m == message) return true;
    return false;
}

// The result is dereferenced without a test, so the text must be convertible; the callers in this
// file pass plain ASCII literals.
std::u16string utf16(std::string_view s) { return *win::registry_utf16(s); }

// The status of reading a value of HKEY_CURRENT_USER.
win::LSTATUS query(const char* key, const char* name) {
    // With no data buffer the call asks for the size alone. The tests need just the returned
    // status, and the size is dropped.
    win::DWORD size = 0;
    return win::RegGetValueW(win::HKEY_CURRENT_USER, utf16(key).c_str(), utf16(name).c_str(), win::RRF_RT_ANY,
                             nullptr, nullptr, &size);
}

// Returns the first status that is not a success, so a refusal shows whether it comes from opening
// the key or from setting the value. The key is closed after the set in either case.
win::LSTATUS set_text(const char* key, const char* name) {
    win::HKEY k = nullptr;
    win::LSTATUS s = win::RegCreateKeyW(win::HKEY_CURRENT_USER, utf16(key).c_str(), &k);
    if (s != win::ERROR_SUCCESS) return s;
    // One UTF-16 little-endian "x" and its terminating zero: two units of two bytes, so sizeof
    // passes 4, the length in bytes that the call expects.
    const win::BYTE text[] = {'x', 0, 0, 0};
    s = win::RegSetValueExW(k, utf16(name).c_str(), 0, win::REG_SZ, text, sizeof text);
    win::RegCloseKey(k);
    return s;
}

// A registry file that cannot be read fails each call with a warning and is never written over.
void refused_by_the_registry(const fs::path& file, Planted kind, const std::function<win::LSTATUS()>& read,
                             const std::function<win::LSTATUS()>& write) {
    // Capturing starts before the read, so the warning is found whichever of the two calls logs
    // it. The type is checked last, after the write has had its chance to replace the file.
    tw_test::LogCapture log;
    EXPECT_EQ(read(), win::ERROR_GEN_FAILURE);
    EXPECT_EQ(write(), win::ERROR_GEN_FAILURE);
    EXPECT_TRUE(logged(log, "read " + file.string() + ": not a regular file"));
    EXPECT_TRUE(still_planted(file, kind));
}

// Written as the bundled manifest and later compared byte for byte with the installed file, so any
// change of spacing or key order in the installer's output would show.
const std::string kFluent =
    R"({"id":"fluent","name":"F","version":"1.0.18","type":"app","entry":"index.html","compat":4})";

struct Case {
    const char* what;
    const char* file;  // below the data folder
    // May be null when the planted path needs no neighbours. It runs before planting, so it may
    // create the folder but must not create the file itself: mkfifo would fail on an existing
    // path.
    std::function<void(const fs::path& data)> prepare;
    std::function<void(const fs::path& data, Planted kind)> check;
};

const Case kCases[] = {
    {"download history", "configs/download-history.json", nullptr,
     [](const fs::path& data, Planted kind) {
         const fs::path file = data / "configs/download-history.json";
         tw_test::LogCapture log;
         EXPECT_TRUE(dl::load_download_history(file).empty());
         EXPECT_TRUE(logged(log, "read download history failed: " + file.string() + ": not a regular file"))
             << "the refusal is logged";
         // symlink_status also notices a dangling link under the .bad name, which a plain exists()
         // would miss.
         EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".bad"))) << "nothing of ours to keep aside";
         // A later save never replaces a folder with the list.
         dl::DownloadHistory history;
         dl::record_download_history(history, file, "a", "A", data / "a.mp4", std::nullopt, 1);
         // The type after the save is checked for the folder alone; for a FIFO this case leaves
         // the outcome of the save open.
         if (kind == Planted::folder) {
             EXPECT_TRUE(still_planted(file, kind));
         }
     }},
    {"a skin's manifest", "skins/mine/skin.json",
     [](const fs::path& data) { tw_test::write_file(data / "skins/mine/index.html", "<html></html>"); },
     [](const fs::path& data, Planted kind) {
         const auto list = list_skins(data);
         // The folder is still listed, marked invalid with a reason, so one bad manifest does not
         // make the skin vanish. The assertion also guards the list[0] accesses below.
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].id, "mine");
         EXPECT_FALSE(list[0].valid);
         EXPECT_EQ(list[0].invalid_reason,
                   "读取 skin.json 失败: " + (data / "skins/mine/skin.json").string() + ": not a regular file");
         EXPECT_FALSE(check_usable_skin(data, "mine"));
         EXPECT_TRUE(still_planted(data / "skins/mine/skin.json", kind));
     }},
    {"the official skin's manifest", "skins/fluent/skin.json", nullptr,
     [](const fs::path& data, Planted kind) {
         install_official_skins(data, {{"fluent", {{"index.html", "<html>new</html>"}, {"skin.json", kFluent}}}});
         // An unreadable manifest counts as no version: the folder is kept aside and a fresh one installed.
         EXPECT_EQ(tw_test::read_file(data / "skins/fluent/skin.json"), kFluent);
         std::vector<fs::path> kept;
         // Exactly one backup is expected. Its name has "unknown" where a version would stand, and
         // the planted thing must sit inside it, which shows that the old folder was set aside
         // whole, not emptied.
         for (const auto& e : fs::directory_iterator(data / "skin-backups")) kept.push_back(e.path());
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_TRUE(kept[0].filename().string().starts_with("fluent-unknown-")) << kept[0];
         EXPECT_TRUE(still_planted(kept[0] / "skin.json", kind));
     }},
    {"a retired skin's manifest", "skins/aurora/skin.json", nullptr,
     [](const fs::path& data, Planted kind) {
         // An empty list of official skins installs nothing, so what is tested is whether the
         // folder of a skin no longer on the list stays. With its manifest unreadable, it does.
         install_official_skins(data, {});
         EXPECT_TRUE(still_planted(data / "skins/aurora/skin.json", kind)) << "no official skin: kept";
     }},
    {"the installed interface's manifest", "ui/ui.json",
     [](const fs::path& data) { tw_test::write_file(data / "ui/index.html", "page"); },
     [](const fs::path& data, Planted kind) {
         // The page beside the manifest exists, so the missing version can only come from the
         // manifest. The status call must still return an answer, with null as the installed
         // version.
         EXPECT_FALSE(uu::read_installed_ui_manifest(data));
         auto status = uu::ui_update_status(data, wallpaper_core::default_config_update());
         EXPECT_TRUE(status.at("installedVersion").is_null());
         EXPECT_TRUE(still_planted(data / "ui/ui.json", kind));
     }},
    {"a cached interface's manifest", "ui-versions/1.0.0/ui.json",
     [](const fs::path& data) { tw_test::write_file(data / "ui-versions/1.0.0/index.html", "page"); },
     [](const fs::path& data, Planted kind) {
         // The version folder has a page and a name that looks like a version, yet without a
         // readable manifest it is not offered.
         EXPECT_TRUE(uu::ui_update_versions(data).as_array().empty());
         EXPECT_TRUE(still_planted(data / "ui-versions/1.0.0/ui.json", kind));
     }},
    {"the registry's own file", "home/.config/TirvaneWallpaper/registry", nullptr,
     [](const fs::path& data, Planted kind) {
         refused_by_the_registry(
             data / "home/.config/TirvaneWallpaper/registry", kind,
             [] { return query("Software\\tirvane", "Volume"); },
             [] { return set_text("Software\\tirvane", "Volume"); });
     }},
    {"an autostart entry", "home/.config/autostart/Tirvane.desktop", nullptr,
     [](const fs::path& data, Planted kind) {
         tw_test::LogCapture log;
         // A value under the Run key is answered from the autostart entry of the same name, so the
         // planted file turns this read into a general failure, not into "not found".
         EXPECT_EQ(query("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tirvane"), win::ERROR_GEN_FAILURE);
         const fs::path file = data / "home/.config/autostart/Tirvane.desktop";
         EXPECT_TRUE(logged(log, "read " + file.string() + ": not a regular file"));
         EXPECT_TRUE(still_planted(file, kind));
     }},
    {"a URL-scheme entry", "home/.local/share/applications/tirvanewallpaper-url-tirvane.desktop", nullptr,
     [](const fs::path& data, Planted kind) {
         refused_by_the_registry(
             data / "home/.local/share/applications/tirvanewallpaper-url-tirvane.desktop", kind,
             [] { return query("Software\\Classes\\tirvane", "URL Protocol"); },
             [] { return set_text("Software\\Classes\\tirvane", "URL Protocol"); });
     }},
    {"the user-dirs file", "home/.config/user-dirs.dirs", nullptr,
     [](const fs::path& data, Planted kind) {
         ::unsetenv("XDG_VIDEOS_DIR");  // the temporary home puts it back
         tw_test::LogCapture log;
         // An unreadable user-dirs file is not an error for the caller: the lookup succeeds with
         // the default below the home folder, and the refusal shows up in the log alone.
         auto videos = win::get_known_folder_path(win::KnownFolder::Videos);
         ASSERT_TRUE(videos);
         EXPECT_EQ(*videos, data / "home/Videos") << "the default folder";
         EXPECT_TRUE(logged(log, "read " + (data / "home/.config/user-dirs.dirs").string() + ": not a regular file"));
         EXPECT_TRUE(still_planted(data / "home/.config/user-dirs.dirs", kind));
     }},
    {"the browser's preferences", "profile/Default/Preferences", nullptr,
     [](const fs::path& data, Planted kind) {
         const fs::path file = data / "profile/Default/Preferences";
         auto written = webview::chromium::write_profile_preferences(data / "profile");
         // The two kinds part ways here: the FIFO is replaced by a regular file with the exact
         // default text, while the folder stays and the call returns an error.
         if (kind == Planted::fifo) {
             // A FIFO holds no setting of anyone's: a file takes its place.
             ASSERT_TRUE(written) << written.error().message();
             EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
             EXPECT_EQ(tw_test::read_file(file),
                       R"({"browser":{"custom_chrome_frame":false},"translate":{"enabled":false}})");
         } else {
             ASSERT_FALSE(written);
             // Checks the prefix up to the path only, because the rest is the reason for the
             // failure and its wording is left open.
             EXPECT_TRUE(written.error().message().starts_with("write " + file.string() + ": "))
                 << written.error().message();
             EXPECT_TRUE(still_planted(file, kind));
         }
     }},
};

TEST(SmallFileReaders, AFifoOrAFolderInPlaceIsRefusedAtOnceAndLeftAsItWas) {
    for (const Case& c : kCases) {
        for (Planted kind : {Planted::fifo, Planted::folder}) {
            SCOPED_TRACE(std::string(c.what) + (kind == Planted::fifo ? " as a FIFO" : " as a folder"));
            // Made anew in each round, so nothing planted or installed by one case is seen by the
            // next. It must exist before the paths are built, since they all start at its root.
            tw_test::TempHome home;  // the registry, known folders and data files all below it
            const fs::path data = home.root();
            if (c.prepare) c.prepare(data);
            plant(data / c.file, kind);
            // The lambda captures locals by reference, which holds because without_blocking
            // collects the result before it returns.
            without_blocking(data / c.file, kind, [&] { c.check(data, kind); });
        }
    }
}

}  // namespace
