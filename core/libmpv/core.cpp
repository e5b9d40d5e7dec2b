/*
 * Creates an mpv core through the entry points loaded at run time, attaches a detached thread that
 * turns the core's events into log lines and failure records, and wraps later calls on it.
 * Creation runs in a fixed order: options, initialisation, then the pump, which listens on a
 * client handle of its own. Later calls run inside the cell's with_core, so the core cannot be
 * torn down beneath them. Teardown empties the cell before it terminates the core; the shutdown
 * event then makes the pump destroy its client, which lets the termination finish.
 */
#include "core/libmpv/core.hpp"

#include <array>
#include <atomic>
#include <charconv>

#include <pthread.h>

#include <iterator>
#include <vector>

#include "core/base_names.hpp"

namespace wallpaper_core::libmpv {
namespace lg = base::log;

namespace {

constexpr std::size_t kPumpStackSize = 2 * 1024 * 1024;
// Only bounds one wait: on a timeout mpv hands back an event of type none, which the loop skips
// before waiting again.
constexpr double kPumpWaitSeconds = 10.0;

// One-shot: the start that reads it also resets it, so exactly one start fails for each time it is
// armed.
std::atomic<bool> g_fail_next_pump_start{false};

struct PumpStart {
    mpv_handle* client;
    LibmpvApi api;  // a copy: a table the caller made may end before the thread
    std::shared_ptr<player::EntryFailure> failure;
};

void* pump_thread_main(void* arg) {
    // Owns the block until the loop has returned, because the loop holds a reference to the table
    // inside it.
    std::unique_ptr<PumpStart> start(static_cast<PumpStart*>(arg));
    ::pthread_setname_np(::pthread_self(), "libmpv-pump");
    libmpv_pump_loop(start->client, start->api, std::move(start->failure));
    return nullptr;
}

// 0 or the error number of pthread_create.
int start_detached_pump(std::unique_ptr<PumpStart> start) {
    if (g_fail_next_pump_start.exchange(false)) return EAGAIN;
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr)) return rc;
    ::pthread_attr_setstacksize(&attr, kPumpStackSize);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // `start` still owns the block during this call, so a failed create frees it on return. After
    // a success the thread may already have deleted it; release() only drops the pointer and does
    // not touch the block.
    int rc = ::pthread_create(&thread, &attr, &pump_thread_main, start.get());
    ::pthread_attr_destroy(&attr);
    if (rc == 0) start.release();  // the thread owns it now
    return rc;
}

// The result is a view into the caller's text, which must outlive it. "abc \n" gives "abc", and
// text of white space alone gives an empty view.
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

Status set_libmpv_option(const LibmpvApi& api, mpv_handle* core, const char* name, const std::string& value) {
    int rc = api.mpv_set_option_string(core, name, value.c_str());
    if (rc < 0) return failf("set option {}={} 失败: {}", name, value, libmpv_error_text(api, rc));
    return {};
}

// On success the caller owns the returned core and has to terminate it.
Result<mpv_handle*> create_libmpv_handle(const LibmpvApi& api, std::uint64_t host_window, std::uint32_t volume,
                                         bool hardware_decoding, bool panscan,
                                         std::shared_ptr<player::EntryFailure> failure) {
    mpv_handle* core = api.mpv_create();
    if (!core) return fail("mpv_create 失败");

    // `wid` keeps the low 32 bits of the window id: 0x100000005 gives "5". The whole set must be
    // in place before mpv_initialize, since `config` is acted on during that call.
    const std::array<std::pair<const char*, std::string>, 14> options{{
        {"wid", std::to_string(static_cast<std::uint32_t>(host_window & 0xFFFFFFFFu))},
        {"hwdec", hardware_decoding ? "auto-safe" : "no"},
        {"panscan", panscan ? "1.0" : "0.0"},
        {"keepaspect", "yes"},
        {"volume", std::to_string(volume)},
        {"loop-file", "inf"},
        {"stop-screensaver", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"osc", "no"},
        {"osd-level", "0"},
        {"config", "no"},
        // Left to itself, mpv on a display without a GPU turns the software renderer down and
        // falls through to an output that opens a window of its own; these two draw into `wid`.
        {"vo", "gpu,x11"},
        // Not the GLX context: its probe in one core breaks the Xlib queue of another core's
        // running output (an xcb abort), so two players in one process end it.
        {"gpu-context", "x11egl"},
    }};
    for (const auto& [name, value] : options) {
        // The first refused option ends the creation. Nobody else holds the core yet, so it is
        // terminated here directly, without a cell.
        if (auto set = set_libmpv_option(api, core, name, value); !set) {
            api.mpv_terminate_destroy(core);
            return fail(std::move(set.error()));
        }
    }

    if (int rc = api.mpv_initialize(core); rc < 0) {
        auto text = libmpv_error_text(api, rc);
        api.mpv_terminate_destroy(core);
        return failf("mpv_initialize 失败: {}", text);
    }

    // Attached before the core is handed out, so the client is already listening when the caller
    // loads the first file.
    start_libmpv_pump(api, core, std::move(failure));
    return core;
}

void start_libmpv_pump(const LibmpvApi& api, mpv_handle* core, std::shared_ptr<player::EntryFailure> failure) {
    // A client has its own event queue, so the pump's waiting takes no events away from `core`.
    mpv_handle* client = api.mpv_create_client(core, "tirvane-pump");
    if (!client) {
        lg::warn(kLogTarget, "libmpv 事件泵句柄创建失败，mpv 日志不可用");
        return;
    }
    // Sets the lowest level this client receives: warnings, errors and fatal messages arrive, info
    // and below do not.
    api.mpv_request_log_messages(client, "warn");
    // The block does not own `client`. If the thread fails to start, the block's destructor frees
    // the table copy and the share in `failure`, but the handle still has to be destroyed
    // separately.
    auto start = std::make_unique<PumpStart>(PumpStart{client, api, std::move(failure)});
    if (int rc = start_detached_pump(std::move(start)); rc != 0) {
        // mpv_terminate_destroy waits for every client of the core: release this one now, or
        // the teardown would never return.
        api.mpv_destroy(client);
        lg::warn(kLogTarget, "libmpv 事件泵线程启动失败，mpv 日志不可用: {}", std::generic_category().message(rc));
    }
}

void libmpv_pump_loop(mpv_handle* client, const LibmpvApi& api, std::shared_ptr<player::EntryFailure> failure) {
    for (;;) {
        // The event and the data it points to are valid only until the next wait on this client,
        // so whatever is kept must be copied within this pass.
        mpv_event* event = api.mpv_wait_event(client, kPumpWaitSeconds);
        if (!event) continue;
        if (event->event_id == MPV_EVENT_SHUTDOWN) {
            api.mpv_destroy(client);
            return;
        }
        // A core stays idle after a file it cannot play: this event is all that tells.
        if (event->event_id == MPV_EVENT_END_FILE && event->data && failure) {
            // Files that end for another reason, such as a stop or a normal end, are not failures,
            // and `error` has a meaning only with the error reason.
            const auto* end = static_cast<const mpv_event_end_file*>(event->data);
            if (end->reason == MPV_END_FILE_REASON_ERROR)
                failure->record(end->playlist_entry_id, libmpv_error_text(api, end->error));
            continue;
        }
        if (event->event_id != MPV_EVENT_LOG_MESSAGE || !event->data) continue;
        const auto* msg = static_cast<const mpv_event_log_message*>(event->data);
        std::string prefix = lossy_utf8(msg->prefix ? msg->prefix : "");
        std::string text = lossy_utf8(msg->text ? msg->text : "");
        // `trimmed` points into `text`, so `text` has to live until the record is written. mpv
        // ends its messages with a line break, which would otherwise land in the log line.
        std::string_view trimmed = trim_end(text);
        // Fatal messages are errors too: they must not vanish among the info lines.
        lg::Level level = lg::Level::Info;
        if (msg->log_level == MPV_LOG_LEVEL_FATAL || msg->log_level == MPV_LOG_LEVEL_ERROR) level = lg::Level::Error;
        else if (msg->log_level == MPV_LOG_LEVEL_WARN) level = lg::Level::Warn;
        lg::record(level, kLogTarget, "libmpv [{}] {}", prefix, trimmed);
    }
}

// Must not be called from inside a with_core callback: take() would wait for the shared lock that
// the same thread holds.
void terminate_libmpv_core(LibmpvHandleCell& cell) {
    // Taking the handle waits for the calls in flight; later calls find the cell empty, so the
    // slow shutdown below runs without the guard held.
    if (mpv_handle* core = cell.take()) cell.api().mpv_terminate_destroy(core);
}

Status set_libmpv_property(const LibmpvHandleCell& cell, const char* name, const std::string& value) {
    auto rc = cell.with_core([&](const LibmpvApi& api, mpv_handle* core) -> Status {
        int r = api.mpv_set_property_string(core, name, value.c_str());
        if (r < 0) return failf("set {}={} 失败: {}", name, value, libmpv_error_text(api, r));
        return {};
    });
    // This tests the outer optional, which is empty when the cell held no core. A filled one may
    // still carry mpv's own error, which the return passes on.
    if (!rc) return fail("引擎已退出");
    return *rc;
}

std::optional<std::string> get_libmpv_property(const LibmpvHandleCell& cell, const char* name) {
    auto got = cell.with_core([&](const LibmpvApi& api, mpv_handle* core) -> std::optional<std::string> {
        char* raw = api.mpv_get_property_string(core, name);
        if (!raw) return std::nullopt;
        // The text is copied first because `raw` is mpv's allocation and has to go back through
        // mpv_free.
        std::string text = lossy_utf8(raw);
        api.mpv_free(raw);
        return text;
    });
    // An empty cell and a property mpv could not deliver look the same to the caller.
    if (!got) return std::nullopt;
    return *got;
}

Status libmpv_command(const LibmpvHandleCell& cell, const std::vector<std::string>& args) {
    auto rc = cell.with_core([&](const LibmpvApi& api, mpv_handle* core) -> Status {
        // mpv finds the end of the arguments by a null pointer, so {"seek", "5"} becomes three
        // entries. The pointers borrow from `args`, which outlives the call.
        std::vector<const char*> argv;
        argv.reserve(args.size() + 1);
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int r = api.mpv_command(core, argv.data());
        if (r < 0) return failf("command {} 失败: {}", quoted_args(args), libmpv_error_text(api, r));
        return {};
    });
    if (!rc) return fail("引擎已退出");
    return *rc;
}

Status set_libmpv_overlay(const LibmpvHandleCell& cell, const std::string& format, const std::string& data) {
    auto rc = cell.with_core([&](const LibmpvApi& api, mpv_handle* core) -> Status {
        // Positional arguments: command name, overlay id, format, data. The id is sent as an
        // integer node. The casts only satisfy the node's non-const field; mpv does not write to
        // its arguments, and the nodes need to live only until the call returns.
        std::array<mpv_node, 4> items{};
        items[0].format = MPV_FORMAT_STRING;
        items[0].u.string = const_cast<char*>("osd-overlay");
        items[1].format = MPV_FORMAT_INT64;
        items[1].u.int64 = 1;
        items[2].format = MPV_FORMAT_STRING;
        items[2].u.string = const_cast<char*>(format.c_str());
        items[3].format = MPV_FORMAT_STRING;
        items[3].u.string = const_cast<char*>(data.c_str());
        mpv_node_list list{};
        list.num = static_cast<int>(items.size());
        list.values = items.data();
        list.keys = nullptr;
        mpv_node args{};
        args.format = MPV_FORMAT_NODE_ARRAY;
        args.u.list = &list;
        int r = api.mpv_command_node(core, &args, nullptr);
        if (r < 0) return failf("osd-overlay 失败: {}", libmpv_error_text(api, r));
        return {};
    });
    if (!rc) return fail("引擎已退出");
    return *rc;
}

std::string quoted_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : args[i]) {
            // The argument a"b comes out as "a\"b". Other characters, line breaks included, pass
            // through unchanged.
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

std::string decimal_text(double v) {
    // Large enough for any finite double in fixed form: the largest has 309 digits before the
    // point, the smallest 324 places after it.
    std::array<char, 512> buf;
    // Without a precision argument, to_chars picks the fewest digits that still read back as the
    // same value: 0.1 gives "0.1", not a longer expansion.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buf.data(), end);
}

namespace testing {
void fail_next_pump_thread_start() { g_fail_next_pump_start = true; }
}  // namespace testing

}  // namespace wallpaper_core::libmpv
