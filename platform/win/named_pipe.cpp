/*
 * Opens the client and server ends of named pipes as Unix stream sockets. Both ends go through
 * `endpoint_of`, which checks the name, finds the folder and tests its privacy on each open, so
 * nothing is remembered between calls. Failures come back as a `PipeError`, with a Win32 code
 * where one is mapped. A server must first find out whether an existing socket file is still in
 * use, because closing a listener does not remove its file.
 */
#include "platform/win/named_pipe.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/win/process.hpp"

namespace fs = std::filesystem;

namespace win {

namespace {

constexpr std::string_view folder_name = "tirvane-wallpaper4";

// The code starts as the errno and is replaced only for the cases listed, so ECONNRESET goes out
// as 104. The text describes the errno in either case.
PipeError pipe_error(int err) {
    std::uint32_t code = static_cast<std::uint32_t>(err);
    switch (err) {
        case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
        case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
        case EACCES:
        case EPERM: code = ERROR_ACCESS_DENIED; break;
        case ECONNREFUSED:
        case EAGAIN: code = ERROR_PIPE_BUSY; break;
        default: break;
    }
    return {code, os_error_text(err)};
}

PipeError invalid_name(std::string_view why) {
    return {ERROR_INVALID_NAME, fmt::format("invalid pipe name: {}", why)};
}

// A real folder (not a link), ours, closed to group and others.
base::Status check_private_folder(const fs::path& dir) {
    struct stat st {};
    // `lstat` looks at the link itself, so a symbolic link fails the folder test below even when
    // it points to a private folder.
    if (::lstat(dir.c_str(), &st) != 0) return base::failf("{}: {}", dir.string(), os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return base::failf("{}: not a folder", dir.string());
    if (st.st_uid != ::geteuid()) return base::failf("{}: owned by another user", dir.string());
    // Any group or other bit is enough to refuse: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0) return base::failf("{}: open to other users", dir.string());
    return {};
}

std::expected<boost::asio::local::stream_protocol::endpoint, PipeError> endpoint_of(std::string_view pipe_path) {
    auto sock = pipe_socket_path(pipe_path);
    if (!sock) return std::unexpected(sock.error());
    std::string s = sock->string();
    // `sun_path` holds 108 bytes on Linux with the closing zero, so 107 is the longest path.
    // Tested here because the endpoint's constructor would throw.
    if (s.size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(invalid_name("path too long"));
    return boost::asio::local::stream_protocol::endpoint(s);
}

}  // namespace

base::Result<fs::path> pipe_folder() {
    fs::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty or relative value counts as unset and the next choice is tried.
    if (runtime && *runtime && fs::path(runtime).is_absolute()) {
        dir = fs::path(runtime) / folder_name;
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        // Never below /tmp: another user could create the folder first and so stop every pipe.
        dir = fs::path(cache) / folder_name;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        dir = fs::path(home) / ".cache" / folder_name;
    } else {
        return base::fail("no pipe folder: neither XDG_RUNTIME_DIR nor HOME is set");
    }
    // An error here is not reported directly; the `mkdir` below then fails and gives the reason.
    if (std::error_code ec; !fs::exists(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
    // The folder is made private from the start instead of being narrowed afterwards. One that
    // already exists is accepted for now, and the check below decides whether it may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return base::failf("{}: {}", dir.string(), os_error_text(errno));
    if (auto ok = check_private_folder(dir); !ok) return base::fail(ok.error());
    return dir;
}

std::expected<fs::path, PipeError> pipe_socket_path(std::string_view pipe_path) {
    std::string_view name = pipe_path;
    // The prefix is optional and removed once, so the full path and the bare name lead to the same
    // socket.
    if (name.starts_with(pipe_prefix)) name.remove_prefix(pipe_prefix.size());
    if (name.empty()) return std::unexpected(invalid_name("empty"));
    if (name == "." || name == "..") return std::unexpected(invalid_name(name));
    for (char c : name) {
        // `\\.\pipe\a\b` leaves `a\b` and is refused. A zero byte would cut the path short once it
        // is passed on as a C string.
        if (c == '/' || c == '\\' || c == '\0') return std::unexpected(invalid_name("separator in name"));
    }
    auto dir = pipe_folder();
    if (!dir) return std::unexpected(PipeError{ERROR_BAD_PATHNAME, dir.error().message()});
    return *dir / std::string(name);
}

std::expected<PipeSocket, PipeError> open_pipe_client(const boost::asio::any_io_executor& executor,
                                                      std::string_view pipe_path) {
    auto ep = endpoint_of(pipe_path);
    if (!ep) return std::unexpected(ep.error());
    PipeSocket socket(executor);
    boost::system::error_code ec;
    socket.open(boost::asio::local::stream_protocol(), ec);
    // On any failure the local socket is closed as it goes out of scope; only a connected one is
    // moved to the caller.
    if (!ec) socket.connect(*ep, ec);
    if (ec) return std::unexpected(pipe_error(ec.value()));
    return socket;
}

std::expected<PipeAcceptor, PipeError> create_pipe_server(const boost::asio::any_io_executor& executor,
                                                          std::string_view pipe_path) {
    auto ep = endpoint_of(pipe_path);
    if (!ep) return std::unexpected(ep.error());
    // A socket file nobody listens on is what an ended server leaves; one in use is busy.
    {
        PipeSocket probe(executor);
        boost::system::error_code ec;
        // Connecting opens the probe by itself. A live server sees this as a connection that
        // closes again at once.
        probe.connect(*ep, ec);
        if (!ec) return std::unexpected(PipeError{ERROR_PIPE_BUSY, "pipe is in use"});
        // Only a refused connection removes the file. After any other error it stays, and `bind`
        // below fails if the path exists.
        if (ec.value() == ECONNREFUSED) ::unlink(ep->path().c_str());
    }
    PipeAcceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(pipe_error(ec.value()));
    return acceptor;
}

std::expected<PeerCredentials, PipeError> pipe_peer_credentials(PipeSocket& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these when the connection is set up, so they name the peer of that
    // moment, and the process may have ended since.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(pipe_error(errno));
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

}  // namespace win
