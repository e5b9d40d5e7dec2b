#pragma once
// The DevTools protocol over --remote-debugging-pipe: NUL-separated JSON messages, written to the
// browser's fd 3 and read from its fd 4. A thread of its own reads; answers and events are
// handed to callbacks on that thread, which must not block. Sending is allowed from any thread.
// Nothing is handed over once close() has returned or the pipe is destroyed (a callback may
// destroy it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include <boost/json/object.hpp>

#include "platform/webview/webview.hpp"

namespace webview {

class CdpPipe {
public:
    using Callback = std::function<void(Result<boost::json::object>)>;
    using EventHandler =
        std::function<void(const std::string& method, const boost::json::object& params, const std::string& session)>;

    CdpPipe(int write_fd, int read_fd, EventHandler on_event, std::function<void()> on_close);
    ~CdpPipe();
    CdpPipe(const CdpPipe&) = delete;
    CdpPipe& operator=(const CdpPipe&) = delete;

    void send(std::string_view method, boost::json::object params, std::string_view session = {}, Callback cb = {});
    // The same with `params_json`, the params object's JSON text as the caller wrote it, which
    // goes out as it is (never parsed or copied again).
    void send_text(std::string_view method, std::string_view params_json, std::string_view session = {},
                   Callback cb = {});
    // Fetch.fulfillRequest whose body is `length` bytes of `source` (or `body` when no source),
    // base64-encoded into the message as it is read.
    void fulfill(std::string_view session, std::string_view request_id, int status, const Headers& headers,
                 BodySource* source, std::uint64_t length, std::string_view body, Callback cb = {});
    bool open() const { return open_; }
    // Closes our side; what the browser has already written is still delivered, the calls left
    // unanswered fail and `on_close` runs, all before this returns (when called from a callback,
    // right after that callback).
    void close();

private:
    std::uint64_t register_callback(Callback cb);
    bool write_locked(std::string_view data);
    // One message of several pieces, written in one go where the pipe takes it.
    bool write_pieces_locked(std::span<const std::string_view> pieces);
    void reader(const std::atomic<bool>& destroyed);
    // Delivers one complete message; false when the pipe was destroyed meanwhile.
    bool deliver(std::string_view text, const std::atomic<bool>& destroyed);

    int write_fd_, read_fd_;
    int wake_fd_ = -1;  // ends the reader's wait for a browser that never closes its end
    EventHandler on_event_;
    std::function<void()> on_close_;
    std::atomic<bool> open_{true};
    std::mutex write_mutex_;  // one message at a time on the pipe
    std::mutex calls_mutex_;  // guards calls_ and next_id_
    std::mutex join_mutex_;   // one close() at a time waits for the reader
    std::map<std::uint64_t, Callback> calls_;
    std::uint64_t next_id_ = 1;
    // Shared with the reader: it outlives the pipe when a callback destroys the pipe.
    std::shared_ptr<std::atomic<bool>> destroyed_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
};

std::string base64_encode(std::string_view data);
std::string base64_decode(std::string_view text);

}  // namespace webview
