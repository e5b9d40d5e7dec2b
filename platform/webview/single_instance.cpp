#include "platform/webview/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log.hpp"

namespace webview {

namespace wlog = base::log;
using base::fail;
using base::failf;
using base::Result;

namespace {
constexpr std::size_t max_message = 64 * 1024;
constexpr std::string_view kSingleInstanceLogTarget = "webview::single_instance";

bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

// A folder only we can use: ours, a directory, no access for others.
Result<void> check_private(const std::filesystem::path& dir) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return failf("runtime folder {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return failf("runtime folder {} is not a folder", dir.string());
    if (st.st_uid != getuid()) return failf("runtime folder {} belongs to another user", dir.string());
    if (st.st_mode & 077) return failf("runtime folder {} is open to other users", dir.string());
    return {};
}

// The length of the UTF-8 sequence at the front of `s`, 0 when it is not one.
std::size_t utf8_length(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        std::size_t len = utf8_length(s);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            len = 1;
        } else {
            out.append(s.substr(0, len));
        }
        s.remove_prefix(len);
    }
    return out;
}

// `s` (valid UTF-8) cut to at most `limit` bytes without splitting a character.
void cut_utf8(std::string& s, std::size_t limit) {
    if (s.size() <= limit) return;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
}

std::string hand_over_line(const std::vector<std::string>& args, const std::string& cwd) {
    boost::json::array a;
    for (auto& s : args) a.emplace_back(s);
    boost::json::object msg{{"args", a}, {"cwd", cwd}};
    return boost::json::serialize(msg) + "\n";
}

// The user's own cache folder, absolute; nothing without a usable HOME.
std::optional<std::filesystem::path> own_cache_folder() {
    if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c == '/') return std::filesystem::path(c);
    if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".cache";
    return std::nullopt;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until '\n' or EOF, at most `max_message` bytes, within `timeout_ms`.
std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string out;
    char buf[4096];
    while (out.size() <= max_message) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    }
    return std::nullopt;
}
}  // namespace

std::vector<std::string> SingleInstance::fit_hand_over(std::vector<std::string> args, bool* cut) {
    for (auto& a : args) a = valid_utf8(a);
    if (cut) *cut = false;
    // Room for the working folder (a path of at most PATH_MAX) and the JSON around the texts.
    constexpr std::size_t budget = max_message - 8192;
    for (;;) {
        const std::string line = hand_over_line(args, "");
        if (line.size() <= budget || args.empty()) break;
        auto longest = std::max_element(args.begin(), args.end(),
                                        [](const std::string& x, const std::string& y) { return x.size() < y.size(); });
        if (longest->empty()) break;
        const std::size_t over = line.size() - budget;
        // Escapes may make the JSON longer than the text: cut at least a quarter each round.
        cut_utf8(*longest, longest->size() > over ? std::min(longest->size() - over, longest->size() * 3 / 4) : 0);
        if (cut) *cut = true;
    }
    return args;
}

Result<std::filesystem::path> SingleInstance::socket_path(const std::string& identifier, std::filesystem::path dir) {
    if (dir.empty()) {
        if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
            dir = r;
        } else if (auto cache = own_cache_folder()) {
            // Below /tmp another user could create the folder first and so keep us from starting.
            std::error_code ec;
            std::filesystem::create_directories(*cache, ec);
            dir = *cache / "tw-runtime";
            if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                return failf("create {}: {}", dir.string(), std::strerror(errno));
        } else {
            return fail("no runtime folder: neither XDG_RUNTIME_DIR nor HOME is set");
        }
    }
    if (auto ok = check_private(dir); !ok) return std::unexpected(ok.error());
    auto path = dir / (identifier + ".instance");
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return failf("socket path {} is too long", path.string());
    return path;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier, std::filesystem::path dir,
                                                                const std::vector<std::string>& args) {
    auto path = socket_path(identifier, std::move(dir));
    if (!path) return std::unexpected(path.error());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);

    for (int attempt = 0; attempt < 3; ++attempt) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return failf("socket: {}", std::strerror(errno));
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(c)) {
                close(c);
                return failf("the instance socket {} belongs to another user", path->string());
            }
            bool cut = false;
            const auto handed = fit_hand_over(args, &cut);
            if (cut) std::fprintf(stderr, "the arguments were too long and were cut for the running instance\n");
            std::error_code ec;
            auto cwd = std::filesystem::current_path(ec);
            std::string line = hand_over_line(handed, ec ? std::string() : valid_utf8(cwd.string()));
            bool ok = line.size() <= max_message && write_all(c, line);
            auto ack = ok ? read_line(c, 5000) : std::nullopt;
            close(c);
            if (ack && *ack == "ok") return std::unique_ptr<SingleInstance>();
            return fail("the running instance did not take the hand-over");
        }
        int err = errno;
        close(c);
        if (err != ECONNREFUSED && err != ENOENT) return failf("connect {}: {}", path->string(), std::strerror(err));
        // Nobody listens: a stale socket is removed only after the refused connect.
        if (err == ECONNREFUSED) unlink(path->c_str());
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return failf("socket: {}", std::strerror(errno));
        mode_t old = umask(077);
        int b = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        umask(old);
        if (b == 0 && chmod(path->c_str(), 0600) == 0 && listen(s, 8) == 0)
            return std::unique_ptr<SingleInstance>(new SingleInstance(s, *path));
        int berr = errno;
        close(s);
        if (berr != EADDRINUSE) return failf("bind {}: {}", path->string(), std::strerror(berr));
        // Another first launch won the race: hand over to it.
    }
    return failf("cannot take the instance socket {}", path->string());
}

SingleInstance::~SingleInstance() {
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    close(fd_);
    unlink(path_.c_str());
}

void SingleInstance::start(Callback cb) {
    cb_ = std::move(cb);
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { loop(); });
}

void SingleInstance::loop() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (!peer_is_us(c)) {
            wlog::warn(kSingleInstanceLogTarget, "refused a hand-over from another user");
            close(c);
            continue;
        }
        auto line = read_line(c, 2000);
        boost::system::error_code ec;
        auto v = line ? boost::json::parse(*line, ec) : boost::json::value();
        std::vector<std::string> args;
        std::string cwd;
        bool ok = line && !ec && v.is_object();
        if (ok) {
            if (auto* a = v.as_object().if_contains("args"); a && a->is_array()) {
                for (auto& e : a->as_array())
                    if (e.is_string()) args.emplace_back(e.as_string());
            } else {
                ok = false;
            }
            if (auto* d = v.as_object().if_contains("cwd"); d && d->is_string()) cwd = d->as_string();
        }
        if (!ok) {
            wlog::warn(kSingleInstanceLogTarget, "refused a malformed hand-over");
            close(c);
            continue;
        }
        write_all(c, "ok\n");
        close(c);
        if (cb_) cb_(std::move(args), std::move(cwd));
    }
}

}  // namespace webview
