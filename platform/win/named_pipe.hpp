#pragma once
// Named pipes the way the Windows program uses them, served by Unix domain sockets.
//
// `\\.\pipe\NAME` is the socket NAME in one private folder of the user: the folder
// "tirvane-wallpaper4" in $XDG_RUNTIME_DIR, else in the user's own cache folder ($XDG_CACHE_HOME,
// else ~/.cache), never below /tmp where another user could take the name first. The folder is
// made with mode 0700 and used only when it is a real folder owned by us that nobody else can
// enter, so no other user can create, squat on or reach our pipes. A NAME is one plain file name
// component; anything that could walk out of the folder is refused as an invalid name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/result.hpp"
#include "platform/win/errors.hpp"

namespace win {

inline constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";

// The Win32 codes a pipe open reports (errors.hpp): ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_INVALID_NAME, ERROR_BAD_PATHNAME (the pipe folder is not private),
// ERROR_PIPE_BUSY; callers decide as on Windows what to retry.

struct PipeError {
    std::uint32_t code = 0;  // Win32 code above, or the errno value for anything else
    std::string message;     // system text
};

using PipeSocket = boost::asio::local::stream_protocol::socket;
using PipeAcceptor = boost::asio::local::stream_protocol::acceptor;

// The private folder of the sockets, created when missing and checked every time.
base::Result<std::filesystem::path> pipe_folder();

// The socket of a pipe path (`\\.\pipe\NAME`, or a bare NAME).
std::expected<std::filesystem::path, PipeError> pipe_socket_path(std::string_view pipe_path);

// CreateFileW(OPEN_EXISTING) on the client end: a connected socket on `executor`.
// ENOENT gives ERROR_FILE_NOT_FOUND, a socket with nobody listening or a full backlog gives
// ERROR_PIPE_BUSY, EACCES gives ERROR_ACCESS_DENIED.
std::expected<PipeSocket, PipeError> open_pipe_client(const boost::asio::any_io_executor& executor,
                                                      std::string_view pipe_path);

// The server end: a listening socket (a stale socket file of an ended server is replaced).
std::expected<PipeAcceptor, PipeError> create_pipe_server(const boost::asio::any_io_executor& executor,
                                                          std::string_view pipe_path);

// Who holds the other end of a connected socket (SO_PEERCRED).
struct PeerCredentials {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
};
std::expected<PeerCredentials, PipeError> pipe_peer_credentials(PipeSocket& socket);

}  // namespace win
