/*
 * Checks how pipe names become socket files in a folder private to the user, and how failures come
 * back as Win32 codes. The folder is found through environment variables, so each test creates a
 * TempHome before its first pipe call. A name may be given with or without the "\\.\pipe\" prefix,
 * and both forms lead to the same socket, which lets a server and a client meet under different
 * spellings. The last test depends on its order: missing, in use, stale, then replaced.
 */
#include "platform/win/named_pipe.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;

namespace {

TEST(NamedPipe, FolderIsPrivateAndInTheRuntimeFolder) {
    tw_test::TempHome home;
    auto dir = win::pipe_folder();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, home.runtime_dir() / "tirvane-wallpaper4");
    struct stat st {};
    // lstat looks at the entry itself, so a link put in place of the folder would show its own
    // mode here and not that of its target.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    // The mask removes the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    auto sock = win::pipe_socket_path("\\\\.\\pipe\\mpvabc");
    ASSERT_TRUE(sock);
    EXPECT_EQ(*sock, *dir / "mpvabc");
    EXPECT_EQ(*win::pipe_socket_path("mpvabc"), *sock);
}

TEST(NamedPipe, FolderOpenToOthersOrALinkIsRefused) {
    tw_test::TempHome home;
    fs::path dir = home.runtime_dir() / "tirvane-wallpaper4";
    // The mode is set by a separate chmod because the one create_directory gives depends on the
    // umask. 0755 lets others read and enter, which is enough for a refusal.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    EXPECT_FALSE(win::pipe_folder());
    auto sock = win::pipe_socket_path("x");
    ASSERT_FALSE(sock);
    EXPECT_EQ(sock.error().code, win::ERROR_BAD_PATHNAME);
    EXPECT_EQ(sock.error().message, dir.string() + ": open to other users");

    fs::remove(dir);
    // The target of the link is itself private and owned by the user, so being a link is the only
    // reason left to refuse it.
    fs::create_directory(home.root() / "elsewhere");
    ::chmod((home.root() / "elsewhere").c_str(), 0700);
    fs::create_directory_symlink(home.root() / "elsewhere", dir);
    EXPECT_FALSE(win::pipe_folder());
}

// Without a runtime folder the pipes live in the user's own cache folder: below /tmp any other
// user could create the folder first and so stop every pipe.
TEST(NamedPipe, WithoutRuntimeFolderAPrivateFolderInTheOwnCache) {
    tw_test::TempHome home;
    ::unsetenv("XDG_RUNTIME_DIR");  // TempHome puts it back
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // The value is copied because the pointer from getenv may no longer be valid once the variable
    // is changed.
    const std::optional<std::string> saved = cache ? std::optional<std::string>(cache) : std::nullopt;
    ::unsetenv("XDG_CACHE_HOME");
    auto dir = win::pipe_folder();
    ASSERT_TRUE(dir) << dir.error().message();
    // With both variables unset, the path is built from the home folder and ".cache".
    EXPECT_EQ(*dir, home.home() / ".cache/tirvane-wallpaper4");
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::setenv("XDG_CACHE_HOME", (home.root() / "cache").c_str(), 1);
    // The second lookup follows the variable set just above, so the folder is worked out anew and
    // not remembered from the first call.
    auto own = win::pipe_folder();
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(*own, home.root() / "cache/tirvane-wallpaper4");
    if (saved) ::setenv("XDG_CACHE_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
}

TEST(NamedPipe, NamesThatLeaveTheFolderAreInvalid) {
    tw_test::TempHome home;
    // The NUL case needs its explicit length: built from the bare literal, the string would stop
    // at "a", which is a valid name. The name that is only a prefix is empty once the prefix is
    // removed.
    for (std::string bad : std::vector<std::string>{"", "\\\\.\\pipe\\", ".", "..", "a/b", "..\\x", "\\\\.\\pipe\\..\\x", std::string("a\0b", 3)}) {
        auto p = win::pipe_socket_path(bad);
        ASSERT_FALSE(p) << bad;
        EXPECT_EQ(p.error().code, win::ERROR_INVALID_NAME);
    }
    auto tooLong = win::pipe_socket_path(std::string(200, 'a'));
    ASSERT_TRUE(tooLong);  // the path itself is fine; opening refuses it
    boost::asio::io_context io;
    // A Unix socket address on Linux holds 108 bytes of path, so a name of 200 characters cannot
    // fit, whatever the folder.
    auto c = win::open_pipe_client(io.get_executor(), std::string(200, 'a'));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, win::ERROR_INVALID_NAME);
}

TEST(NamedPipe, OpenReportsWin32CodesAndPeerCredentials) {
    tw_test::TempHome home;
    boost::asio::io_context io;
    auto missing = win::open_pipe_client(io.get_executor(), "\\\\.\\pipe\\nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    {
        // The inner block sets the lifetime: server and client are both closed at its end, which
        // creates the stale socket file used below.
        auto server = win::create_pipe_server(io.get_executor(), "\\\\.\\pipe\\peer");
        ASSERT_TRUE(server) << server.error().message;
        auto client = win::open_pipe_client(io.get_executor(), "peer");
        ASSERT_TRUE(client) << client.error().message;
        auto cred = win::pipe_peer_credentials(*client);
        ASSERT_TRUE(cred);
        // Both ends live in this process, so the peer's ids must be our own.
        EXPECT_EQ(cred->pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(cred->uid, ::geteuid());
        // A second server on a pipe in use is refused.
        auto again = win::create_pipe_server(io.get_executor(), "peer");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, win::ERROR_PIPE_BUSY);
    }
    // The server is gone but its socket file stays: busy, as a pipe with no free instance.
    auto stale = win::open_pipe_client(io.get_executor(), "peer");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, win::ERROR_PIPE_BUSY);
    // A new server replaces the stale file.
    auto server = win::create_pipe_server(io.get_executor(), "peer");
    ASSERT_TRUE(server) << server.error().message;
    // A successful open shows that the new server really listens on the replaced file; the mere
    // presence of the file would give busy, as above.
    EXPECT_TRUE(win::open_pipe_client(io.get_executor(), "peer"));
}

}  // namespace
