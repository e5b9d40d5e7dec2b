#pragma once
// The one way outside text (a page, a link, another process) reaches a log line.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::log {

// `text` made safe for one log line: '"', '\\' and control characters escaped (\n \r \t, others
// as \u{1b}), cut at `limit` bytes of the result on a character boundary with "…" added. A
// record can then never forge a line of its own.
std::string escape(std::string_view text, std::size_t limit = 1024);

}  // namespace base::log
