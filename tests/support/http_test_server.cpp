/*
 * Answers HTTP clients on loopback with scripted responses and reports what they asked for. A
 * listening thread accepts connections and hands each to a worker thread, which reads one request
 * head, records it, picks the handler for its path and sends the result piece by piece. The
 * routes, recorded requests, open descriptors and stop flag are shared under one mutex, and
 * destruction wakes the threads before joining them. A second server instead runs an openssl child
 * process over a folder of prepared raw responses. Both build response heads and certificates with
 * the same helpers.
 */
#include "tests/support/http_test_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include "tests/support/spawn.hpp"


namespace tw_test {
namespace {

// Touches ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string standard_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The framing decides which length header goes out: one of the two, or none for `close`, where the
// end of the connection marks the end of the body. A five-byte body with announced_length 9 is
// sent as "Content-Length: 9", which leaves the client waiting for four bytes that do not come.
std::string head_of(const HttpTestServer::Response& r) {
    using Framing = HttpTestServer::Response::Framing;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, r.reason.empty() ? standard_reason(r.status) : r.reason);
    for (const auto& [name, value] : r.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (r.framing == Framing::content_length)
        head += fmt::format("Content-Length: {}\r\n", r.announced_length.value_or(r.body.size()));
    else if (r.framing == Framing::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

// Runs argv to its end; its exit status. With `started`, returns at once and gives its pid.
int run_program(const std::vector<std::string>& args, const std::filesystem::path& out_file = {},
                const std::filesystem::path& cwd = {}, pid_t* started = nullptr) {
    // Both uses start the child the same way; they differ in who waits for it. With `started` the
    // caller takes over the pid and must reap it, as HttpsTestServer::cleanup() does.
    pid_t pid = spawn_process(args, {.quiet = true, .output = out_file, .cwd = cwd});
    if (started) {
        *started = pid;
        return 0;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    end_group(pid);
    // A child ended by a signal has no exit status; -1 keeps it apart from real ones, which are 0
    // to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path make_temp_folder(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's inside `tmpl` itself, so the string holds the created folder's path
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// dir/cert.pem (self-signed, for `names`) and dir/key.pem.
bool make_certificate(const std::filesystem::path& dir, const std::vector<std::string>& names) {
    // The names a.test and b.test give "subjectAltName=DNS:a.test,DNS:b.test". The first name is
    // also the subject's CN, so `names` must not be empty: at(0) throws otherwise.
    std::string san = "subjectAltName=";
    for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
    return run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=" + names.at(0), "-addext", san, "-keyout",
                        (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()}) == 0;
}

// Zero or less means the end of the stream or a failure on both paths, but errno explains it only
// for the plain socket.
ssize_t recv_some(int fd, SSL* ssl, char* buf, size_t size) {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(size));
    return ::recv(fd, buf, size, 0);
}

}  // namespace

std::string raw_response(const HttpTestServer::Response& r) {
    using Framing = HttpTestServer::Response::Framing;
    std::string out = head_of(r);
    if (r.framing == Framing::chunked) {
        // A chunk of size zero ends a chunked body, so an empty body must add no chunk of its own.
        // "hello" becomes "5\r\nhello\r\n" followed by the closing "0\r\n\r\n".
        if (!r.body.empty()) out += fmt::format("{:x}\r\n{}\r\n", r.body.size(), r.body);
        out += "0\r\n\r\n";
    } else {
        out += r.body;
    }
    return out;
}

HttpTestServer::Response HttpTestServer::text(std::string body, int status) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

HttpTestServer::Response HttpTestServer::redirect(std::string location, int status) {
    Response r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

HttpTestServer::HttpTestServer() { listen(); }

HttpTestServer::HttpTestServer(Tls tls) : tls_dir_(make_temp_folder("tw-tls")), cert_(tls_dir_ / "cert.pem") {
    std::error_code ec;
    // A failed certificate and a failed context both leave `ctx` null, so one check below covers
    // them.
    SSL_CTX* ctx = make_certificate(tls_dir_, tls.names) ? SSL_CTX_new(TLS_server_method()) : nullptr;
    if (ctx && (SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx, (tls_dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)) {
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
    if (!ctx) {
        // The destructor does not run when a constructor throws, so the folder has to go here.
        std::filesystem::remove_all(tls_dir_, ec);
        throw std::runtime_error("no TLS context for the test server");
    }
    tls_ = ctx;
    listen();
}

void HttpTestServer::listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error(fmt::format("bind/listen failed: {}", std::strerror(errno)));
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    std::vector<std::thread> workers;
    {
        // Setting the flag and shutting down the sockets under one lock leaves no gap for a new
        // connection: accept_loop() has either listed its descriptor already, and it is shut down
        // here, or it sees `stopping_` and drops it. shutdown wakes workers blocked in a read or
        // write, while closing stays with each worker.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopping_cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no more workers can be added, so the list taken below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard lock(mutex_);
        // The threads are joined without the lock, since each worker needs `mutex_` to finish;
        // joining under it would deadlock.
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    if (tls_) SSL_CTX_free(tls_);
    std::error_code ec;
    if (!tls_dir_.empty()) std::filesystem::remove_all(tls_dir_, ec);
}

std::string HttpTestServer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::string HttpTestServer::connect_to(std::string_view host, int port) const {
    return fmt::format("{}:{}:127.0.0.1:{}", host, port, port_);
}

void HttpTestServer::serve(std::string path, Response response) {
    serve(std::move(path), [response](const Received&) { return response; });
}

void HttpTestServer::serve(std::string path, std::function<Response(const Received&)> handler) {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the earlier handler. Requests that have already
    // copied theirs keep it.
    routes_[std::move(path)] = std::move(handler);
}

std::vector<HttpTestServer::Received> HttpTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t HttpTestServer::request_count(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The query is cut off before comparing, so "/a?x=1" counts for "/a". Without a '?' find gives
    // npos and substr keeps the whole target.
    for (const auto& r : requests_)
        if (r.target.substr(0, r.target.find('?')) == path) ++n;
    return n;
}

void HttpTestServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Held until the worker is stored, so the destructor finds the descriptor and its thread
        // together.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd] { handle(fd); });
    }
}

bool HttpTestServer::pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // The predicate covers a stop that came before the wait began as well as spurious wake-ups.
    stopping_cv_.wait_for(lock, d, [this] { return stopping_; });
    return !stopping_;
}

bool HttpTestServer::send_all(int fd, SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                        : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // A failed TLS write is final here; errno is consulted only for plain sockets.
        if (ssl && n <= 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void HttpTestServer::handle(int fd) {
    using Framing = Response::Framing;
    SSL* ssl = nullptr;
    // Every way out of this method goes through here. The descriptor leaves `open_fds_` before it
    // is closed; otherwise the destructor could shut down a number that the system had already
    // given to something else.
    auto finish = [&] {
        if (ssl) SSL_free(ssl);
        {
            std::lock_guard lock(mutex_);
            std::erase(open_fds_, fd);
        }
        ::close(fd);
    };
    if (tls_) {
        // TLS writes go through write(2), which would raise SIGPIPE at a client that left.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // The mask belongs to this worker's thread alone, so the test's other threads keep their
        // signal handling.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ssl = SSL_new(tls_);
        if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) return finish();
    }
    std::string in;
    char buf[4096];
    // Reads up to the blank line that ends the head. The size limit stops a client that never
    // sends one; whatever has arrived by then is parsed as the head. A request body is not
    // interpreted.
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        ssize_t n = recv_some(fd, ssl, buf, sizeof buf);
        if (n < 0 && !ssl && errno == EINTR) continue;
        if (n <= 0) {
            finish();
            return;
        }
        in.append(buf, static_cast<size_t>(n));
    }
    Received req;
    std::istringstream lines(in.substr(0, in.find("\r\n\r\n")));
    std::string line;
    std::getline(lines, line);
    // getline splits at "\n" and leaves the "\r" of each line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream first(line);
    std::string version;
    first >> req.method >> req.target >> version;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // "Host: a.test" is stored as "host" with the value "a.test". A repeated header keeps its
        // last value.
        req.headers[lower(line.substr(0, colon))] = value;
    }
    std::function<Response(const Received&)> handler;
    {
        // Recording and lookup share the lock, but the handler runs after it is released, so it
        // may take its time or call requests() without a deadlock.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        auto it = routes_.find(req.target.substr(0, req.target.find('?')));
        if (it != routes_.end()) handler = it->second;
    }
    Response r = handler ? handler(req) : text("not found", 404);

    if (r.head_delay.count() > 0 && !pause(r.head_delay)) return finish();
    if (!send_all(fd, ssl, head_of(r))) return finish();
    const std::string& body = r.body;
    std::size_t sent = 0;
    bool stalled = false;
    bool first_piece = true;
    // True at most once per response. It is also part of the loop condition, so a stall set
    // exactly at the body's end still happens, while one beyond the end does not. With stall_after
    // 0 the pause falls between head and body.
    auto stall_due = [&] { return r.stall_after && !stalled && sent >= *r.stall_after; };
    while (sent < body.size() || stall_due()) {
        if (stall_due()) {
            stalled = true;
            if (!pause(r.stall_for)) return finish();
            continue;
        }
        std::size_t end = r.piece_size ? std::min(body.size(), sent + r.piece_size) : body.size();
        // Shortens the piece so that it ends at the stall point. A ten-byte body with piece_size 4
        // and stall_after 6 goes out as bytes 0-4 and 4-6, then the stall, then 6-10.
        if (r.stall_after && !stalled && *r.stall_after > sent) end = std::min(end, *r.stall_after);
        if (!first_piece && r.piece_delay.count() > 0 && !pause(r.piece_delay)) return finish();
        first_piece = false;
        std::string_view piece(body.data() + sent, end - sent);
        // Each piece becomes a chunk of its own, so the client sees chunk borders where the pauses
        // fall.
        std::string framed = r.framing == Framing::chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)
                                                           : std::string(piece);
        if (!send_all(fd, ssl, framed)) return finish();
        sent = end;
    }
    if (r.framing == Framing::chunked) send_all(fd, ssl, "0\r\n\r\n");
    // Sends the TLS closing alert before the socket's write side is shut, so the client can tell a
    // finished stream from a cut one.
    if (ssl) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    // Let the client read everything before the socket goes away.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    finish();
}

// --- HTTPS ---------------------------------------------------------------------------------

HttpsTestServer::HttpsTestServer(std::vector<std::string> names) {
    dir_ = make_temp_folder("tw-https");
    // `www` becomes the child's working folder, from which it serves files; the key and log stay
    // outside it.
    std::filesystem::create_directories(dir_ / "www");
    cert_ = dir_ / "cert.pem";
    if (!make_certificate(dir_, names)) {
        cleanup();
        throw std::runtime_error("openssl req failed");
    }
    std::filesystem::path log = dir_ / "server.log";
    run_program({"openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:0", "-cert", cert_.string(), "-key",
                 (dir_ / "key.pem").string()},
                log, dir_ / "www", &pid_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        // The log is reopened on each round and read from the start, as the child may have written
        // more since.
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            auto pos = line.find("ACCEPT 127.0.0.1:");
            if (pos != std::string::npos) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(pos + 17)));
        }
        if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) {
        cleanup();
        throw std::runtime_error("openssl s_server did not start");
    }
}

HttpsTestServer::~HttpsTestServer() { cleanup(); }

// Called by the destructor and by the constructor before it throws. Resetting `pid_` and `dir_`
// makes a repeated call do nothing. The child is reaped before its folder is removed.
void HttpsTestServer::cleanup() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        end_group(pid_);
        pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
}

std::string HttpsTestServer::connect_to(std::string_view host, int port) const {
    return fmt::format("{}:{}:127.0.0.1:{}", host, port, port_);
}

void HttpsTestServer::serve(const std::string& name, const HttpTestServer::Response& response) {
    // The file must hold status line, headers and body, because s_server's -HTTP mode sends it as
    // it is. Delays, pieces and stalls of the response have no effect here.
    std::ofstream out(dir_ / "www" / name, std::ios::binary);
    out << raw_response(response);
}

}  // namespace tw_test
