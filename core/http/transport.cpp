/*
 * Runs HTTP GET requests on one thread that drives a curl multi handle. submit wraps a job in a
 * shared Transfer and queues it; the loop in run starts queued work, lets curl move data, collects
 * ended handles and checks for silent ones before it sleeps. Curl calls on_header and on_body,
 * which fill the Transfer and note a failure or a redirect. on_done reads those notes first, then
 * either finishes the request or lets follow start the next hop on a fresh easy handle. While the
 * loop runs, other threads share only the command queue and the stop flag with it, under mutex_.
 */
#include "core/http/transport.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <boost/url/parse.hpp>
#include <pthread.h>

#include "base/ascii.hpp"
#include "core/base_names.hpp"
#include "core/http/curl_lib.hpp"

namespace wallpaper_core::http::detail {
namespace {

using Clock = std::chrono::steady_clock;
namespace hlog = base::log;
constexpr std::string_view kLogTarget = "wallpaper_core::http";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // CR and LF go too, so a raw header line loses its line end and the blank line that closes a
    // head becomes an empty text, which on_header looks for.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The scheme of an absolute URL in lower case, or nothing when the text is not one.
std::optional<std::string> url_scheme(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    return base::to_ascii_lower(parsed->scheme());
}

std::string duration_text(std::chrono::milliseconds d) {
    // 30000 ms reads "30 seconds", while 1500 ms stays "1500 ms" rather than being rounded.
    if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

bool is_redirect(long status) {
    // Other 3xx answers, such as 304, are not followed; they go through the status rule like any
    // final response.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool status_refused(StatusRule rule, long status) {
    switch (rule) {
    case StatusRule::accept_all: return false;
    case StatusRule::fail_client_and_server_errors: return status >= 400 && status <= 599;
    case StatusRule::require_success: return status < 200 || status > 299;
    }
    // Reached only by a value outside the enum.
    return false;
}

// `location` resolved against `base` by curl's own URL parser, as curl would follow it; an
// empty text when it does not resolve (the redirect is then refused).
std::string resolve_location(const CurlApi& curl, const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(curl.curl_url(), curl.curl_url_cleanup);
    if (!u || curl.curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl.curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    char* out = nullptr;
    if (curl.curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
    // The text belongs to curl and must be returned through curl_free, hence the copy.
    std::string resolved(out);
    curl.curl_free(out);
    return resolved;
}

HttpError make_error(ErrorKind kind, std::string message, bool timed_out = false) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    e.timed_out = timed_out;
    return e;
}

// One request, across its redirect hops. Touched only on the I/O thread.
struct Transfer {
    const CurlApi* curl = nullptr;
    TransferJob job;
    std::string url;  // the hop being fetched
    int redirects = 0;
    std::uint64_t cancel_hook = 0;

    CURL* easy = nullptr;
    // Curl keeps a pointer to this list instead of copying it, so it is freed only after the easy
    // handle has been cleaned up.
    curl_slist* connect_to = nullptr;
    // Curl writes into this buffer while the handle lives. The Transfer must therefore stay at one
    // address, which the shared_ptr ensures.
    char errbuf[CURL_ERROR_SIZE] = {};
    Clock::time_point hop_start;
    Clock::time_point last_byte;
    // Per hop: false until a header or body byte arrives. It tells check_idle whether to measure
    // from last_byte or from the moment the request went out.
    bool any_byte = false;

    // The response being read.
    long status = 0;
    std::string reason;
    std::optional<std::uint64_t> content_length;
    bool length_unknown = false;  // Transfer-Encoding present
    std::string content_type;
    std::string location;
    // Set once the final head has been accepted. From then on header lines count as trailers, and
    // errors are reported as ErrorKind::body instead of ErrorKind::request.
    bool head_done = false;
    // Holds an empty text when the Location did not resolve; follow then finds no scheme in it and
    // refuses the redirect.
    std::optional<std::string> redirect_to;
    // The real reason when a callback stops the transfer. Curl itself would only report that the
    // callback failed, so on_done looks here before it looks at curl's code.
    std::optional<HttpError> failure;
    ResponseHead head;
    std::uint64_t received = 0;
    bool finished = false;

    void mark_byte() {
        last_byte = Clock::now();
        any_byte = true;
    }

    void reset_response() {
        // Runs at every status line as well as at the start of a hop, so fields of an interim
        // answer never leak into the final head.
        status = 0;
        reason.clear();
        content_length.reset();
        length_unknown = false;
        content_type.clear();
        location.clear();
    }

    // End of a header block; false ends the transfer (a redirect to follow or a failure).
    bool complete_head() {
        if (status >= 100 && status < 200) {  // interim answer, the real head follows
            reset_response();
            return true;
        }
        // A redirect status without a Location is treated as a final response and judged by the
        // status rule. With a Location, the sink never sees this head.
        if (is_redirect(status) && !location.empty()) {
            redirect_to = resolve_location(*curl, url, location);
            return false;
        }
        head.status = status;
        // HTTP/2 and later send no reason phrase, so the standard one fills the gap.
        head.reason = reason.empty() ? std::string(reason_phrase(status)) : reason;
        head.content_length = length_unknown ? std::nullopt : content_length;
        head.content_type = content_type;
        head.url = url;
        // Judged before on_head, so a refused status never reaches the sink and a download opens
        // no file for it.
        if (status_refused(job.request.status_rule, status)) {
            HttpError e = make_error(ErrorKind::status, status_error_text(head));
            e.status = status;
            failure = std::move(e);
            return false;
        }
        if (job.sink.on_head) {
            HttpStatus r = job.sink.on_head(head);
            if (!r) {
                failure = std::move(r.error());
                return false;
            }
        }
        head_done = true;
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * count;
        t->mark_byte();
        if (t->head_done) return len;  // trailers of a chunked body
        std::string_view line = trim(std::string_view(data, len));
        if (line.starts_with("HTTP/")) {
            t->reset_response();
            // "HTTP/1.1 404 Not Found" gives code 404 and reason "Not Found". "HTTP/2 200" gives
            // 200 and an empty reason, which complete_head replaces.
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view rest = line.substr(sp + 1);
                long code = 0;
                size_t i = 0;
                while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') code = code * 10 + (rest[i++] - '0');
                t->status = code;
                t->reason = std::string(trim(rest.substr(i)));
            }
            return len;
        }
        if (line.empty()) {
            // Falls back to curl's own record when no code could be read from a status line.
            if (t->status == 0) t->curl->curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
            // Returning a count other than len makes curl end the transfer. on_done then finds
            // redirect_to or failure set and ignores the resulting curl error.
            return t->complete_head() ? len : 0;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return len;
        std::string_view name = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (base::ascii_iequals(name, "content-length")) {
            std::uint64_t n = 0;
            // The largest number of 19 digits is below 2^64, so an accepted value cannot have
            // overflowed n. A longer or non-numeric value makes the length unknown.
            bool ok = !value.empty() && value.size() <= 19;
            for (char c : value) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + static_cast<std::uint64_t>(c - '0');
            }
            // Repeated headers with the same number are accepted; 5 followed by 6 makes the length
            // unknown, and complete_head then drops it.
            if (ok && (!t->content_length || *t->content_length == n)) t->content_length = n;
            else t->length_unknown = true;
        } else if (base::ascii_iequals(name, "transfer-encoding")) {
            t->length_unknown = true;
        } else if (base::ascii_iequals(name, "content-type") && t->content_type.empty()) {
            // "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon find gives npos
            // and the whole value is kept. The first header that yields a type wins.
            t->content_type = base::to_ascii_lower(trim(value.substr(0, value.find(';'))));
        } else if (base::ascii_iequals(name, "location") && t->location.empty()) {
            t->location = std::string(value);
        }
        return len;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * count;
        if (len == 0) return 0;
        t->mark_byte();
        if (!t->head_done) {
            t->failure = make_error(ErrorKind::request, "response body without a head");
            return 0;
        }
        // Stops handing data to the sink as soon as the flag is set, even if the queued CancelCmd
        // has not been reached yet.
        if (t->job.request.cancel.cancelled()) {
            t->failure = make_error(ErrorKind::cancelled, "request canceled");
            return 0;
        }
        if (t->job.sink.on_data) {
            HttpStatus r = t->job.sink.on_data(std::span<const char>(data, len));
            if (!r) {
                t->failure = std::move(r.error());
                return 0;
            }
        }
        // Counts only pieces the sink accepted; on_done compares this total with the announced
        // length.
        t->received += len;
        return len;
    }
};

struct SubmitCmd {
    // Owns the transfer while it waits in the queue; before start, nothing else keeps it alive.
    std::shared_ptr<Transfer> transfer;
};
struct CancelCmd {
    // Weak, so a cancel that arrives late does not prolong a transfer. If it is already gone, lock
    // gives null and the command is dropped.
    std::weak_ptr<Transfer> transfer;
};
using Command = std::variant<SubmitCmd, CancelCmd>;

class MultiTransport final : public Transport {
public:
    explicit MultiTransport(const CurlApi& curl) : curl_(curl) {
        multi_ = curl_.curl_multi_init();
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
        // Started in the constructor body, when every member is initialised, including those
        // declared after thread_ that the loop uses at once.
        thread_ = std::thread([this] { run(); });
    }

    ~MultiTransport() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // The loop may be asleep in curl_multi_poll; without the wake-up the join would wait until
        // that sleep ends.
        curl_.curl_multi_wakeup(multi_);
        // After the join no other thread uses active_ or the handles, so the clean-up below needs
        // no lock. Easy handles leave the multi handle before it is destroyed.
        if (thread_.joinable()) thread_.join();
        // Transfers still running at exit are dropped without their completions.
        for (auto& [easy, t] : active_) {
            curl_.curl_multi_remove_handle(multi_, easy);
            curl_.curl_easy_cleanup(easy);
            curl_.curl_slist_free_all(t->connect_to);
        }
        curl_.curl_multi_cleanup(multi_);
    }

    void submit(TransferJob job) override {
        auto t = std::make_shared<Transfer>();
        t->curl = &curl_;
        t->job = std::move(job);
        t->url = t->job.request.url;
        post(SubmitCmd{std::move(t)});
    }

private:
    void post(Command cmd) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(cmd));
        }
        // Curl remembers a wake-up sent while nobody is polling and makes the next poll return at
        // once, so a command queued just before the loop goes to sleep is not left waiting.
        curl_.curl_multi_wakeup(multi_);
    }

    void run() {
        pthread_setname_np(pthread_self(), "http-io");
        for (;;) {
            std::deque<Command> cmds;
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                // Commands are taken out in one swap and run without the lock. start may run a
                // cancel hook on this very thread, and that hook calls post, which locks mutex_
                // again.
                cmds.swap(queue_);
            }
            for (auto& cmd : cmds) {
                if (auto* s = std::get_if<SubmitCmd>(&cmd)) start(std::move(s->transfer));
                else if (auto t = std::get<CancelCmd>(cmd).transfer.lock()) cancel(t);
            }
            int running = 0;
            // Runs after the commands, so transfers started above make their first progress in the
            // same round.
            curl_.curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_.curl_multi_info_read(multi_, &left)) {
                // The handle and code are passed on by value, because finishing removes the handle
                // from the multi and the message is no longer valid after that.
                if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
            }
            // Comes after curl has delivered pending data, so bytes that had already arrived
            // refresh last_byte before a transfer is judged silent.
            int wait_ms = check_idle(Clock::now());
            curl_.curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    void start(std::shared_ptr<Transfer> t) {
        // The hook sits in the token that the transfer itself owns. A strong pointer in it would
        // form a cycle and keep the transfer alive until the hook is removed.
        std::weak_ptr<Transfer> weak = t;
        // The hook first, then the flag: a cancel racing with this start is seen by one of them.
        t->cancel_hook = t->job.request.cancel.add_hook([this, weak] { post(CancelCmd{weak}); });
        // If the token fired earlier, the hook has already queued a CancelCmd as well. That one
        // later finds the transfer finished or gone, so done still runs once.
        if (t->job.request.cancel.cancelled()) {
            finish(t, make_error(ErrorKind::cancelled, "request canceled"));
            return;
        }
        auto scheme = url_scheme(t->url);
        if (!scheme) {
            finish(t, make_error(ErrorKind::request, fmt::format("invalid URL ({})", redact_url(t->url))));
            return;
        }
        if (*scheme != "http" && *scheme != "https") {
            finish(t, make_error(ErrorKind::request, fmt::format("unsupported URL scheme: {}", *scheme)));
            return;
        }
        if (t->job.request.guard) {
            Result<std::string> judged = t->job.request.guard(t->url);
            if (!judged) {
                finish(t, make_error(ErrorKind::request, judged.error().message()));
                return;
            }
            // From here on the guard's text is the address that is contacted, shown in messages
            // and used as the base for a relative redirect.
            t->url = std::move(*judged);
        }
        start_hop(t);
    }

    void start_hop(const std::shared_ptr<Transfer>& t) {
        hlog::debug(kLogTarget, "GET {}", redact_url(t->url));
        t->easy = curl_.curl_easy_init();
        if (!t->easy) {
            finish(t, make_error(ErrorKind::request, "curl_easy_init failed"));
            return;
        }
        // All per-hop state starts afresh, while redirects, the cancel hook and the job carry over
        // from hop to hop.
        t->reset_response();
        t->head_done = false;
        t->redirect_to.reset();
        t->received = 0;
        t->errbuf[0] = '\0';
        t->any_byte = false;
        t->hop_start = Clock::now();

        const ClientOptions& o = t->job.options;
        CURL* e = t->easy;
        CURLcode rc = CURLE_OK;
        // The first option that fails is kept in rc and the later ones are skipped, so one check
        // after the last option is enough. curl_easy_setopt is variadic and does not convert its
        // arguments, so numbers must be passed as long.
        auto set = [&](auto option, auto value) {
            if (rc == CURLE_OK) rc = curl_.curl_easy_setopt(e, option, value);
        };
        set(CURLOPT_URL, t->url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
        set(CURLOPT_ERRORBUFFER, t->errbuf);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_HTTPGET, 1L);
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is no response head
        set(CURLOPT_USERAGENT, o.user_agent.c_str());
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
        if (o.low_speed_bytes > 0) {
            set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(o.low_speed_bytes));
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
        }
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
        if (!t->job.connect_to.empty()) {
            for (const auto& entry : t->job.connect_to)
                t->connect_to = curl_.curl_slist_append(t->connect_to, entry.c_str());
            set(CURLOPT_CONNECT_TO, t->connect_to);
        }
        // Without a file name the option is left alone and curl keeps its default CA store.
        if (!t->job.ca_file.empty()) set(CURLOPT_CAINFO, t->job.ca_file.c_str());
        if (rc != CURLE_OK) {
            finish(t, make_error(ErrorKind::request, curl_.curl_easy_strerror(rc)));
            return;
        }
        CURLMcode mc = curl_.curl_multi_add_handle(multi_, e);
        if (mc != CURLM_OK) {
            // finish also releases the easy handle here; it is not yet in active_, and erasing an
            // absent key does nothing.
            finish(t, make_error(ErrorKind::request, curl_.curl_multi_strerror(mc)));
            return;
        }
        // The map's reference keeps the Transfer alive while curl holds raw pointers to it in the
        // callback data.
        active_[e] = t;
    }

    // Ends the current hop's easy handle without touching the transfer's outcome.
    void release_hop(Transfer& t) {
        // No handle is open before the first hop or after an earlier release, so finish can be
        // called at any stage.
        if (!t.easy) return;
        // Drops the map's reference, so the caller must hold a shared_ptr of its own or t could be
        // destroyed in the middle of this function.
        active_.erase(t.easy);
        curl_.curl_multi_remove_handle(multi_, t.easy);
        curl_.curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_.curl_slist_free_all(t.connect_to);
        t.connect_to = nullptr;
    }

    void finish(const std::shared_ptr<Transfer>& t, HttpResult<FetchResult> result) {
        // A transfer completes once. A later cancel or time-out for the same transfer ends here.
        if (t->finished) return;
        release_hop(*t);
        t->finished = true;
        t->job.request.cancel.remove_hook(t->cancel_hook);
        // The completion is moved out, and the sink and guard are emptied, before done runs. What
        // the callbacks captured is thus let go even if something still holds the Transfer.
        FetchDone done = std::move(t->job.done);
        t->job.sink = {};
        t->job.request.guard = {};
        // An exception that left the thread's function would end the whole process, so it is
        // logged here and the loop goes on with the other transfers.
        try {
            if (done) done(std::move(result));
        } catch (const std::exception& e) {
            hlog::error(kLogTarget, "http completion threw: {}", e.what());
        } catch (...) {
            hlog::error(kLogTarget, "http completion threw");
        }
    }

    void finish(const std::shared_ptr<Transfer>& t, HttpError error) {
        finish(t, HttpResult<FetchResult>(std::unexpect, std::move(error)));
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        if (t->finished) return;
        finish(t, make_error(ErrorKind::cancelled, "request canceled"));
    }

    void on_done(CURL* easy, CURLcode code) {
        auto it = active_.find(easy);
        if (it == active_.end()) return;
        // A copy, not a reference into the map: finish and follow erase the map entry while they
        // still use the transfer.
        std::shared_ptr<Transfer> t = it->second;
        if (t->failure) {
            HttpError e = std::move(*t->failure);
            t->failure.reset();
            finish(t, std::move(e));
            return;
        }
        if (t->redirect_to) {
            follow(t);
            return;
        }
        // Curl uses the same code for a connect time-out and for the low-speed limit, so connected
        // separates them. It must be asked now, since finish destroys the handle. A connect
        // time-out falls through to the general case below.
        if (code == CURLE_OPERATION_TIMEDOUT && t->job.options.low_speed_bytes > 0 && connected(easy)) {
            // No overall time-out is set, so once connected only the low-speed limit times out.
            const ClientOptions& o = t->job.options;
            HttpError e = make_error(t->head_done ? ErrorKind::body : ErrorKind::request,
                                     fmt::format("transfer too slow: less than {} bytes per second for {} ({})",
                                                 o.low_speed_bytes, duration_text(o.low_speed_time),
                                                 redact_url(t->url)),
                                     true);
            e.too_slow = true;
            finish(t, std::move(e));
            return;
        }
        if (code != CURLE_OK) {
            // The error buffer usually says more than the generic text of the code; it is empty
            // when curl wrote nothing for this hop.
            std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_.curl_easy_strerror(code));
            ErrorKind kind = t->head_done ? ErrorKind::body : ErrorKind::request;
            finish(t, make_error(kind, fmt::format("{} ({})", text, redact_url(t->url)),
                                 code == CURLE_OPERATION_TIMEDOUT));
            return;
        }
        if (!t->head_done) {
            finish(t, make_error(ErrorKind::request, fmt::format("no response head ({})", redact_url(t->url))));
            return;
        }
        // Bodies are not decompressed, so the two counts are comparable: 600 bytes received of
        // 1000 announced is an error. With an unknown length there is nothing to compare.
        if (t->head.content_length && t->received != *t->head.content_length) {
            finish(t, make_error(ErrorKind::body,
                                 fmt::format("response body ended after {} of {} bytes ({})", t->received,
                                             *t->head.content_length, redact_url(t->url))));
            return;
        }
        finish(t, FetchResult{t->head, t->received});
    }

    // The request went out: past the connect time-out.
    bool connected(CURL* easy) const {
        curl_off_t pre = 0;
        curl_.curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        return pre > 0;
    }

    void follow(const std::shared_ptr<Transfer>& t) {
        std::string next = std::move(*t->redirect_to);
        t->redirect_to.reset();
        std::string from = t->url;
        // The old handle goes first, since its redirect response is of no more use. The finish
        // calls below then find no handle left to release.
        release_hop(*t);
        const Request& req = t->job.request;
        // With max_redirects = 2 the counter is 0 and 1 at the first two redirects, which are
        // followed, and 2 at the third, which is refused.
        if (t->redirects >= t->job.options.max_redirects) {
            finish(t, make_error(ErrorKind::request,
                                 fmt::format("too many redirects (more than {}) ({})", t->job.options.max_redirects,
                                             redact_url(from))));
            return;
        }
        ++t->redirects;
        auto scheme = url_scheme(next);
        if (!scheme || (*scheme != "http" && *scheme != "https")) {
            finish(t, make_error(ErrorKind::request,
                                 fmt::format("redirect to an unsupported address refused ({})", redact_url(next))));
            return;
        }
        // Compares with the address of the hop just left, not with the first URL, so a downgrade
        // is caught at whichever hop it happens.
        if (!req.allow_https_to_http && *scheme == "http" && url_scheme(from) == "https") {
            finish(t, make_error(ErrorKind::request,
                                 fmt::format("redirect from https to http refused ({})", redact_url(next))));
            return;
        }
        if (req.guard) {
            Result<std::string> judged = req.guard(next);
            if (!judged) {
                finish(t, make_error(ErrorKind::request, fmt::format("redirect refused ({}): {}", redact_url(next),
                                                                     judged.error().message())));
                return;
            }
            // The guard's text replaces the target, just as start does for the first address.
            next = std::move(*judged);
        }
        hlog::debug(kLogTarget, "redirect {} -> {}", redact_url(from), redact_url(next));
        t->url = std::move(next);
        start_hop(t);
    }

    // Ends transfers whose data stopped for longer than their read time-out; gives how
    // long the loop may sleep before the next such check is due.
    int check_idle(Clock::time_point now) {
        constexpr auto kMaxSleep = std::chrono::milliseconds(1000);
        auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxSleep);
        // Collected first and ended after the loop, because finish erases from active_ and would
        // invalidate the iterator in use.
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto& [easy, t] : active_) {
            Clock::time_point ref;
            if (t->any_byte) {
                ref = t->last_byte;
            } else {
                curl_off_t pre = 0;  // µs from the start of the hop until the request went out
                curl_.curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
                // Such a transfer does not shorten the sleep. Once it is connected, a check at
                // most one second later starts to measure it.
                if (pre == 0) continue;  // still connecting: the connect time-out governs
                ref = t->hop_start + std::chrono::microseconds(pre);
            }
            auto deadline = ref + t->job.options.read_timeout;
            if (now >= deadline) {
                expired.push_back(t);
            } else {
                // The cast drops fractions of a millisecond, so 0.4 ms left would give 0; the
                // extra millisecond makes the loop wake after the deadline, not just before it.
                // With 300 ms left the sleep is at most 301 ms.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                            std::chrono::milliseconds(1);
                sleep = std::min(sleep, left);
            }
        }
        for (auto& t : expired) {
            ErrorKind kind = t->head_done ? ErrorKind::body : ErrorKind::request;
            finish(t, make_error(kind,
                                 fmt::format("operation timed out: no data received for {} ({})",
                                             duration_text(t->job.options.read_timeout), redact_url(t->url)),
                                 true));
        }
        // Never 0, so the loop does not spin; kMaxSleep keeps it at 1000 ms or less.
        return static_cast<int>(std::max<std::int64_t>(sleep.count(), 1));
    }

    const CurlApi& curl_;
    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;  // guards queue_ and stop_
    std::deque<Command> queue_;
    bool stop_ = false;
    // Holds the transfers whose current hop is attached to the multi handle. A transfer leaves it
    // between two hops and when it finishes.
    std::map<CURL*, std::shared_ptr<Transfer>> active_;  // I/O thread only
};

}  // namespace

Result<Transport*> Transport::instance() {
    struct Holder {
        std::unique_ptr<MultiTransport> transport;
        std::string error;
    };
    // A function-local static is initialised once even when several threads call at the same time.
    // A failure is stored too, so later calls return the same text and do not try again.
    static Holder holder = [] {
        Holder h;
        Result<const CurlApi*> curl = curl_api();
        if (!curl) {
            h.error = curl.error().message();
            return h;
        }
        try {
            // Catches what the constructor throws, whether the multi handle or the thread cannot
            // be created, and turns it into the stored error text.
            h.transport = std::make_unique<MultiTransport>(**curl);
        } catch (const std::exception& e) {
            h.error = fmt::format("cannot start the HTTP thread: {}", e.what());
        }
        return h;
    }();
    if (!holder.transport) return fail(Error(holder.error));
    // The static holder keeps ownership, so callers must not delete the pointer.
    return holder.transport.get();
}

}  // namespace wallpaper_core::http::detail
