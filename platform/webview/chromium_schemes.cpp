// The scheme answers: intercepted requests handed to the framework, and the answers sent back in
// the pause itself or through the loopback relay, large bodies cut to the byte ranges asked for.
#include "platform/webview/chromium_internal.hpp"

#include <cctype>
#include <cstring>

#include "base/ascii.hpp"

namespace webview::chromium {

namespace {
// Over the pipe, bodies above this are sent as partial answers to requests that ask for byte
// ranges; through the relay they go whole.
constexpr std::uint64_t range_chunk_limit = 16ull << 20;
// The browser refuses pipe messages of about 100 MB; base64 makes 64 MiB about 85 MB.
constexpr std::uint64_t message_body_limit = 64ull << 20;
// "bytes=S-[E]" → S, E.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(const std::string& v) {
    if (v.rfind("bytes=", 0) != 0) return std::nullopt;
    auto rest = v.substr(6);
    auto dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        std::uint64_t s = std::stoull(rest.substr(0, dash));
        std::optional<std::uint64_t> e;
        if (dash + 1 < rest.size() && std::isdigit(static_cast<unsigned char>(rest[dash + 1])))
            e = std::stoull(rest.substr(dash + 1));
        return std::pair{s, e};
    } catch (...) {
        return std::nullopt;
    }
}

// "bytes a-b/N".
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::string>> parse_content_range(const std::string& v) {
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    auto dash = v.find('-', 6), slash = v.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
    try {
        return std::tuple{std::stoull(v.substr(6, dash - 6)), std::stoull(v.substr(dash + 1, slash - dash - 1)),
                          v.substr(slash + 1)};
    } catch (...) {
        return std::nullopt;
    }
}

void set_header(Headers& headers, std::string_view name, std::string value) {
    for (auto& h : headers) {
        if (find_header({h}, name)) {
            h.value = std::move(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::move(value)});
}

// Skips `n` bytes of a source (a handler that answered a ranged request with the whole body).
void skip(BodySource& s, std::uint64_t n) {
    char buf[65536];
    while (n > 0) {
        auto got = s.read(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf)));
        if (got == 0) return;
        n -= got;
    }
}

struct StringBody : BodySource {
    explicit StringBody(std::string b) : body(std::move(b)) {}
    std::uint64_t size() const override { return body.size(); }
    std::size_t read(char* buf, std::size_t n) override {
        n = std::min(n, body.size() - at);
        std::memcpy(buf, body.data() + at, n);
        at += n;
        return n;
    }
    std::string body;
    std::size_t at = 0;
};

// The relay's addresses are good for one request, so a copy of the answer in the browser's HTTP
// cache is never read; making it costs a pass over every byte. The handler's own directives stay.
void forbid_storing(Headers& headers) {
    for (auto& h : headers) {
        if (!base::ascii_iequals(h.name, "Cache-Control")) continue;
        if (base::to_ascii_lower(h.value).find("no-store") == std::string::npos)
            h.value += h.value.empty() ? "no-store" : ", no-store";
        return;
    }
    headers.push_back({"Cache-Control", "no-store"});
}

}  // namespace

void Browser::request_paused(const std::shared_ptr<View>& v, const std::string& sid, const json::object& params) {
    if (params.contains("responseErrorReason") || params.contains("responseStatusCode")) {
        response_paused(v, sid, params);
        return;
    }
    std::string rid = str_of(params, "requestId");
    auto* req_v = params.if_contains("request");
    if (!req_v || !req_v->is_object()) return;
    const auto& req = req_v->as_object();
    Request request;
    request.method = str_of(req, "method");
    request.url = str_of(req, "url");
    request.webview_label = v->label;
    if (auto* h = req.if_contains("headers"); h && h->is_object())
        for (auto& [k, val] : h->as_object())
            if (val.is_string()) request.headers.push_back({std::string(k), std::string(val.as_string())});
    if (auto* entries = req.if_contains("postDataEntries"); entries && entries->is_array()) {
        for (auto& e : entries->as_array())
            if (e.is_object()) request.body += base64_decode(str_of(e.as_object(), "bytes"));
    } else {
        request.body = str_of(req, "postData");
    }
    // The browser leaves out bodies too large for the message; such a request has one we never saw.
    const auto* post_flag = req.if_contains("hasPostData");
    const bool has_post_data = post_flag && post_flag->is_bool() && post_flag->as_bool();
    auto range = find_header(request.headers, "Range");
    if (auto* relay = engine.relay_if_started(); relay && relay->owns(request.url)) {
        pipe->send("Fetch.continueRequest", {{"requestId", rid}}, sid);  // already answered: ours to relay
        return;
    }

    if (request.method == "GET" && serve_waiting_answer(sid, rid, request.url)) return;
    if (request.url == v->boot_url()) {
        std::string replaced, page;
        bool redirect;
        {
            std::lock_guard lock(v->mutex);
            v->boot_served = true;
            redirect = v->phase == View::Phase::Booting && v->boot_redirects_to(v->url);
            if (redirect) replaced = std::exchange(v->boot_request, rid);
            // The second load of the bootstrap page can come after the first was already sent on
            // (a loaded browser runs it late): it replaces the real page's load, so it goes on too.
            if (v->phase == View::Phase::Ready && v->boot_redirects_to(v->url)) page = v->url;
            else if (v->phase == View::Phase::Ready) v->boot_again = true;
        }
        if (!page.empty()) {
            pipe->fulfill(sid, rid, 302, {{"Location", page}, {"Cache-Control", "no-store"}}, nullptr, 0, {});
            return;
        }
        if (redirect) {
            // A second load of the bootstrap page took the place of the first.
            if (!replaced.empty())
                pipe->send("Fetch.failRequest", {{"requestId", replaced}, {"errorReason", "Aborted"}}, sid);
            v->go_on_when_booted();
            return;
        }
        v->serve_boot_page(sid, rid);
        return;
    }
    if (request.url.rfind(fmt::format("http://{}.localhost/", boot_host), 0) == 0) {
        pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "BlockedByClient"}}, sid);
        return;
    }
    auto core = v->core.lock();
    if (!core) {
        pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}}, sid);
        return;
    }
    auto hosts = engine.host_.intercepted_hosts();
    auto ours = [&] {
        std::string_view rest(request.url);
        if (!rest.starts_with("http://")) return false;
        rest.remove_prefix(7);
        std::string authority(rest.substr(0, rest.find('/')));
        for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& h : hosts) {
            const std::string name = fmt::format("{}.localhost", h);
            // The host itself or a sub-host of it (one label more), with no port.
            if (authority == name) return true;
            if (authority.ends_with("." + name)) {
                const std::string_view label(authority.data(), authority.size() - name.size() - 1);
                if (!label.empty() && label.find_first_of(".:@") == std::string_view::npos) return true;
            }
        }
        return false;
    }();
    std::weak_ptr<Browser> weak = shared_from_this();
    // Documents stay on the pipe: a navigation must never see another address. A POST goes
    // along only with a small body (a page's call): the browser sends that body to the relay again.
    bool relayable = str_of(params, "resourceType") != "Document" &&
                     (request.method == "GET" ||
                      (request.method == "POST" && request.body.size() <= LoopbackRelay::max_request_body &&
                       !(has_post_data && request.body.empty())));
    auto serve = [weak, v, core, sid, rid, request, range, ours, relayable]() {
        auto b = weak.lock();
        if (!b) return;
        if (!ours) {
            b->pipe->send("Fetch.continueRequest", {{"requestId", rid}}, sid);
            return;
        }
        b->engine.host_.handle_request(core, request, Responder([weak, sid, rid, range, relayable](Response r) {
            if (auto b2 = weak.lock()) b2->respond(sid, rid, std::move(r), range, relayable);
        }));
    };
    bool is_document = str_of(params, "resourceType") == "Document";
    bool main_frame;
    View::Phase phase;
    {
        std::lock_guard lock(v->mutex);
        main_frame = sid == v->session && (v->main_frame.empty() || str_of(params, "frameId") == v->main_frame);
        phase = v->phase;
    }
    if (is_document && main_frame && phase == View::Phase::Ready && core->builder.on_navigation) {
        engine.host_.report_navigation(core, request.url, [weak, sid, rid, serve](bool allow) {
            auto b = weak.lock();
            if (!b) return;
            if (allow) serve();
            else b->pipe->send("Fetch.failRequest", {{"requestId", rid}, {"errorReason", "Aborted"}}, sid);
        });
        return;
    }
    serve();
}

void Browser::respond(const std::string& sid, const std::string& rid, Response r, const std::optional<std::string>& range,
                      bool relayable) {
    std::shared_ptr<BodySource> source = r.stream;
    if (!source) source = std::make_shared<StringBody>(std::move(r.body));
    std::uint64_t length = source->size();
    // Small bodies are cheapest in the pause's own answer; larger ones go through the relay.
    LoopbackRelay* relay = nullptr;
    if (relayable && length >= engine.host_.chromium_options().relay_min_body && LoopbackRelay::can_carry(r.status, r.headers))
        relay = engine.relay();
    // Parts are capped only over the pipe, whose messages have a size limit.
    const std::uint64_t part_limit = relay ? std::numeric_limits<std::uint64_t>::max() : range_chunk_limit;
    // Large bodies go in pieces to requests that can take pieces: a partial answer is valid HTTP.
    if (range && length > range_chunk_limit && (r.status == 200 || r.status == 206)) {
        auto asked = parse_range(*range);
        if (r.status == 206) {
            if (auto cr = parse_content_range(find_header(r.headers, "Content-Range").value_or(""));
                cr && length > part_limit) {
                auto [first, last, total] = *cr;
                std::uint64_t end = std::min(last, first + part_limit - 1);
                length = end - first + 1;
                set_header(r.headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, end, total));
            }
        } else if (asked) {
            std::uint64_t total = length, first = std::min(asked->first, total);
            if (first >= total) {
                r = Response{416, {{"Content-Range", fmt::format("bytes */{}", total)}}, "", nullptr};
                source = std::make_shared<StringBody>("");
                length = 0;
                relay = nullptr;
            } else {
                skip(*source, first);
                std::uint64_t last = std::min(asked->second.value_or(total - 1), total - 1);
                if (last - first >= part_limit) last = first + part_limit - 1;
                length = last - first + 1;
                r.status = 206;
                set_header(r.headers, "Content-Range", fmt::format("bytes {}-{}/{}", first, last, total));
            }
        }
    }
    if (find_header(r.headers, "Content-Length")) set_header(r.headers, "Content-Length", std::to_string(length));
    if (relay) {
        forbid_storing(r.headers);
        auto url = relay->offer({r.status, r.headers, source, length});
        if (url) {
            wlog::debug(kChromiumLogTarget, "an answer of {} bytes goes through the relay", length);
            // The browser fetches the answer from the relay; the page still sees its own address.
            pipe->send("Fetch.continueRequest", {{"requestId", rid}, {"url", *url}}, sid,
                       [relay, url = *url](Result<json::object> res) {
                           if (res) return;
                           wlog::debug(kChromiumLogTarget, "continue to the relay failed: {}", res.error().message());
                           relay->revoke(url);
                       });
            return;
        }
        wlog::debug(kChromiumLogTarget, "relay offer failed, the body goes over the pipe: {}", url.error().message());
    }
    if (length > message_body_limit) {
        wlog::error(kChromiumLogTarget, "a response body of {} bytes is too large for the web view", length);
        pipe->fulfill(sid, rid, 507, {{"Content-Type", "text/plain"}}, nullptr, 0,
                      fmt::format("response too large ({} bytes): ask for byte ranges", length));
        return;
    }
    pipe->fulfill(sid, rid, r.status, r.headers, source.get(), length, {}, [](Result<json::object> res) {
        if (!res) wlog::debug(kChromiumLogTarget, "fulfil failed: {}", res.error().message());
    });
}

}  // namespace webview::chromium
