// Libraries opened on first use: a missing library or entry point is an error that names it and
// carries the loader's text, the first outcome is kept, and resolved entry points are callable.
#include <cstring>

#include <gtest/gtest.h>

#include "base/shared_library.hpp"

namespace {

// The members take their types from the C declarations, so a call through them is checked like a
// direct one. The leading :: is needed because each member has the name of the function it points
// to.
struct StringApi {
    decltype(&::strlen) strlen = nullptr;
    decltype(&::strncmp) strncmp = nullptr;
};

// Shared by the tests in this file, so a test that checks it sets it to 0 first.
int g_fills = 0;

base::Status fill_string_api(const base::SharedLibrary& lib, StringApi& api) {
    ++g_fills;
    // Stops at the first entry point that fails, so the error names that one.
    if (auto s = lib.resolve(api.strlen, "strlen"); !s) return s;
    return lib.resolve(api.strncmp, "strncmp");
}

// Resolves one real name before the absent one, so the failure comes from a library that did load.
base::Status fill_with_a_missing_entry(const base::SharedLibrary& lib, StringApi& api) {
    if (auto s = lib.resolve(api.strlen, "strlen"); !s) return s;
    return lib.resolve(api.strncmp, "tw_no_such_entry_point");
}

}  // namespace

TEST(SharedLibrary, AMissingLibraryIsNamedWithTheLoadersTextAndStaysMissing) {
    g_fills = 0;
    base::LazyLibrary<StringApi> lib("libtw-no-such-library.so.0", &fill_string_api);
    auto first = lib.get();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(),
              "cannot load libtw-no-such-library.so.0: libtw-no-such-library.so.0: cannot open shared object file: "
              "No such file or directory");
    auto again = lib.get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), first.error().message());
    // The library never loaded, so there was nothing to fill from, on either call.
    EXPECT_EQ(g_fills, 0);
}

TEST(SharedLibrary, AMissingEntryPointIsNamed) {
    base::LazyLibrary<StringApi> lib("libc.so.6", &fill_with_a_missing_entry);
    auto got = lib.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("libc.so.6 has no tw_no_such_entry_point: "))
        << got.error().message();
    EXPECT_NE(got.error().message().find("undefined symbol: tw_no_such_entry_point"), std::string::npos)
        << got.error().message();
}

TEST(SharedLibrary, ResolvedEntryPointsAreFilledOnceAndCallable) {
    g_fills = 0;
    base::LazyLibrary<StringApi> lib("libc.so.6", &fill_string_api);
    auto api = lib.get();
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_EQ((*api)->strlen("wallpaper"), 9u);
    EXPECT_EQ((*api)->strncmp("abc", "abd", 2), 0);
    auto again = lib.get();
    ASSERT_TRUE(again);
    // Both calls yield the same pointer, so a caller may keep it while the LazyLibrary lives.
    EXPECT_EQ(*again, *api);
    EXPECT_EQ(g_fills, 1);
}
