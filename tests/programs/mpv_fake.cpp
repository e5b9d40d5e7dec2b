// A stand-in for the mpv program in tests: records its arguments and pid, serves
// mpv's JSON IPC on the --input-ipc-server socket and records every line it receives.
//
// Environment:
//   TW_FAKE_MPV_DIR          folder for argv.json and lines.txt (required)
//   TW_FAKE_MPV_NO_IPC       never open the socket
//   TW_FAKE_MPV_IGNORE_QUIT  answer "quit" and keep running
//   TW_FAKE_MPV_NO_FILE_YET  answer "filename" as mpv does before its first file starts
//   TW_FAKE_MPV_GIVE_UP_MS   this many ms after the first connection, give up on the file as mpv
//                            does: log why, close every connection, and end slowly (800 ms
//                            later) with status 2
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::mutex record_mutex;
fs::path record_dir;
std::vector<int> clients;  // under record_mutex
std::atomic<bool> giving_up{false};

void record_line(const std::string& line) {
    std::lock_guard lock(record_mutex);
    std::ofstream out(record_dir / "lines.txt", std::ios::app);
    out << line << '\n';
}

std::string option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a.starts_with(name)) return std::string(a.substr(name.size()));
    }
    return {};
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

json::value answer(const json::array& command, const std::string& playlist, bool& quit) {
    std::string verb(command.at(0).as_string());
    json::object reply;
    reply["error"] = "success";
    if (verb == "get_property") {
        std::string name(command.at(1).as_string());
        if (name == "filename" && std::getenv("TW_FAKE_MPV_NO_FILE_YET")) reply["error"] = "property unavailable";
        else if (name == "filename") reply["data"] = fs::path(read_text(playlist)).filename().string();
        else if (name == "duration") reply["data"] = 10.0;
        else if (name == "time-pos") reply["data"] = 1.5;
        else reply["error"] = "property unavailable";
    } else if (verb == "quit") {
        quit = true;
    }
    return reply;
}

void give_up_after(std::chrono::milliseconds delay, std::string log_file, int listener) {
    std::this_thread::sleep_for(delay);
    giving_up = true;
    {
        std::lock_guard lock(record_mutex);
        std::ofstream(log_file, std::ios::app) << "[   0.100][e][cplayer] finished playback, unrecognized file format (reason 4)\n";
        for (int fd : clients) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener, SHUT_RDWR);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::_Exit(2);
}

void serve(int fd, std::string playlist) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            record_line(line);
            boost::system::error_code ec;
            json::value req = json::parse(line, ec);
            if (ec || !req.is_object()) continue;
            bool quit = false;
            json::value reply = answer(req.at("command").as_array(), playlist, quit);
            reply.as_object()["request_id"] = req.at("request_id");
            std::string out = json::serialize(reply) + "\n";
            ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            if (quit && !std::getenv("TW_FAKE_MPV_IGNORE_QUIT")) std::_Exit(0);
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("TW_FAKE_MPV_DIR");
    if (!dir) return 2;
    record_dir = dir;
    json::array args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    {
        std::ofstream out(record_dir / "argv.json.tmp");
        out << json::serialize(json::object{{"argv", args}, {"pid", ::getpid()}});
    }
    fs::rename(record_dir / "argv.json.tmp", record_dir / "argv.json");

    const std::string socket_path = option(argc, argv, "--input-ipc-server=");
    const std::string playlist = option(argc, argv, "--playlist=");
    if (std::getenv("TW_FAKE_MPV_NO_IPC") || socket_path.empty()) {
        for (;;) ::pause();
    }
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ::unlink(socket_path.c_str());
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    ::listen(lfd, 16);
    // Counted from the first connection: a loaded machine can take longer than the delay to
    // connect, and the player would then never have been there to see the file given up.
    const char* give_up_ms = std::getenv("TW_FAKE_MPV_GIVE_UP_MS");
    for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (giving_up) {
            if (fd >= 0) ::close(fd);
            for (;;) ::pause();
        }
        if (fd < 0) continue;
        {
            std::lock_guard lock(record_mutex);
            clients.push_back(fd);  // before the give-up can run: it closes every one
        }
        if (give_up_ms) {
            std::thread(give_up_after, std::chrono::milliseconds(std::atoi(give_up_ms)),
                        option(argc, argv, "--log-file="), lfd)
                .detach();
            give_up_ms = nullptr;
        }
        std::thread(serve, fd, playlist).detach();
    }
}
