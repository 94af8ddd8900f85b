# Precompiled headers for every C++ target of the tree.
#
# Much of a translation unit's front-end time goes to the same headers (the
# standard library, fmt, OpenSSL, GoogleTest). Two precompiled headers hold
# them:
#   gxr_pch_lib   for libraries, programs and benchmarks;
#   gxr_pch_test  the same plus GoogleTest/GoogleMock, for gxr_test binaries;
# each with a variant that adds the gRPC headers (see below).
# gxr_apply_pch() (called once, after every folder is added) makes every
# other target reuse one of them, so targets added later need no CMake edit.
#
# GCC uses a precompiled header only when the macros it depends on are
# defined the same way; the build passes -Winvalid-pch (and -Werror), so a
# mismatch fails the build instead of silently parsing everything again.
# The defines and flags that some imported targets add to only part of the
# tree (FMT_SHARED, -pthread) are therefore given to every
# target through gxr_pch_defs. A target opts out with
#   set_property(TARGET t PROPERTY GXR_PCH OFF)
# and gxr_test() marks its binaries with GXR_PCH "test".
#
# Trees compiled through ccache do without: ccache does not cache a unit that
# uses a precompiled header unless its sloppiness settings allow it, and a
# warm cache is faster than either.
#
# Optimised GCC 12 trees do without as well. GCC before 13 does not keep the
# `#pragma GCC diagnostic` state of a precompiled header: the unit that
# loads it sees the header's code but not its pragmas. libstdc++ 12 wraps
# std::char_traits in such pragmas to silence -Wstringop-overflow,
# -Wstringop-overread and -Warray-bounds, which GCC 12 reports wrongly from
# -O2 on inside inlined std::string code ("x" + std::to_string(n) reports a
# memcpy of more than PTRDIFF_MAX bytes). Through a precompiled header those
# reports reach the units and -Werror stops the build; parsed as text, the
# same code builds cleanly. The unoptimised sanitizer trees never reach
# those passes and keep their precompiled headers.
option(GXR_PCH "Use precompiled headers (GCC trees without ccache)" ON)

# True when this tree optimises past -O1 (build type or flags).
function(gxr_pch_optimised out)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  set(flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  if(flags MATCHES "(^| )-O([2-9]|s|z|fast)( |$)")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

set(gxr_pch_common
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <openssl/err.h> <openssl/ssl.h> <openssl/x509v3.h>)
# Not nlohmann/json.hpp: a unit that includes it pays about two seconds of
# template instantiation at its end even from a precompiled header, and most
# units do not include it.
set(gxr_pch_test_only <gtest/gtest.h> <gmock/gmock.h>)
# Targets that link the generated gRPC code also get its headers (the most
# expensive ones of the tree), unless they also link cpp-httplib: that header
# brings in <resolv.h>, whose compatibility macros (DELETE, ...) rename what
# the generated headers declare after it, so such units must keep their own
# include order.
set(gxr_pch_proto_only <grpcpp/grpcpp.h> <src/proto/gateway.grpc.pb.h>)

function(gxr_pch_setup)
  gxr_pch_optimised(optimised)
  if(NOT GXR_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     OR CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache"
     OR (optimised AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
    set(GXR_PCH_ACTIVE OFF PARENT_SCOPE)
    return()
  endif()
  set(GXR_PCH_ACTIVE ON PARENT_SCOPE)
  add_library(gxr_pch_defs INTERFACE)
  target_link_libraries(gxr_pch_defs INTERFACE fmt::fmt)
  # -pthread defines _REENTRANT, which the standard headers test.
  target_compile_options(gxr_pch_defs INTERFACE -pthread)
endfunction()

# The owner of the precompiled header of one flavour ("lib" or "test", then
# "_proto" for the gRPC headers), created on first use.
function(gxr_pch_owner flavour out)
  set(owner gxr_pch_${flavour})
  set(${out} ${owner} PARENT_SCOPE)
  if(TARGET ${owner})
    return()
  endif()
  set(stub ${CMAKE_BINARY_DIR}/gxr_pch_stub.cc)
  if(NOT EXISTS ${stub})
    file(CONFIGURE OUTPUT ${stub} CONTENT "// Owner of a precompiled header.\n")
  endif()
  add_library(${owner} OBJECT ${stub})
  set_property(TARGET ${owner} PROPERTY GXR_PCH OFF)
  set(headers ${gxr_pch_common})
  target_link_libraries(${owner} PRIVATE gxr_pch_defs OpenSSL::SSL)
  if(flavour MATCHES "^test")
    list(APPEND headers ${gxr_pch_test_only})
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
  endif()
  if(flavour MATCHES "_proto")
    list(APPEND headers ${gxr_pch_proto_only})
    target_link_libraries(${owner} PRIVATE gxr_proto_gen)
  endif()
  target_precompile_headers(${owner} PRIVATE ${headers})
endfunction()

# Every buildsystem target under `dir`, recursively.
function(gxr_pch_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    gxr_pch_collect(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The project targets that `t` links, directly or through other project
# targets (imported targets are not followed), memoised per target.
function(gxr_pch_deps t out)
  get_property(done GLOBAL PROPERTY GXR_PCH_DEPS_${t} SET)
  if(done)
    get_property(deps GLOBAL PROPERTY GXR_PCH_DEPS_${t})
    set(${out} ${deps} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY GXR_PCH_DEPS_${t} "")
  get_target_property(direct ${t} LINK_LIBRARIES)
  get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
  set(deps "")
  foreach(d IN LISTS direct iface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
    if(NOT TARGET "${d}")
      continue()
    endif()
    list(APPEND deps ${d})
    get_target_property(imported ${d} IMPORTED)
    if(NOT imported)
      gxr_pch_deps(${d} more)
      list(APPEND deps ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  set_property(GLOBAL PROPERTY GXR_PCH_DEPS_${t} "${deps}")
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

function(gxr_apply_pch)
  if(NOT GXR_PCH_ACTIVE)
    return()
  endif()
  gxr_pch_collect(${CMAKE_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(kind ${t} GXR_PCH)
    if(kind STREQUAL "OFF")
      continue()
    endif()
    if(kind STREQUAL "test")
      set(flavour test)
    else()
      set(flavour lib)
    endif()
    gxr_pch_deps(${t} deps)
    if("gxr_proto_gen" IN_LIST deps AND NOT "PkgConfig::GXR_HTTPLIB" IN_LIST deps)
      string(APPEND flavour _proto)
    endif()
    gxr_pch_owner(${flavour} owner)
    target_link_libraries(${t} PRIVATE gxr_pch_defs)
    target_precompile_headers(${t} REUSE_FROM ${owner})
  endforeach()
endfunction()
