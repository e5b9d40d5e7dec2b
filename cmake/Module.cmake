# tw_glob_sources(VAR DIR...): the .cpp files of a module folder, found again when files are added.
function(tw_glob_sources var)
  set(found)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND found ${files})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# A cold build (a fresh machine, an empty ccache) spends most of its time reading the same heavy
# library headers again in every file and compiling their inline code again in every object.
# The test programs read those headers once from a precompiled header and compile their files a
# batch at a time. Both can be turned off for quick rebuilds of one file.
option(TW_PRECOMPILED_HEADERS "read the heavy library headers once per target" ON)
option(TW_UNITY_BUILD "compile the test programs' files a batch at a time" ON)
# Line tables are enough for a test's backtrace and cost about a fifth less than full debug info.
option(TW_TEST_FULL_DEBUG_INFO "full debug info (variables, types) in the test programs" OFF)

# Standard and library headers only: a project header in here would hide a missing include.
# No X11 header either: its macros (None, Bool, Status) clash with the project's names.
set(TW_PCH_HEADERS
  <algorithm> <atomic> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <vector>
  <fmt/format.h> <boost/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)

# tw_precompile(TARGET [HEADER...]): TW_PCH_HEADERS and the given ones, precompiled for TARGET.
function(tw_precompile target)
  if(TW_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${TW_PCH_HEADERS} ${ARGN})
    # ccache then sees the precompiled header as an input of each compile.
    if(TW_CCACHE)
      target_compile_options(${target} PRIVATE -fpch-preprocess)
    endif()
  endif()
endfunction()

# tw_test_target(TARGET BATCH): a test program's files compiled BATCH at a time, with the test
# headers precompiled and line tables only. Files with compile options of their own, and files
# marked SKIP_UNITY_BUILD_INCLUSION, are compiled on their own.
function(tw_test_target target batch)
  tw_precompile(${target} <gtest/gtest.h>)
  if(TW_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC warns of a test fixture in an anonymous namespace of any file but the main one, as in a
    # header that several objects include; each file is included by one batch only.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(NOT TW_TEST_FULL_DEBUG_INFO)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  endif()
endfunction()
