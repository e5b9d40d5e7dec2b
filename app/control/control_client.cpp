/*
 * Carries out command words against a running instance: a word becomes a JSON request line on a
 * Unix socket, and the reply line becomes text and an exit code. run_command_word picks the word
 * and hands over to a runner for plain queries, for changes reported as screen counts, or for
 * playing by number. They all go through run_pipe_request, which opens a new connection per
 * request, so calls share no state but the options. Results go to stdout and failures to stderr;
 * exit code 1 means that a request failed, 2 that the arguments were wrong.
 */
#include "app/control/control_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "app/startup/cli.hpp"
#include "app/control/cli_texts.hpp"
#include "app/control/control_server.hpp"
#include "app/windows/deep_link.hpp"
#include "core/config/data_dir.hpp"
#include "core/json/json.hpp"
#include "platform/win/named_pipe.hpp"
#include "platform/win/process.hpp"

namespace tirvane_wallpaper_lib::control {

namespace wjson = wallpaper_core::json;
using boost::json::value;
using base::fail;
using base::Result;

namespace {

// Replies may carry a whole library; far more than a request line may.
constexpr std::size_t kMaxReplyLine = std::size_t{256} << 20;

// Closes the socket on each way out of pipe_request. Copying is deleted, as two owners would close
// the same number twice, and the second close could hit a descriptor opened since. -1 means
// nothing to close.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A connected socket of our own user, or -1. The folder check is pipe_socket_path's; the
// socket file and the process behind it must be ours as well, so nobody can stand in for
// the instance and read what we send.
int connect_once(const std::string& pipe_name) {
    auto path = win::pipe_socket_path(pipe_name);
    if (!path) return -1;
    const uid_t me = ::geteuid();
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link fails the socket test even when it points
    // to a socket.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != me) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path->string();
    // The path and its closing NUL must both fit, which the memcpy below relies on: where sun_path
    // has 108 bytes, 107 characters pass and 108 are refused.
    if (text.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // The kernel tells which user is at the other end of the connection, which the owner of the
    // file alone does not show.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the bytes, so the view is cut by what went out and the rest follows
// in the next round. MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE,
// which by default ends the process.
base::Status send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(win::os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string compact(const value& v) {
    wjson::TextWriter w(wjson::Layout::compact);
    wjson::write_value(w, v);
    return w.take();
}

std::string pretty(const value& v) {
    wjson::TextWriter w(wjson::Layout::pretty);
    wjson::write_value(w, v);
    return w.take();
}

// What a reply line means: nothing for an event line (wait on), else the outcome.
std::optional<Result<value>> read_reply(const std::string& line) {
    auto parsed = wjson::parse(line);
    if (!parsed) return Result<value>(fail(fmt::format("bad response: {}", parsed.error().message())));
    const auto* o = parsed->if_object();
    // Tested before the other members, so an event line that also has a "result" is not taken for
    // the answer.
    if (o && o->contains("event")) return std::nullopt;
    if (o) {
        if (const auto* e = o->if_contains("error"); e && e->is_string()) return Result<value>(fail(std::string(e->get_string())));
        if (const auto* r = o->if_contains("result")) return Result<value>(*r);
    }
    // A reply with neither a string error nor a result counts as success with null.
    return Result<value>(value(nullptr));
}

// These texts are compared as well as shown: no_instance and print_no_instance test against them,
// and cli_reason looks for them in the "zh" row of cli_texts.cpp. A new wording has to be entered
// there too, or the reason stays untranslated.
constexpr std::string_view kNoPipe = "连接控制管道失败";
constexpr std::string_view kNoReply = "等待响应超时";

// One request on one connection: connect, send a line, then read lines until one is an answer. The
// id can be fixed at 1, as no second request shares the connection.
Result<value> pipe_request(std::string_view method, const value& params, const PipeClientOptions& options) {
    const std::string name = options.pipe_name.empty() ? std::string(kPipeName) : options.pipe_name;
    int raw = -1;
    // Pauses after each failure, the last included. With attempts at 0 nothing is tried and the
    // result is kNoPipe.
    for (int i = 0; i < options.attempts && raw < 0; ++i) {
        raw = connect_once(name);
        if (raw < 0) std::this_thread::sleep_for(options.pause);
    }
    if (raw < 0) return fail(std::string(kNoPipe));
    Fd fd(raw);

    boost::json::object request;
    request["id"] = 1;
    request["method"] = method;
    request["params"] = params;
    if (auto s = send_all(fd.get(), compact(request)); !s) return fail(std::move(s.error()));
    if (auto s = send_all(fd.get(), "\n"); !s) return fail(std::move(s.error()));

    // Starts once the request is sent and is fixed for the whole wait: event lines and partial
    // data do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + options.reply_deadline;
    LineFramer framer(kMaxReplyLine);
    char buf[8192];
    for (;;) {
        // Lines already received are used up before the socket is read again; the deadline is
        // looked at only when the framer has nothing to hand out.
        auto next = framer.next();
        if (next.kind == LineFramer::Kind::Line) {
            if (!wjson::is_valid_utf8(next.line)) return fail("stream did not contain valid UTF-8");
            if (auto reply = read_reply(next.line)) return std::move(*reply);
            continue;
        }
        if (next.kind == LineFramer::Kind::End) return fail("管道已关闭");
        if (next.kind == LineFramer::Kind::TooLong) return fail("bad response: line too long");
        // Cut down to whole milliseconds, so less than 1 ms left counts as 0 and ends the wait
        // instead of polling without a pause.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(std::string(kNoReply));
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(win::os_error_text(errno));
        }
        if (ready == 0) continue;  // the deadline check above answers
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(win::os_error_text(errno));
        }
        // The end of the stream is passed to the framer rather than answered here, so the checks
        // at the top of the loop stay the one place that decides the outcome.
        if (n == 0)
            framer.finish();
        else
            framer.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Writes by length, since a string_view need not end in NUL, and flushes so that the line does not
// wait in the stream's buffer.
void print_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Only a pipe nobody listens on means that no instance runs; a running one that is slow or
// breaks off is named as such.
bool no_instance(const base::Error& e) { return e.message() == kNoPipe; }

// Chooses among three messages by the error text. The seconds are rounded up, so a short deadline
// does not read as 0: 2500 ms gives (2500 + 999) / 1000 = 3, 2000 ms gives 2 and 300 ms gives 1.
void print_no_instance(const base::Error& e, std::string_view lang, std::chrono::milliseconds deadline) {
    if (no_instance(e))
        print_line(stderr, fmt::format(fmt::runtime(cli_text(lang, CliText::no_instance)), cli_reason(lang, e.message())));
    else if (e.message() == kNoReply)
        print_line(stderr, fmt::format(fmt::runtime(cli_text(lang, CliText::no_reply)), (deadline.count() + 999) / 1000));
    else
        print_line(stderr, fmt::format(fmt::runtime(cli_text(lang, CliText::talk_failed)), cli_reason(lang, e.message())));
}

// Accepts both integer kinds of Boost.JSON, because the same number can be held as either. Null,
// negative and floating-point values give nullopt, so the result of member can be passed in
// unchecked.
std::optional<std::uint64_t> unsigned_integer(const value* v) {
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
}

// Gives null for a missing key and for a value that is not an object. The pointer reaches into v
// and must not outlive it.
const value* member(const value& v, std::string_view key) {
    const auto* o = v.if_object();
    return o ? o->if_contains(key) : nullptr;
}

// place counts from 0 and is the number that play takes. Missing parts are filled in rather than
// dropping the entry, which would shift the numbers after it: with only a title, place 7 reads "
// 7: Rain [0] ?".
std::string list_line(std::size_t place, const value& w, std::string_view lang) {
    const value* meta = member(w, "meta");
    const value* title = meta ? member(*meta, "title") : nullptr;
    const value* type = meta ? member(*meta, "type") : nullptr;
    const value* path = member(w, "filePath");
    return fmt::format("{:>3}: {} [{}] {}", place,
                       title && title->is_string() ? std::string(title->get_string()) : std::string(cli_text(lang, CliText::untitled)),
                       unsigned_integer(type).value_or(0),
                       path && path->is_string() ? std::string(path->get_string()) : std::string("?"));
}

}  // namespace

Result<value> run_pipe_request(std::string_view method, const value& params, const PipeClientOptions& options) {
    return pipe_request(method, params, options);
}

// Takes digits with at most one leading plus: "+25" gives 25, while "-1", "2.5", "+" and an empty
// argument give nullopt.
std::optional<std::uint64_t> parse_cli_number(std::optional<std::string_view> arg) {
    if (!arg || arg->empty()) return std::nullopt;
    std::string_view s = *arg;
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the next line cannot wrap. After 1844674407370955161 a
        // digit 5 still fits and gives UINT64_MAX; a digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
        out = out * 10 + digit;
    }
    return out;
}

std::string format_status_line(const value& w, std::string_view lang) {
    std::string screens = "[";
    const value* info = member(w, "runningInfo");
    if (const value* list = info ? member(*info, "screenIndexes") : nullptr; list && list->is_array()) {
        // A flag instead of the position, because skipped entries would otherwise leave a comma at
        // the front: ["x", 0, 2] gives "[0, 2]".
        bool first = true;
        for (const auto& s : list->get_array()) {
            auto n = unsigned_integer(&s);
            if (!n) continue;
            if (!first) screens += ", ";
            screens += std::to_string(*n);
            first = false;
        }
    }
    screens += "]";
    const value* meta = member(w, "meta");
    const value* title = meta ? member(*meta, "title") : nullptr;
    const value* paused = info ? member(*info, "isPaused") : nullptr;
    return fmt::format("screen {}: {}{}", screens,
                       title && title->is_string() ? std::string(title->get_string()) : std::string("?"),
                       paused && paused->is_bool() && paused->get_bool() ? cli_text(lang, CliText::paused_mark) : "");
}

// Two methods have their own layout; any other result is printed as JSON. The screen count comes
// from "screens" and the lines from "wallpapers", so two screens sharing one wallpaper give
// "Screens: 2" and a single line below it.
std::string format_cli_result(std::string_view method, const value& result, std::string_view lang) {
    if (method == "get_playing_status") {
        const value* screens = member(result, "screens");
        const std::size_t n = screens && screens->is_array() ? screens->get_array().size() : 0;
        const value* wallpapers = member(result, "wallpapers");
        if (wallpapers && wallpapers->is_array() && !wallpapers->get_array().empty()) {
            std::string out = fmt::format(fmt::runtime(cli_text(lang, CliText::screens)), n);
            for (const auto& w : wallpapers->get_array()) out += "\n" + format_status_line(w, lang);
            return out;
        }
        return fmt::format(fmt::runtime(cli_text(lang, CliText::screens_idle)), n);
    }
    if (method == "get_wallpapers") {
        if (!result.is_array()) return compact(result);
        const auto& list = result.get_array();
        if (list.empty()) return std::string(cli_text(lang, CliText::library_empty));
        std::string out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += '\n';
            out += list_line(i, list[i], lang);
        }
        return out;
    }
    return pretty(result);
}

int print_cli_result(std::string_view method, const value& params, const PipeClientOptions& options) {
    const std::string lang = cli_language(options.language);
    auto result = run_pipe_request(method, params, options);
    if (!result) {
        print_no_instance(result.error(), lang, options.reply_deadline);
        // The hint follows only when no connection was made; after a timeout an instance did take
        // the connection, and advice to start one would mislead.
        if (no_instance(result.error())) print_line(stderr, cli_text(lang, CliText::start_hint));
        return 1;
    }
    print_line(stdout, format_cli_result(method, *result, lang));
    return 0;
}

// Adds up screens, not wallpapers: a paused playlist on [0, 1] and a playing wallpaper of another
// type on [2] add 3 to playing, 2 to paused and 2 to playlists.
ScreenCounts count_screens(const value& status) {
    ScreenCounts c;
    const value* wallpapers = member(status, "wallpapers");
    if (!wallpapers || !wallpapers->is_array()) return c;
    for (const auto& w : wallpapers->get_array()) {
        const value* info = member(w, "runningInfo");
        const value* list = info ? member(*info, "screenIndexes") : nullptr;
        const std::size_t n = list && list->is_array() ? list->get_array().size() : 0;
        const value* paused = info ? member(*info, "isPaused") : nullptr;
        const value* meta = member(w, "meta");
        c.playing += n;
        if (paused && paused->is_bool() && paused->get_bool()) c.paused += n;
        if (unsigned_integer(meta ? member(*meta, "type") : nullptr) == kPlaylistType) c.playlists += n;
    }
    return c;
}

// Volume comes first, since it has a message of its own for when nothing plays; the other words
// stop at that point. Pause counts only what was still playing: 3 screens with 1 already paused
// report 2.
std::string describe_change(std::string_view word, const ScreenCounts& before, const ScreenCounts& after,
                            std::uint64_t volume, std::string_view lang) {
    if (word == "volume")
        return fmt::format(fmt::runtime(cli_text(lang, before.playing ? CliText::volume_set : CliText::volume_set_idle)),
                           volume);
    if (before.playing == 0) return std::string(cli_text(lang, CliText::nothing_playing));
    if (word == "pause") {
        if (before.paused == before.playing) return std::string(cli_text(lang, CliText::already_paused));
        return cli_count(lang, CliCount::paused, before.playing - before.paused);
    }
    if (word == "resume") {
        if (before.paused == 0) return std::string(cli_text(lang, CliText::none_paused));
        // A covered screen stays paused: only what the resume changed counts.
        const std::size_t still = std::min(after.paused, before.paused);
        // The min above keeps this unsigned subtraction from wrapping: 2 paused before and 4 after
        // give 2 - 2 = 0. With 3 before and 1 after, 2 are reported.
        return cli_count(lang, CliCount::resumed, before.paused - still);
    }
    if (word == "stop") return cli_count(lang, CliCount::stopped, before.playing);
    if (before.playlists == 0) return std::string(cli_text(lang, CliText::no_playlist));
    return cli_count(lang, word == "next" ? CliCount::next : CliCount::prev, before.playlists);
}

int run_change_word(std::string_view word, std::string_view method, const value& params, std::uint64_t volume,
                    const PipeClientOptions& options) {
    const std::string lang = cli_language(options.language);
    const auto fail_with = [&](const base::Error& e) {
        print_no_instance(e, lang, options.reply_deadline);
        if (no_instance(e)) print_line(stderr, cli_text(lang, CliText::start_hint));
        return 1;
    };
    // Has to be read before the change, because describe_change counts from the earlier state:
    // what was playing when stop came, or what was already paused when pause came.
    auto before = run_pipe_request("get_playing_status", boost::json::object{}, options);
    if (!before) return fail_with(before.error());
    auto done = run_pipe_request(method, params, options);
    if (!done) return fail_with(done.error());
    // Left at its defaults for the other words, as describe_change reads it only for resume; this
    // saves them a third request.
    ScreenCounts after;
    if (word == "resume") {
        auto now = run_pipe_request("get_playing_status", boost::json::object{}, options);
        if (!now) return fail_with(now.error());
        after = count_screens(*now);
    }
    print_line(stdout, describe_change(word, count_screens(*before), after, volume, lang));
    return 0;
}

int play_by_index(std::uint64_t index, const PipeClientOptions& options) {
    const std::string lang = cli_language(options.language);
    auto list = run_pipe_request("get_wallpapers", boost::json::object{}, options);
    if (!list) {
        print_no_instance(list.error(), lang, options.reply_deadline);
        return 1;
    }
    // A reply that is not an array counts as empty, so every index is refused before the array
    // access below. With 5 items, 0 to 4 pass.
    const std::size_t count = list->is_array() ? list->get_array().size() : 0;
    if (index >= count) {
        print_line(stderr, fmt::format(fmt::runtime(cli_text(lang, CliText::no_such_index)), index, count));
        return 2;
    }
    boost::json::object params;
    // The whole entry is sent, not its number, so the request still names the listed wallpaper if
    // the library changes between the two requests.
    params["wallpaper"] = list->get_array()[index];
    auto shown = run_pipe_request("show_wallpaper", params, options);
    if (!shown) {
        print_line(stderr, fmt::format(fmt::runtime(cli_text(lang, CliText::play_failed)), shown.error().message()));
        return 1;
    }
    print_line(stdout, fmt::format(fmt::runtime(cli_text(lang, CliText::play_started)), index));
    return 0;
}

// A number is the exit code of a finished command; nullopt tells the caller that no command was
// carried out here.
std::optional<int> run_command_word(const std::vector<std::string>& args, const PipeClientOptions& options) {
    if (args.empty()) return std::nullopt;
    const std::string& word = args[0];
    if (word.starts_with(kDeepLinkScheme)) return std::nullopt;
    std::optional<std::string_view> second;
    if (args.size() > 1) second = args[1];
    if (is_help_word(word)) {
        const std::string_view help = cli_help(cli_language(options.language));
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (word == "play") {
        auto index = parse_cli_number(second);
        if (!index) {
            print_line(stderr, cli_text(cli_language(options.language), CliText::usage_play));
            return 2;
        }
        return play_by_index(*index, options);
    }
    if (word == "volume") {
        auto volume = parse_cli_number(second);
        // There are two limits: a number above UINT32_MAX is a usage error, and one from 101 up to
        // it is lowered to 100. So 150 is sent and reported as 100, while 5000000000 prints the
        // usage.
        if (!volume || *volume > UINT32_MAX) {
            print_line(stderr, cli_text(cli_language(options.language), CliText::usage_volume));
            return 2;
        }
        boost::json::object params;
        const std::uint64_t level = std::min<std::uint64_t>(*volume, 100);
        params["volume"] = level;
        return run_change_word("volume", "set_volume", params, level, options);
    }
    if (word == "ui") {
        // No instance answering: this process becomes the instance.
        if (run_pipe_request("ui.show", boost::json::object{}, options)) return 0;
        return std::nullopt;
    }
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"status", "get_playing_status"}, {"list", "get_wallpapers"}, {"quit", "app.quit"},
    };
    for (const auto& [w, method] : kWords)
        if (word == w) return print_cli_result(method, boost::json::object{}, options);
    static constexpr std::pair<std::string_view, std::string_view> kChanges[] = {
        {"pause", "pause_wallpaper"}, {"resume", "resume_wallpaper"},      {"stop", "stop_wallpaper"},
        {"next", "play_next_in_playlist"}, {"prev", "play_prev_in_playlist"},
    };
    // The 0 fills the volume parameter, which describe_change does not read for these words.
    for (const auto& [w, method] : kChanges)
        if (word == w) return run_change_word(w, method, boost::json::object{}, 0, options);
    return std::nullopt;
}

}  // namespace tirvane_wallpaper_lib::control
