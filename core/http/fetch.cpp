/*
 * Builds two kinds of request on Client::fetch: a body collected in memory under a cap, and a body
 * streamed into a file. Each puts its state in a shared_ptr held by both the sink callbacks and
 * the completion, so it lives as long as the transfer may call back. The head callback checks or
 * opens, the data callback appends or writes, and the completion hands over the result. No lock is
 * needed, because these callbacks all run on the client's I/O thread.
 */
#include "core/http/fetch.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace wallpaper_core::http {
namespace {

HttpError file_error(ErrorKind kind, std::string message) {
    HttpError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

void read_body(const Client& client, Request request, std::uint64_t max_bytes, BodyDone done) {
    auto body = std::make_shared<std::string>();
    BodySink sink;
    // Refuses an announced length before any byte is stored. A body without a known length passes
    // here and is held to the cap piece by piece in on_data.
    sink.on_head = [max_bytes](const ResponseHead& head) -> HttpStatus {
        if (head.content_length && *head.content_length > max_bytes) {
            HttpError e;
            e.kind = ErrorKind::body;
            e.message = fmt::format("response body of {} bytes exceeds the limit of {} bytes", *head.content_length,
                                    max_bytes);
            return std::unexpected(std::move(e));
        }
        return {};
    };
    sink.on_data = [body, max_bytes](std::span<const char> piece) -> HttpStatus {
        // Tested before the append, so the string never grows past max_bytes. With a cap of 1000
        // and 900 bytes held, a piece of 100 still fits and one of 101 ends the transfer.
        if (body->size() + piece.size() > max_bytes) {
            HttpError e;
            e.kind = ErrorKind::body;
            e.message = fmt::format("response body exceeds the limit of {} bytes", max_bytes);
            return std::unexpected(std::move(e));
        }
        body->append(piece.data(), piece.size());
        return {};
    };
    client.fetch(std::move(request), std::move(sink),
                 [body, done = std::move(done)](HttpResult<FetchResult> r) mutable {
                     if (!r) {
                         done(std::unexpected(std::move(r.error())));
                         return;
                     }
                     // The completion comes after the last on_data, so nothing else uses the
                     // string and it can be moved out instead of copied.
                     done(BodyResult{std::move(r->head), std::move(*body)});
                 });
}

ProgressThrottle::ProgressThrottle(std::chrono::milliseconds interval, Edge edge, Clock::time_point now)
    : interval_(interval), edge_(edge), last_(now - std::chrono::seconds(1)) {}

bool ProgressThrottle::due(Clock::time_point now) {
    // With the default 200 ms and at_least, calls at 0, 150 and 210 ms report at 0 and 210. The
    // refused call at 150 leaves last_ alone, otherwise frequent calls would keep pushing the next
    // report away. A gap of exactly 200 ms counts for at_least but not for strictly_more.
    auto passed = now - last_;
    bool ok = edge_ == Edge::at_least ? passed >= interval_ : passed > interval_;
    if (ok) last_ = now;
    return ok;
}

std::filesystem::path part_path_for(const std::filesystem::path& target) {
    std::filesystem::path p = target;
    // Only the last extension goes: a.tar.gz gives a.tar.part, and a name without one gets .part
    // added. The folder stays the same, so the later rename stays within one directory.
    p.replace_extension("part");
    return p;
}

namespace {

// One download's file side; lives on the I/O thread.
struct DownloadState {
    // Must stay declared before file and throttle, whose initialisers read it; members are
    // initialised in the order of declaration.
    DownloadOptions options;
    DownloadEvents events;
    std::filesystem::path file;  // the part file, or the target when written in place
    int fd = -1;
    // Set only after open succeeded, so discard never deletes a file that this download did not
    // open.
    bool created = false;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> content_length;
    ProgressThrottle throttle;

    DownloadState(DownloadOptions o, DownloadEvents e)
        : options(std::move(o)),
          events(std::move(e)),
          file(options.write_in_place ? options.target : part_path_for(options.target)),
          throttle(options.progress_interval, options.progress_edge) {}

    ~DownloadState() { close_file(); }

    int close_file() {
        // Setting fd to -1 makes a second call a no-op, so the completion, discard and the
        // destructor can each call this without closing a descriptor twice.
        if (fd < 0) return 0;
        int rc = ::close(fd);
        int err = rc == 0 ? 0 : errno;
        fd = -1;
        return err;
    }

    HttpStatus open(const ResponseHead& head) {
        if (options.create_parent_dirs && file.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(file.parent_path(), ec);
            if (ec) return std::unexpected(file_error(ErrorKind::file_create, ec.message()));
        }
        // O_TRUNC starts from an empty file, so leftovers of an earlier attempt are not resumed.
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
        // O_CLOEXEC keeps the descriptor out of programs started by exec.
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return std::unexpected(file_error(ErrorKind::file_create, errno_text(errno)));
        created = true;
        content_length = head.content_length;
        if (events.on_open) events.on_open(head);
        return {};
    }

    HttpStatus write(std::span<const char> piece) {
        const char* p = piece.data();
        size_t left = piece.size();
        // write may take less than asked: of 16384 bytes it may accept 10000, and the next round
        // sends the remaining 6384. An interrupted call is simply repeated.
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(file_error(ErrorKind::file_write, errno_text(errno)));
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        received += piece.size();
        // The throttle may swallow the report for the last piece; the full total reaches the
        // caller in DownloadResult.
        if (events.on_progress && throttle.due()) events.on_progress(DownloadProgress{received, content_length});
        return {};
    }

    void discard() {
        close_file();
        if (created) {
            std::error_code ec;
            std::filesystem::remove(file, ec);  // a failure to delete is ignored
        }
    }
};

}  // namespace

void download_to_file(const Client& client, Request request, DownloadOptions options, DownloadEvents events,
                      DownloadDone done) {
    auto state = std::make_shared<DownloadState>(std::move(options), std::move(events));
    BodySink sink;
    sink.on_head = [state](const ResponseHead& head) { return state->open(head); };
    sink.on_data = [state](std::span<const char> piece) { return state->write(piece); };
    client.fetch(std::move(request), std::move(sink),
                 [state, done = std::move(done)](HttpResult<FetchResult> r) mutable {
                     if (!r) {
                         // Only a cancel deletes the file. When no head was accepted, nothing was
                         // opened and both branches do nothing.
                         if (r.error().kind == ErrorKind::cancelled) state->discard();
                         else state->close_file();
                         done(std::unexpected(std::move(r.error())));
                         return;
                     }
                     // Closed before the rename, because a file system may report a failed write
                     // only at close. Such an error leaves the file under its part name.
                     if (int err = state->close_file(); err != 0) {
                         done(std::unexpected(file_error(ErrorKind::file_write, errno_text(err))));
                         return;
                     }
                     if (!state->options.write_in_place) {
                         std::error_code ec;
                         // On POSIX systems this replaces an existing target in one step, so a
                         // reader sees either the old file or the complete new one.
                         std::filesystem::rename(state->file, state->options.target, ec);
                         if (ec) {
                             done(std::unexpected(file_error(ErrorKind::file_rename, ec.message())));
                             return;
                         }
                     }
                     done(DownloadResult{std::move(r->head), state->received, state->options.target});
                 });
}

}  // namespace wallpaper_core::http
