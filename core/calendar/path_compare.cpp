/*
 * Orders two path strings component by component, working on the text alone. A cursor over each
 * string hands out one component per call, and the comparison advances both in step until they
 * differ or one ends. Repeated separators, trailing separators and "." vanish on the way, so
 * "a//b/./" equals "a/b", while ".." is kept as a component and not resolved.
 */
#include "core/calendar/path_compare.hpp"

#include <cstdint>

namespace wallpaper_core::calendar {
namespace {

// Ranks follow the order of component kinds: prefix, root, parent, name.
enum class Kind : std::uint8_t { prefix, root, parent, name, end };

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

class Components {
public:
    explicit Components(std::string_view path) : rest_(path) {
        if (rest_.size() >= 2 && is_ascii_letter(rest_[0]) && rest_[1] == ':')
            state_ = State::prefix;
        else
            state_ = State::root;
    }

    // The next component; Kind::end when there is none.
    Kind next(std::string_view& text) {
        // "C:\x" gives prefix, root, name, but "C:x" gives prefix, name, so the two stay
        // different.
        if (state_ == State::prefix) {
            text = rest_.substr(0, 2);
            rest_.remove_prefix(2);
            state_ = State::root;
            return Kind::prefix;
        }
        if (state_ == State::root) {
            // Set before the test so a root is reported at most once; its separator stays in rest_
            // for the loop below to skip.
            state_ = State::names;
            if (!rest_.empty() && is_separator(rest_.front())) {
                text = rest_.substr(0, 1);
                return Kind::root;
            }
        }
        for (;;) {
            while (!rest_.empty() && is_separator(rest_.front())) rest_.remove_prefix(1);
            if (rest_.empty()) return Kind::end;
            std::size_t n = 0;
            while (n < rest_.size() && !is_separator(rest_[n])) ++n;
            text = rest_.substr(0, n);
            rest_.remove_prefix(n);
            if (text == ".") continue;
            return text == ".." ? Kind::parent : Kind::name;
        }
    }

private:
    enum class State { prefix, root, names };
    std::string_view rest_;
    State state_;
};

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    // Bytes compare as unsigned values, so case matters in names and non-ASCII UTF-8 sorts after
    // ASCII.
    const int c = a.compare(b);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

std::strong_ordering compare_paths(std::string_view a, std::string_view b, DriveLetter drive) {
    Components ca(a), cb(b);
    for (;;) {
        std::string_view ta, tb;
        const Kind ka = ca.next(ta);
        const Kind kb = cb.next(tb);
        // Checked before the ranks, because end has the highest rank yet the shorter path must
        // come first: "a" sorts before "a/b".
        if (ka == Kind::end || kb == Kind::end) {
            if (ka == kb) return std::strong_ordering::equal;
            return ka == Kind::end ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        // Different kinds are settled by rank without looking at the text, so "/b" sorts before
        // "a".
        if (ka != kb) return ka <=> kb;
        // Without fold, a prefix falls through to the byte comparison, where "C:" sorts before
        // "c:".
        if (ka == Kind::prefix && drive == DriveLetter::fold) {
            if (auto c = ascii_upper(ta[0]) <=> ascii_upper(tb[0]); c != 0) return c;
            continue;
        }
        if (ka == Kind::root) continue;  // '/' and '\' are the same root
        if (auto c = compare_bytes(ta, tb); c != 0) return c;
    }
}

}  // namespace wallpaper_core::calendar
