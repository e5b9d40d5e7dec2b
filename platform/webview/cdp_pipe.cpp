/*
 * Carries browser commands and events as NUL-ended JSON over a pair of pipe ends. A sender stores
 * its callback under a fresh id and writes the message under write_mutex_; the reader thread cuts
 * the incoming bytes into messages and matches answers to callbacks by id, while messages without
 * an id go to the event handler. The callback table is shared between senders and reader under
 * calls_mutex_. Callbacks run with that lock released, so they may send again, close the pipe or
 * destroy it.
 */
#include "platform/webview/cdp_pipe.hpp"

#include "base/utf8.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/log.hpp"

namespace webview {

namespace wlog = base::log;

namespace {
// A character's position is its six-bit value; the encoder indexes this and the decoder builds its
// reverse table from it.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns each three bytes into four characters. Without final_block the one or two bytes left over
// are not encoded, so the caller must keep them for the next block. With it they are padded: "M"
// gives "TQ==" and "Ma" gives "TWE=".
void encode_into(const unsigned char* in, std::size_t n, std::string& out, bool final_block) {
    std::size_t full = n / 3 * 3;
    for (std::size_t i = 0; i < full; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out.push_back(alphabet[v >> 18]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (!final_block || full == n) return;
    unsigned v = in[full] << 16;
    if (n - full == 2) v |= in[full + 1] << 8;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(n - full == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
}
}  // namespace

std::string base64_encode(std::string_view data) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    encode_into(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, true);
    return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TQ==", T is 19 and Q
// is 16, so v is 1232 with 12 bits; shifted right by 4 that is 77, "M", and the 4 spare bits are
// dropped.
std::string base64_decode(std::string_view text) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        int d = table[static_cast<unsigned char>(c)];
        // Padding, line breaks and other characters outside the alphabet are skipped, not
        // reported.
        if (d < 0) continue;
        // Old high bits shift out of v harmlessly, since only the newest bits are still read.
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((v >> bits) & 0xff));
        }
    }
    return out;
}

namespace {
// The pipe whose reader runs on this thread.
thread_local const CdpPipe* t_reading = nullptr;
}  // namespace

CdpPipe::CdpPipe(int write_fd, int read_fd, EventHandler on_event, std::function<void()> on_close)
    : write_fd_(write_fd), read_fd_(read_fd), on_event_(std::move(on_event)), on_close_(std::move(on_close)) {
    // A write to the pipe of a browser that has just died must fail with EPIPE, not end the
    // process that owns every wallpaper (spawned children get the default handler back).
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    // Must exist before the thread starts, as the reader polls it from its first turn.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // The thread holds its own share of the flag, so it can still read it after the pipe is gone.
    thread_ = std::thread([this, destroyed = destroyed_] { reader(*destroyed); });
}

// Takes one of two ways. On the reader's own thread it cannot join itself, so it raises the flag
// and detaches; elsewhere close() waits for the reader first. Both descriptors given to the
// constructor are closed by the pipe.
CdpPipe::~CdpPipe() {
    if (t_reading == this) {
        // One of our own callbacks let go of us: the reader stops as soon as it returns.
        destroyed_->store(true);
        {
            std::lock_guard lock(write_mutex_);
            if (write_fd_ >= 0) ::close(write_fd_);
        }
        thread_.detach();
    } else {
        // Must come before read_fd_ is closed, or the reader could poll a number already reused
        // for another file.
        close();
    }
    ::close(read_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void CdpPipe::close() {
    {
        std::lock_guard lock(write_mutex_);
        if (write_fd_ >= 0) {
            ::close(write_fd_);
            // Later writes see -1 and fail, and a second close() does not close the number again.
            write_fd_ = -1;
        }
    }
    // A browser that has ended has left its last words in the pipe; one that somehow keeps its
    // end open must not hold us here, so the reader takes what is there and stops.
    if (wake_fd_ >= 0) {
        // The reader never drains this counter, so the wake-up is not lost if it is busy in a
        // callback or still has data to read.
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (t_reading == this) return;  // the reader ends after the callback that called this
    // Two threads may not join the same thread at once; the second waits here and then finds
    // nothing to join.
    std::lock_guard lock(join_mutex_);
    if (thread_.joinable()) thread_.join();
}

// Runs before the message is written, so even an immediate answer finds its callback. An id is
// used up without a callback too; its answer is then ignored.
std::uint64_t CdpPipe::register_callback(Callback cb) {
    std::lock_guard lock(calls_mutex_);
    auto id = next_id_++;
    if (cb) calls_.emplace(id, std::move(cb));
    return id;
}

// The caller holds write_mutex_, which keeps write_fd_ from being closed in mid-message. A pipe
// may take only part of the data, so the loop goes on with the rest.
bool CdpPipe::write_locked(std::string_view data) {
    while (!data.empty()) {
        if (write_fd_ < 0) return false;
        ssize_t n = ::write(write_fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The caller holds write_mutex_ and passes at most eight non-empty pieces; send_text passes three.
bool CdpPipe::write_pieces_locked(std::span<const std::string_view> pieces) {
    constexpr std::size_t most = 8;
    iovec iov[most];
    std::size_t count = 0;
    // Empty pieces are left out because a trailing one would make writev return 0 for ever without
    // moving at forward.
    for (auto p : pieces)
        if (!p.empty() && count < most) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    std::size_t at = 0;  // the first piece not yet written whole
    while (at < count) {
        if (write_fd_ < 0) return false;
        ssize_t n = ::writev(write_fd_, iov + at, static_cast<int>(count - at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Steps over what was taken. With pieces of 10, 5 and 3 bytes and 12 written, the first is
        // done and the second has 3 bytes left, where the next writev starts.
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t take = std::min(left, iov[at].iov_len);
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
            iov[at].iov_len -= take;
            left -= take;
            if (iov[at].iov_len == 0) ++at;
        }
    }
    return true;
}

void CdpPipe::send(std::string_view method, boost::json::object params, std::string_view session, Callback cb) {
    send_text(method, boost::json::serialize(params), session, std::move(cb));
}

// params_json must be a complete JSON object without a raw NUL byte, since it is not checked and a
// NUL would end the message early. With id 7 and no session the result is
// {"id":7,"method":"...","params":{...}} and a NUL.
void CdpPipe::send_text(std::string_view method, std::string_view params_json, std::string_view session, Callback cb) {
    // Noted now because cb is empty once moved.
    bool has_cb = static_cast<bool>(cb);
    auto id = register_callback(std::move(cb));
    // The envelope around the params, whose text is written as it is.
    std::string head = fmt::format(R"({{"id":{},"method":)", id);
    base::append_json_quoted(head, method);
    if (!session.empty()) {
        head += R"(,"sessionId":)";
        base::append_json_quoted(head, session);
    }
    head += R"(,"params":)";
    // The explicit length keeps the NUL, which a plain string literal conversion would drop.
    const std::string_view pieces[] = {head, params_json, std::string_view("}\0", 2)};
    bool ok;
    {
        std::lock_guard lock(write_mutex_);
        ok = write_pieces_locked(pieces);
    }
    // The reader may be failing all pending calls at this moment, so the callback is taken out of
    // the table under the lock: whoever removes it calls it, and it runs once. Here that is on the
    // sending thread.
    if (!ok && has_cb) {
        Callback c;
        {
            std::lock_guard lock(calls_mutex_);
            auto it = calls_.find(id);
            if (it != calls_.end()) {
                c = std::move(it->second);
                calls_.erase(it);
            }
        }
        if (c) c(base::fail("the browser is gone"));
    }
}

// Holds write_mutex_ for the whole body, since another message in between would break the JSON;
// other senders therefore wait while source is read.
void CdpPipe::fulfill(std::string_view session, std::string_view request_id, int status, const Headers& headers,
                      BodySource* source, std::uint64_t length, std::string_view body, Callback cb) {
    auto id = register_callback(std::move(cb));
    boost::json::array hs;
    for (auto& h : headers) hs.push_back(boost::json::object{{"name", h.name}, {"value", h.value}});
    boost::json::object params{{"requestId", request_id}, {"responseCode", status}, {"responseHeaders", std::move(hs)}};
    boost::json::object msg{{"id", id}, {"method", "Fetch.fulfillRequest"}};
    if (!session.empty()) msg["sessionId"] = session;
    msg["params"] = std::move(params);  // last: the body is appended to it
    std::string head = boost::json::serialize(msg);
    // Open the params object again and append the body as it is encoded.
    head.resize(head.size() - 2);  // drop "}}"
    head += R"(,"body":")";
    std::lock_guard lock(write_mutex_);
    if (!write_locked(head)) return;
    if (!source) {
        write_locked(base64_encode(body));
    } else {
        // A multiple of three, so a full buffer encodes without a remainder: 196608 bytes become
        // 262144 characters.
        constexpr std::size_t piece = 3 * 65536;
        std::vector<unsigned char> buf(piece);
        std::string out;
        std::uint64_t left = length;
        // Bytes, at most two, that did not fill a group of three. Padding may stand only at the
        // body's end, so they move to the front of the next block: 4 bytes read encode 3 and carry
        // 1, and 5 more make 6 with none left.
        std::size_t carry = 0;
        while (left > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece - carry));
            std::size_t got = source->read(reinterpret_cast<char*>(buf.data()) + carry, want);
            if (got == 0) break;  // the source ended early: what was read is the body
            left -= got;
            std::size_t have = carry + got;
            std::size_t whole = have / 3 * 3;
            out.clear();
            encode_into(buf.data(), whole, out, false);
            if (!write_locked(out)) return;
            carry = have - whole;
            if (carry) std::memmove(buf.data(), buf.data() + whole, carry);
        }
        out.clear();
        // Encodes the last one or two bytes with padding; with carry 0 it adds nothing.
        encode_into(buf.data(), carry, out, true);
        write_locked(out);
    }
    // Closes the body string, the params and the message, then ends it with the NUL, counted in
    // the length.
    write_locked(std::string_view("\"}}\0", 4));
}

// Takes the flag as a reference to the reader's share, because this pipe's members may be gone
// after a callback. Text that is not a JSON object is skipped and reading goes on.
bool CdpPipe::deliver(std::string_view text, const std::atomic<bool>& destroyed) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    if (ec || !v.is_object()) return true;
    auto& o = v.as_object();
    std::string session;
    if (auto* s = o.if_contains("sessionId"); s && s->is_string()) session = s->as_string();
    if (auto* id = o.if_contains("id")) {
        Callback cb;
        {
            std::lock_guard lock(calls_mutex_);
            auto it = calls_.find(id->to_number<std::uint64_t>());
            if (it != calls_.end()) {
                // Moved out and erased under the lock but called after it is released, so the
                // callback may send without blocking on calls_mutex_.
                cb = std::move(it->second);
                calls_.erase(it);
            }
        }
        if (!cb) return true;
        if (auto* err = o.if_contains("error"); err && err->is_object()) {
            std::string m = "protocol error";
            if (auto* msg = err->as_object().if_contains("message"); msg && msg->is_string()) m = msg->as_string();
            cb(base::fail(m));
        } else if (auto* r = o.if_contains("result"); r && r->is_object()) {
            cb(std::move(r->as_object()));
        } else {
            // An answer with neither an error object nor a result object counts as success with an
            // empty result.
            cb(boost::json::object{});
        }
        cb = nullptr;  // what it held may be the last hold on the pipe's owner
    } else if (auto* m = o.if_contains("method"); m && m->is_string()) {
        static const boost::json::object empty;
        auto* p = o.if_contains("params");
        on_event_(std::string(m->as_string()), p && p->is_object() ? p->as_object() : empty, session);
    }
    // Read after cb was cleared, so a destruction caused by dropping the callback is noticed as
    // well.
    return !destroyed.load();
}

// After each callback `destroyed` is looked at before anything of the pipe is touched again.
void CdpPipe::reader(const std::atomic<bool>& destroyed) {
    // Lets close() and the destructor recognise a call made from a callback, where joining would
    // mean waiting for themselves.
    t_reading = this;
    std::string buffer;
    std::vector<char> chunk(1 << 20);
    bool closing = false;  // close() was called: what is already there is read, then no more
    for (;;) {
        pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Normally waits without limit on both descriptors. Once closing, it looks at the
        // browser's pipe alone with no wait, and the first empty look ends the loop.
        int ready = ::poll(fds, closing ? 1 : 2, closing ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // Something was ready but not the browser's pipe, so it was the wake-up; one more round
        // then picks up data that arrived meanwhile.
        if (fds[0].revents == 0) {
            if (closing) break;
            closing = true;
            continue;
        }
        ssize_t n = ::read(read_fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Bytes kept from earlier reads hold no NUL, so the search starts at the new ones. If 4
        // bytes are kept and :1}, NUL and { arrive, the NUL is at 7, the message is bytes 0 to 6,
        // and the last byte stays for the next read.
        std::size_t scan_from = buffer.size();
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nul; (nul = buffer.find('\0', scan_from)) != std::string::npos; scan_from = start) {
            std::string_view text(buffer.data() + start, nul - start);
            start = nul + 1;
            // The pipe is gone, so the thread leaves using nothing but its own locals.
            if (!deliver(text, destroyed)) return;
        }
        buffer.erase(0, start);
    }
    // Cleared before the pending calls fail, so their callbacks already see open() as false.
    open_ = false;
    std::map<std::uint64_t, Callback> pending;
    {
        std::lock_guard lock(calls_mutex_);
        // Swapping lets the callbacks run without the lock, and a call they register does not
        // disturb this loop.
        pending.swap(calls_);
    }
    for (auto& [_, cb] : pending) {
        cb(base::fail("the browser is gone"));
        // Dropping the callback may destroy the pipe, so it happens before the flag is read.
        cb = nullptr;
        if (destroyed.load()) return;
    }
    if (on_close_) on_close_();
}

}  // namespace webview
