/*
 * Loads a library at run time and looks up its symbols, turning loader failures into error texts.
 */
#include "base/shared_library.hpp"

#include <dlfcn.h>

namespace base {
namespace {

std::string loader_text() {
    // dlerror clears the text it returns, so call this once per failure.
    const char* why = ::dlerror();
    return why ? why : "unknown loader error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return failf("cannot load {}: {}", soname, loader_text());
    return SharedLibrary(soname, handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
    ::dlerror();  // the text read below is then this look-up's own
    void* found = ::dlsym(handle_, name);
    if (!found) return failf("{} has no {}: {}", soname_, name, loader_text());
    return found;
}

}  // namespace base
