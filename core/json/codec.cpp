/*
 * Formats the refusal an enumeration codec returns for an unlisted integer.
 */
#include "core/json/codec.hpp"

#include <fmt/format.h>

namespace wallpaper_core::json {

Error invalid_enum_value(std::int64_t value, std::span<const std::int64_t> allowed) {
    // Prints `allowed` in the order given; Codec<E>::read sorts it beforehand.
    return Error(fmt::format("invalid value: {}, expected one of: {}", value, fmt::join(allowed, ", ")));
}

}  // namespace wallpaper_core::json
