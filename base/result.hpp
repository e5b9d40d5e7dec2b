#pragma once
// Fallible operations return Result<T>. An error is one text; an error wrapped with a
// context ("copy {}", "remove {}") shows as the context line alone and keeps what it
// wraps as its cause, for logs that want the whole chain.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
public:
    Error() = default;
    Error(std::string message) : message_(std::move(message)) {}  // NOLINT: implicit on purpose
    Error(const char* message) : message_(message) {}              // NOLINT
    Error(std::string_view message) : message_(message) {}         // NOLINT

    // `context` in front, `cause` attached behind it.
    static Error with_context(std::string context, Error cause) {
        Error e(std::move(context));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // The text the error shows: the context line alone.
    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // "context: cause: cause ..." for log lines that want the whole chain.
    std::string chain() const {
        std::string out = message_;
        for (const Error* c = cause(); c; c = c->cause()) {
            out += ": ";
            out += c->message_;
        }
        return out;
    }

    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }
    friend bool operator==(const Error& a, std::string_view b) { return a.message_ == b; }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of `r` (if any) in a context line.
template <class T>
Result<T> with_context(Result<T> r, std::string context) {
    if (r) return r;
    return std::unexpected<Error>(Error::with_context(std::move(context), std::move(r.error())));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
    auto format(const base::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
