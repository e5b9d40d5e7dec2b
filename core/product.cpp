/*
 * Exposes the version constant through an ordinary function compiled here.
 */
#include "core/product.hpp"

namespace wallpaper_core {
std::string_view product_version() { return kProductVersion; }
}  // namespace wallpaper_core
