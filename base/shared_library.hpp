#pragma once
// A system library opened on its first use instead of linked, so that it and everything it
// depends on cost the process start nothing. A library is never closed: the entry points taken
// from it stay valid until the process ends.
#include <mutex>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace base {

class SharedLibrary {
public:
    // Opens `soname` through the loader's own search, every symbol bound at once and none made
    // visible to other libraries. Error: "cannot load {soname}: {the loader's text}".
    static Result<SharedLibrary> open(const char* soname);

    // Points `slot` at the entry point `name`, typed as the slot.
    // Error: "{soname} has no {name}: {the loader's text}".
    template <class F>
    Status resolve(F*& slot, const char* name) const {
        Result<void*> found = symbol(name);
        if (!found) return fail(std::move(found.error()));
        slot = reinterpret_cast<F*>(*found);
        return {};
    }

private:
    SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
    Result<void*> symbol(const char* name) const;

    std::string soname_;
    void* handle_;
};

// The table of entry points of one library, filled on the first get(). `fill` resolves the
// entries and may run the library's own set-up. What the first call gives, the table or the
// error, every later call gives too: a library missing once stays missing for the process.
template <class Table>
class LazyLibrary {
public:
    using Fill = Status (*)(const SharedLibrary&, Table&);

    constexpr LazyLibrary(const char* soname, Fill fill) : soname_(soname), fill_(fill) {}
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    Result<const Table*> get() {
        std::call_once(once_, [this] {
            Result<SharedLibrary> library = SharedLibrary::open(soname_);
            Status filled = library ? fill_(*library, table_) : fail(std::move(library.error()));
            if (filled) loaded_ = true;
            else error_ = std::move(filled.error());
        });
        if (!loaded_) return fail(error_);
        return &table_;
    }

private:
    const char* soname_;
    Fill fill_;
    std::once_flag once_;
    Table table_{};
    bool loaded_ = false;  // written once inside call_once, read after it
    Error error_;
};

}  // namespace base
