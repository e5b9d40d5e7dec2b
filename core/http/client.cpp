/*
 * Holds the client side of HTTP: cancellation, checked client options, handing requests to the
 * shared transport, and texts for errors and logs. A fetch packs the client's settings, the
 * request and its callbacks into one job and submits it. Copies of a CancelToken share one state,
 * so cancelling through one is seen by all, and hooks let other code react at once.
 */
#include "core/http/client.hpp"

#include <mutex>
#include <vector>

#include "core/http/transport.hpp"

namespace wallpaper_core::http {

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    // Set before the hooks are gathered. Together with add_hook, which inserts first and tests the
    // flag after, this ensures that a hook added during a cancel is not missed.
    state_->flag.store(true);
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, hook] : state_->hooks) hooks.push_back(hook);
    }
    // Run on copies and outside the lock, so a hook may add or remove hooks without a deadlock.
    // Each call to cancel runs the registered hooks again.
    for (const auto& hook : hooks) hook();
}

bool CancelToken::cancelled() const noexcept { return state_->flag.load(); }

std::uint64_t CancelToken::add_hook(std::function<void()> hook) const {
    std::uint64_t id;
    {
        std::lock_guard lock(state_->mutex);
        id = state_->next_id++;
        state_->hooks.emplace(id, hook);
    }
    // Covers a token that was cancelled before the hook was added. If a cancel falls between the
    // insert and this test, the hook can run twice, so hooks must bear repeated calls.
    if (cancelled()) hook();
    return id;
}

// An unknown id is ignored. A cancel that has already copied the hook may still run it after this
// returns, so what the hook uses must outlive that.
void CancelToken::remove_hook(std::uint64_t id) const {
    std::lock_guard lock(state_->mutex);
    state_->hooks.erase(id);
}

// The way to a client with checked options. A redirect limit of 0 is accepted, and the low-speed
// time matters only when a low-speed byte limit is set.
Result<Client> Client::create(ClientOptions options) {
    if (options.connect_timeout.count() <= 0 || options.read_timeout.count() <= 0)
        return fail("time-outs must be positive");
    if (options.max_redirects < 0) return fail("the redirect limit must not be negative");
    if (options.low_speed_bytes > 0 && options.low_speed_time.count() <= 0)
        return fail("the low-speed time must be positive");
    return Client(std::move(options));
}

void Client::fetch(Request request, BodySink sink, FetchDone done) const {
    Result<detail::Transport*> transport = detail::Transport::instance();
    if (!transport) {
        HttpError e;
        e.message = transport.error().message();
        // Without a transport, done runs on the caller's thread before fetch returns, so callers
        // must not hold a lock that done needs.
        if (done) done(HttpResult<FetchResult>(std::unexpect, std::move(e)));
        return;
    }
    detail::TransferJob job;
    job.options = options_;
    job.connect_to = connect_to_;
    job.ca_file = ca_file_;
    job.request = std::move(request);
    job.sink = std::move(sink);
    job.done = std::move(done);
    (*transport)->submit(std::move(job));
}

std::string redact_url(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    size_t auth_begin = scheme_end + 3;
    size_t auth_end = url.find_first_of("/?#", auth_begin);
    if (auth_end == std::string_view::npos) auth_end = url.size();
    // Searches backwards from the last character of the authority, so an "@" in the path or query
    // is not taken for the end of the user-info.
    size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
    if (at == std::string_view::npos || at < auth_begin) return std::string(url);
    std::string out(url.substr(0, auth_begin));
    out += url.substr(at + 1);
    return out;
}

std::string url_for_log(std::string_view url) { return redact_url(url.substr(0, url.find_first_of("?#"))); }

std::string_view reason_phrase(long status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status gives an empty text, not an error, so callers must be ready for one.
    default: return "";
    }
}

std::string status_error_text(const ResponseHead& head) {
    // Without a reason the number stands alone, which avoids a stray space: "404 Not Found" or
    // just "404". The URL in the text keeps its query.
    std::string status = head.reason.empty() ? fmt::format("{}", head.status)
                                             : fmt::format("{} {}", head.status, head.reason);
    return fmt::format("HTTP status {} for url ({})", status, redact_url(head.url));
}

}  // namespace wallpaper_core::http
