# Precompiled headers. Parsing nlohmann/json, fmt and GoogleTest again in every
# file was most of the build's time; each is now parsed once per build folder.
# Two headers are made: one for the libraries and programs, and one with
# GoogleTest as well for the test executables, each built by one target and
# reused by all the others (their flags only differ in our own macros, which
# these headers never read). Works with ccache when its sloppiness includes
# pch_defines,time_macros.

set(QUORVEL_PCH_HEADERS
    <algorithm> <array> <chrono> <cstdint> <expected> <filesystem> <fstream> <functional>
    <map> <memory> <optional> <span> <sstream> <string> <string_view> <system_error>
    <utility> <variant> <vector>
    <nlohmann/json.hpp> <fmt/format.h>)

# The target whose header the test executables reuse lives in a folder of its
# own: a fresh configure clears the top build folder's CMakeFiles.
if(QUORVEL_PCH)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/pch ${CMAKE_BINARY_DIR}/pch)
endif()

# `target` builds the libraries' header itself (OWN), reuses the one that
# quorvel_core built (LIBRARY), or reuses the tests' one (TEST).
function(quorvel_precompiled target kind)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  if(kind STREQUAL "OWN")
    target_precompile_headers(${target} PRIVATE ${QUORVEL_PCH_HEADERS})
  elseif(kind STREQUAL "LIBRARY")
    target_precompile_headers(${target} REUSE_FROM quorvel_core)
  elseif(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM quorvel_test_pch)
  else()
    message(FATAL_ERROR "quorvel_precompiled: unknown kind ${kind}")
  endif()
endfunction()
