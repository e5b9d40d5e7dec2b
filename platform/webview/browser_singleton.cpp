/*
 * Hands a command line to the browser already running on a profile, over that browser's Unix
 * socket, and waits for its answer. The sending half finds the socket through links in the
 * profile, checks who owns it, connects and writes one message. The connected descriptor it
 * returns belongs to the caller, who passes it to browser_acknowledged, which closes it whatever
 * the answer.
 */
#include "platform/webview/browser_singleton.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace webview {

namespace fs = std::filesystem;

namespace {

// Gives the link's own text without following it; a missing entry, or one that is no link, gives
// an empty string, which the caller turns into an error.
std::string link_text(const fs::path& p) {
    std::error_code ec;
    auto target = fs::read_symlink(p, ec);
    return ec ? std::string() : target.string();
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

base::Result<int> send_to_running_browser(const fs::path& profile, const std::vector<std::string>& argv) {
    if (argv.empty()) return base::fail("no command line");
    // The profile's entry is a link to the socket in a private folder of the temporary folder.
    const fs::path socket = link_text(profile / "SingletonSocket");
    if (socket.empty() || !socket.is_absolute()) return base::fail("no browser socket");
    const auto own = ::geteuid();
    struct stat st {};
    // lstat does not follow a final link, so a link standing in for the folder fails S_ISDIR. Mode
    // 0700 passes; 0750 fails, since 0750 & 077 is 050.
    if (::lstat(socket.parent_path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != own ||
        (st.st_mode & 077) != 0)
        return base::fail("the browser socket's folder is not this user's alone");
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != own)
        return base::fail("the browser socket is not this user's");
    // A socket left by an earlier browser of another profile carries another cookie.
    const std::string cookie = link_text(profile / "SingletonCookie");
    if (cookie.empty() || link_text(socket.parent_path() / "SingletonCookie") != cookie)
        return base::fail("the browser socket belongs to another browser");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address supplies the ending NUL, so a path exactly as long as sun_path is refused
    // too.
    if (socket.native().size() >= sizeof addr.sun_path) return base::fail("the browser socket's path is too long");
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::failf("socket: {}", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // The error text is made before close, which may change errno.
        auto e = base::failf("the browser does not listen: {}", std::strerror(errno));
        ::close(fd);
        return std::unexpected(e.error());
    }
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    // With folder /home/u and arguments b and --x this becomes START, NUL, /home/u, NUL, b, NUL,
    // --x.
    std::string message = "START";
    message.push_back('\0');
    message += ec ? std::string("/") : cwd.string();
    for (auto& a : argv) {
        message.push_back('\0');
        message += a;
    }
    // The browser reads the message to its end, then answers.
    if (!send_all(fd, message) || ::shutdown(fd, SHUT_WR) != 0) {
        auto e = base::failf("the browser socket took no command line: {}", std::strerror(errno));
        ::close(fd);
        return std::unexpected(e.error());
    }
    return fd;
}

bool browser_acknowledged(int fd, std::chrono::milliseconds timeout) {
    std::string got;
    // The deadline is fixed once, so interrupted calls and an answer arriving in parts do not
    // lengthen the wait. A zero or negative timeout reads nothing and gives false.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.size() >= 3) break;
    }
    ::close(fd);
    return got.starts_with("ACK");
}

}  // namespace webview
