#include "platform/webview/single_instance.hpp"

#include <algorithm>
#include <chrono>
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

// What one byte of a text takes in serialized JSON.
std::size_t escaped_size(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

std::size_t json_text_size(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += escaped_size(c);
    return n;
}

// `s` (valid UTF-8) cut to its longest start whose escaped text takes at most `limit` bytes,
// without splitting a character.
void cut_escaped(std::string& s, std::size_t limit) {
    std::size_t used = 0, end = 0;
    while (end < s.size()) {
        std::size_t len = utf8_length(std::string_view(s).substr(end));
        if (len == 0) len = 1;
        std::size_t cost = 0;
        for (std::size_t k = 0; k < len; ++k) cost += escaped_size(static_cast<unsigned char>(s[end + k]));
        if (used + cost > limit) break;
        used += cost;
        end += len;
    }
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

// Reads until '\n' or EOF, at most `max_message` bytes, the whole line within `timeout_ms`.
std::optional<std::string> read_line(int fd, int timeout_ms) {
    std::string out;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() <= max_message) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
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
    const std::size_t frame = hand_over_line({}, "").size();
    // Each argument's cost in the line once: its escaped text, the quotes and a comma.
    std::vector<std::size_t> costs(args.size());
    std::size_t total = frame;
    for (std::size_t i = 0; i < args.size(); ++i) total += costs[i] = json_text_size(args[i]) + 3;
    if (total <= budget) return args;
    if (cut) *cut = true;
    // Each argument keeps at least its first `floor` bytes of line; when that is too much for
    // all of them, the last ones are left out.
    constexpr std::size_t floor = 3 + 256;
    std::size_t least = frame;
    for (auto c : costs) least += std::min(c, floor);
    while (least > budget && !costs.empty()) {
        least -= std::min(costs.back(), floor);
        costs.pop_back();
    }
    args.resize(costs.size());
    // The longest are cut to one cap, the largest with which all fit, found by halving.
    std::size_t lo = floor, hi = budget;
    const auto fits = [&](std::size_t cap) {
        std::size_t sum = frame;
        for (auto c : costs) sum += std::min(c, cap);
        return sum <= budget;
    };
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    for (std::size_t i = 0; i < args.size(); ++i)
        if (costs[i] > lo) cut_escaped(args[i], lo - 3);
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

    // Fitted before connecting: the running instance never waits on it.
    bool cut = false;
    const auto handed = fit_hand_over(args, &cut);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return failf("socket: {}", std::strerror(errno));
        if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            if (!peer_is_us(c)) {
                close(c);
                return failf("the instance socket {} belongs to another user", path->string());
            }
            if (cut) std::fprintf(stderr, "the arguments were too long and were cut for the running instance\n");
            std::error_code ec;
            auto cwd = std::filesystem::current_path(ec);
            std::string line = hand_over_line(handed, ec ? std::string() : valid_utf8(cwd.string()));
            bool ok = line.size() <= max_message && write_all(c, line);
            auto ack = ok ? read_line(c, 5000) : std::nullopt;
            close(c);
            if (ack && *ack == "ok") return std::unique_ptr<SingleInstance>();
            return fail(std::string(hand_over_refused));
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
        if (b == 0 && chmod(path->c_str(), 0600) == 0 && listen(s, 64) == 0)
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

namespace {

// A connection whose hand-over is still being read.
struct PendingHandOver {
    int fd;
    std::string line;
    std::chrono::steady_clock::time_point deadline;
};

// Connections are read side by side, each with a deadline for its whole line: a client that
// drips its bytes or says nothing keeps no later launch waiting.
constexpr auto hand_over_deadline = std::chrono::seconds(2);
constexpr std::size_t max_pending_hand_overs = 32;

}  // namespace

void SingleInstance::loop() {
    std::vector<PendingHandOver> pending;
    const auto drop = [&](std::size_t i, std::string_view why) {
        if (!why.empty()) wlog::warn(kSingleInstanceLogTarget, "{}", why);
        close(pending[i].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
    };
    const auto finish = [&](std::size_t i) {
        std::string line = std::move(pending[i].line);
        line = line.substr(0, line.find('\n'));
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        std::vector<std::string> args;
        std::string cwd;
        bool ok = !ec && v.is_object();
        if (ok) {
            if (auto* a = v.as_object().if_contains("args"); a && a->is_array()) {
                for (auto& e : a->as_array())
                    if (e.is_string()) args.emplace_back(e.as_string());
            } else {
                ok = false;
            }
            if (auto* d = v.as_object().if_contains("cwd"); d && d->is_string()) cwd = d->as_string();
        }
        if (!ok) return drop(i, "refused a malformed hand-over");
        // Acted on only when the launch hears that it was: one that gave up waiting is not.
        const bool heard = ::send(pending[i].fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) == 3;
        drop(i, heard ? "" : "a hand-over whose launch no longer waits is not acted on");
        if (heard && cb_) cb_(std::move(args), std::move(cwd));
    };
    for (;;) {
        std::vector<pollfd> p = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        auto now = std::chrono::steady_clock::now();
        int timeout = -1;
        for (auto& h : pending) {
            p.push_back({h.fd, POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(h.deadline - now).count();
            timeout = timeout < 0 ? static_cast<int>(std::max<long long>(left, 0))
                                  : std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        if (poll(p.data(), p.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        // Read what came, back to front so that a finished one leaves the rest in place.
        for (std::size_t i = pending.size(); i-- > 0;) {
            if (!p[i + 2].revents) continue;
            char buf[4096];
            const ssize_t n = ::recv(pending[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                // The end of the stream ends the line.
                if (n == 0 && !pending[i].line.empty()) finish(i);
                else drop(i, n == 0 ? "refused a malformed hand-over" : "");
                continue;
            }
            pending[i].line.append(buf, static_cast<std::size_t>(n));
            if (pending[i].line.find('\n') != std::string::npos) finish(i);
            else if (pending[i].line.size() > max_message) drop(i, "refused a malformed hand-over");
        }
        now = std::chrono::steady_clock::now();
        for (std::size_t i = pending.size(); i-- > 0;)
            if (pending[i].deadline <= now) drop(i, "a hand-over was not sent in time");
        if (p[0].revents & POLLIN) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) continue;
            if (!peer_is_us(c)) {
                wlog::warn(kSingleInstanceLogTarget, "refused a hand-over from another user");
                close(c);
                continue;
            }
            // Full: the one waiting longest makes room, so new launches always get in.
            if (pending.size() >= max_pending_hand_overs) drop(0, "too many hand-overs at once: the oldest is dropped");
            pending.push_back({c, {}, now + hand_over_deadline});
        }
    }
    for (auto& h : pending) close(h.fd);
}

}  // namespace webview
