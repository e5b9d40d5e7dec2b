// A stand-in for the mpv client library: the 14 exports the engine uses, recording every call
// and its arguments, with settings that make chosen calls fail. Handles are never freed, so a
// stale handle is recognised (and counted) instead of being reused.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <mpv/client.h>
#include <pthread.h>

#include "tests/libmpv_double/control.h"

namespace {

// Shared by one main handle and the clients made from it. The clients field leaves the main handle
// out, so zero means mpv_terminate_destroy may finish.
struct Core {
    bool initialized = false;
    bool terminating = false;
    int clients = 0;
    std::map<std::string, std::string> properties;
};

// Owns its strings, because the pointers passed to tw_double_emit_log need not outlive that call
// while the event waits in a queue.
struct QueuedEvent {
    mpv_event_id id;
    std::string prefix, level, text;
    mpv_log_level log_level = MPV_LOG_LEVEL_NONE;
};

}  // namespace

struct mpv_handle {
    Core* core = nullptr;
    bool is_main = false;
    bool dead = false;
    bool wants_log = false;
    bool shutdown_sent = false;
    std::deque<QueuedEvent> queue;
    // The event handed out by the last mpv_wait_event; valid until the next call.
    QueuedEvent current_source;
    mpv_event current{};
    mpv_event_log_message current_log{};
};

namespace {

// The mutex guards everything here and the fields of every core and handle. The one condition
// variable serves two kinds of waiter, event readers and mpv_terminate_destroy, so wake-ups use
// notify_all and each waiter checks its own predicate.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Core>> cores;         // never freed
    std::vector<std::unique_ptr<mpv_handle>> handles;  // never freed
    std::vector<std::vector<std::string>> calls;
    std::map<std::string, std::optional<std::string>> settings;
    long after_destroy = 0, terminate = 0, live_cores = 0, live_clients = 0, created = 0;
};

State& state() {
    static State* s = new State();  // outlives every thread that may still call in
    return *s;
}

// The caller holds the mutex. A key that is absent and a key set to null both come back as
// nullopt.
std::optional<std::string> setting(State& s, const std::string& key) {
    auto it = s.settings.find(key);
    if (it == s.settings.end()) return std::nullopt;
    return it->second;
}
// Only the exact text "1" switches a flag on; "true" or "yes" leaves it off.
bool flag(State& s, const std::string& key) { return setting(s, key).value_or("") == "1"; }

void record(State& s, std::vector<std::string> call) {
    if (setting(s, "record").value_or("1") == "0") return;
    s.calls.push_back(std::move(call));
}

// A call on a handle that must no longer be used: counted, and answered as an error.
bool usable(State& s, mpv_handle* h, const char* fn) {
    // Reading a dead handle works because handles stay allocated. Once termination begins, the
    // main handle is refused but clients are still accepted, since they must drain their events
    // and destroy themselves before the core can end.
    bool ok = h && !h->dead && !(h->is_main && h->core->terminating);
    if (!ok) {
        ++s.after_destroy;
        record(s, {"AFTER-DESTROY", fn});
    }
    return ok;
}

// Its only caller is compiled out when TW_DOUBLE_NO_COMMAND_NODE is defined, hence the attribute.
[[maybe_unused]] std::string node_text(const mpv_node& n) {
    switch (n.format) {
    case MPV_FORMAT_STRING: return n.u.string ? n.u.string : "";
    case MPV_FORMAT_INT64: return std::to_string(n.u.int64);
    case MPV_FORMAT_FLAG: return n.u.flag ? "yes" : "no";
    case MPV_FORMAT_DOUBLE: return std::to_string(n.u.double_);
    default: return "?";
    }
}

}  // namespace

extern "C" {

mpv_handle* mpv_create(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_create"});
    // Counted before the refusal below: with "create_null" set, one call gives "create" 1 and
    // leaves "live_cores" unchanged.
    ++s.created;
    if (flag(s, "create_null")) return nullptr;
    s.cores.push_back(std::make_unique<Core>());
    s.handles.push_back(std::make_unique<mpv_handle>());
    // The raw pointer stays valid when the vector grows, because only the unique_ptrs move, not
    // the handles they own.
    auto* h = s.handles.back().get();
    h->core = s.cores.back().get();
    h->is_main = true;
    ++s.live_cores;
    return h;
}

int mpv_initialize(mpv_handle* ctx) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_initialize"});
    // The handle check comes before the failure setting, so a stale handle is counted even when
    // the call was going to fail anyway.
    if (!usable(s, ctx, "mpv_initialize")) return MPV_ERROR_UNINITIALIZED;
    if (flag(s, "fail_initialize")) return MPV_ERROR_INVALID_PARAMETER;
    ctx->core->initialized = true;
    return 0;
}

void mpv_terminate_destroy(mpv_handle* ctx) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    char thread[32] = {};
    ::pthread_getname_np(::pthread_self(), thread, sizeof thread);
    record(s, {"mpv_terminate_destroy", thread});
    if (!usable(s, ctx, "mpv_terminate_destroy")) return;
    ++s.terminate;
    Core* core = ctx->core;
    // Set before the wait below releases the mutex. Calls on the main handle from other threads
    // are then refused, and a second mpv_terminate_destroy returns early instead of lowering
    // live_cores twice.
    core->terminating = true;
    for (auto& h : s.handles) {
        // Only live clients of this core are told, and each once; their mpv_wait_event hands the
        // event out after whatever was queued earlier.
        if (h->core == core && !h->is_main && !h->dead && !h->shutdown_sent) {
            h->queue.push_back({MPV_EVENT_SHUTDOWN});
            h->shutdown_sent = true;
        }
    }
    s.changed.notify_all();
    // As mpv does: returns only once every other client of the core is destroyed.
    s.changed.wait(lock, [&] { return core->clients == 0; });
    // Read while the lock is held, because settings are shared. Text that is not a number gives 0,
    // so no delay.
    long delay = std::atol(setting(s, "terminate_delay_ms").value_or("0").c_str());
    // Sleeping without the lock lets other threads keep calling in. With a delay of 200,
    // "live_cores" still includes this core for those 200 ms.
    lock.unlock();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    lock.lock();
    ctx->dead = true;
    --s.live_cores;
}

void mpv_destroy(mpv_handle* ctx) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_destroy"});
    if (!ctx || ctx->dead) {
        ++s.after_destroy;
        record(s, {"AFTER-DESTROY", "mpv_destroy"});
        return;
    }
    ctx->dead = true;
    if (!ctx->is_main) {
        // Clients leave the count that mpv_terminate_destroy waits on; the notify_all below lets
        // it see the step from 1 to 0.
        --ctx->core->clients;
        --s.live_clients;
    } else {
        --s.live_cores;
    }
    s.changed.notify_all();
}

mpv_handle* mpv_create_client(mpv_handle* ctx, const char* name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_create_client", name ? name : "(null)"});
    if (!usable(s, ctx, "mpv_create_client")) return nullptr;
    if (flag(s, "client_null")) return nullptr;
    s.handles.push_back(std::make_unique<mpv_handle>());
    auto* h = s.handles.back().get();
    h->core = ctx->core;
    // Each client made here needs its own mpv_destroy, otherwise mpv_terminate_destroy on this
    // core blocks for good.
    ++ctx->core->clients;
    ++s.live_clients;
    return h;
}

int mpv_set_option_string(mpv_handle* ctx, const char* name, const char* data) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Both texts become std::string here, ahead of any check, so neither may be null.
    record(s, {"mpv_set_option_string", name, data});
    if (!usable(s, ctx, "mpv_set_option_string")) return MPV_ERROR_UNINITIALIZED;
    // An unset setting is nullopt, which never equals a name, so nothing is refused by default.
    // With "fail_option" set to "hwdec", only that option fails and its stored value stays as it
    // was.
    if (setting(s, "fail_option") == std::optional<std::string>(name)) return MPV_ERROR_OPTION_NOT_FOUND;
    ctx->core->properties[name] = data;
    return 0;
}

int mpv_set_property_string(mpv_handle* ctx, const char* name, const char* data) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_set_property_string", name, data});
    if (!usable(s, ctx, "mpv_set_property_string")) return MPV_ERROR_UNINITIALIZED;
    if (setting(s, "fail_property") == std::optional<std::string>(name)) return MPV_ERROR_PROPERTY_UNAVAILABLE;
    ctx->core->properties[name] = data;
    return 0;
}

char* mpv_get_property_string(mpv_handle* ctx, const char* name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_get_property_string", name});
    if (!usable(s, ctx, "mpv_get_property_string")) return nullptr;
    std::optional<std::string> value;
    // Searches the map directly because setting() cannot tell a null preset from a missing one.
    // Setting "property:mpv-version" to null must give no value, not fall through to the built-in
    // version.
    if (auto preset = s.settings.find(std::string("property:") + name); preset != s.settings.end())
        value = preset->second;
    else if (std::string(name) == "mpv-version")
        value = "mpv 0.35.1-double";
    if (!value) return nullptr;
    // A malloc copy, so that the caller can hand it to mpv_free, which ends in std::free.
    return ::strdup(value->c_str());
}

int mpv_command(mpv_handle* ctx, const char** args) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> call{"mpv_command"};
    // The list ends at its first null pointer; a null list records the export's name alone.
    for (const char** a = args; a && *a; ++a) call.emplace_back(*a);
    record(s, std::move(call));
    if (!usable(s, ctx, "mpv_command")) return MPV_ERROR_UNINITIALIZED;
    if (flag(s, "fail_command")) return MPV_ERROR_COMMAND;
    return 0;
}

#ifndef TW_DOUBLE_NO_COMMAND_NODE
int mpv_command_node(mpv_handle* ctx, mpv_node* args, mpv_node* result) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> call{"mpv_command_node"};
    // Departures from a plain argument array are recorded as markers in parentheses, so a test
    // comparing the recorded call sees a wrong node shape, stray keys or a result node.
    if (args && args->format == MPV_FORMAT_NODE_ARRAY && args->u.list) {
        for (int i = 0; i < args->u.list->num; ++i) call.push_back(node_text(args->u.list->values[i]));
        if (args->u.list->keys) call.emplace_back("(keys!)");
    } else {
        call.emplace_back("(not an array)");
    }
    if (result) call.emplace_back("(result node)");
    record(s, std::move(call));
    if (!usable(s, ctx, "mpv_command_node")) return MPV_ERROR_UNINITIALIZED;
    if (flag(s, "fail_command_node")) return MPV_ERROR_COMMAND;
    return 0;
}
#endif

int mpv_request_log_messages(mpv_handle* ctx, const char* min_level) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    record(s, {"mpv_request_log_messages", min_level});
    if (!usable(s, ctx, "mpv_request_log_messages")) return MPV_ERROR_UNINITIALIZED;
    // The level is recorded but does not filter: from now on this handle gets messages of every
    // level. Those emitted earlier were not queued for it.
    ctx->wants_log = true;
    return 0;
}

mpv_event* mpv_wait_event(mpv_handle* ctx, double timeout) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!ctx || ctx->dead) {
        ++s.after_destroy;
        record(s, {"AFTER-DESTROY", "mpv_wait_event"});
        return nullptr;
    }
    // A zero or negative timeout puts the deadline at the present moment, so the call just polls
    // the queue.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout > 0 ? timeout : 0);
    // The wait releases the mutex so that others can queue events. The predicate sends the thread
    // back to sleep when the wake-up was meant for another handle, and skips waiting if an event
    // is already there.
    s.changed.wait_until(lock, until, [&] { return !ctx->queue.empty(); });
    // Clears the previous event, so that a shutdown following a log message does not carry the old
    // data pointer.
    ctx->current = mpv_event{};
    if (ctx->queue.empty()) {
        // A timeout still returns an event, of type NONE; nullptr is kept for a null or destroyed
        // handle.
        ctx->current.event_id = MPV_EVENT_NONE;
        return &ctx->current;
    }
    // Moved into the handle before the pop, because the C strings handed out below point into
    // these strings and must outlive the queue entry.
    ctx->current_source = std::move(ctx->queue.front());
    ctx->queue.pop_front();
    ctx->current.event_id = ctx->current_source.id;
    if (ctx->current_source.id == MPV_EVENT_LOG_MESSAGE) {
        ctx->current_log.prefix = ctx->current_source.prefix.c_str();
        ctx->current_log.level = ctx->current_source.level.c_str();
        ctx->current_log.text = ctx->current_source.text.c_str();
        ctx->current_log.log_level = ctx->current_source.log_level;
        ctx->current.data = &ctx->current_log;
    }
    return &ctx->current;
}

void mpv_free(void* data) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        record(s, {"mpv_free"});
    }
    std::free(data);
}

const char* mpv_error_string(int error) {
    switch (error) {
    case MPV_ERROR_OPTION_NOT_FOUND: return "option not found";
    case MPV_ERROR_PROPERTY_UNAVAILABLE: return "property unavailable";
    case MPV_ERROR_INVALID_PARAMETER: return "invalid parameter";
    case MPV_ERROR_COMMAND: return "error running command";
    case MPV_ERROR_UNINITIALIZED: return "core not uninitialized";
    default: return "unknown error";
    }
}

// --- control -------------------------------------------------------------------------------

void tw_double_reset(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
    s.settings.clear();
    // The live counts are left alone because existing handles still lower them: zeroing
    // live_clients with one client open would make it -1 at that client's mpv_destroy.
    s.after_destroy = s.terminate = s.created = 0;
}

char* tw_double_calls(void) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::string out;
    for (const auto& call : s.calls) {
        for (std::size_t i = 0; i < call.size(); ++i) {
            // The separator goes between fields only: {"mpv_command", "stop"} becomes mpv_command,
            // 0x1F, stop and a newline.
            if (i) out += '\x1f';
            out += call[i];
        }
        out += '\n';
    }
    // With nothing recorded this is an allocated empty string, not null, and still has to be
    // freed.
    return ::strdup(out.c_str());
}

void tw_double_set(const char* key, const char* value) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Null is stored as an entry without a value rather than erasing the key, which is what lets a
    // "property:" preset mean none.
    s.settings[key] = value ? std::optional<std::string>(value) : std::nullopt;
}

void tw_double_emit_log(const char* prefix, const char* level, int log_level, const char* text) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& h : s.handles) {
        // Destroyed handles stay in the list, so they have to be skipped here.
        if (!h->dead && h->wants_log)
            h->queue.push_back({MPV_EVENT_LOG_MESSAGE, prefix, level, text, static_cast<mpv_log_level>(log_level)});
    }
    s.changed.notify_all();
}

long tw_double_counter(const char* name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::string n = name;
    if (n == "after_destroy") return s.after_destroy;
    if (n == "terminate") return s.terminate;
    if (n == "live_cores") return s.live_cores;
    if (n == "live_clients") return s.live_clients;
    if (n == "create") return s.created;
    // Sets a misspelt counter name apart from a counter that is 0.
    return -1;
}

}  // extern "C"
