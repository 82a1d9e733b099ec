# Writes the isolation page's command allow-list (the list literal of ALLOWED_COMMANDS in
# isolation/index.html, the one place the names are kept) as a C++ array, in page order, so
# that the dispatcher and the tests check themselves against the page at build time.
# Usage: cmake -DPAGE=<index.html> -DOUT=<header> -P allowed_commands.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${PAGE} page)
string(REGEX MATCH "const ALLOWED_COMMANDS = new Set\\(\\[([^]]*)\\]\\)" found "${page}")
if(NOT found)
  message(FATAL_ERROR "${PAGE}: no ALLOWED_COMMANDS = new Set([...]) list")
endif()
string(REGEX MATCHALL "\"[^\"]*\"" quoted "${CMAKE_MATCH_1}")
set(names "")
set(entries "")
foreach(item IN LISTS quoted)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${item}")
  if(name STREQUAL "" OR NOT name MATCHES "^[a-z0-9_:|-]+$")
    message(FATAL_ERROR "${PAGE}: the allow-list holds an unusable name \"${name}\"")
  endif()
  if(name IN_LIST names)
    message(FATAL_ERROR "${PAGE}: \"${name}\" stands twice on the allow-list")
  endif()
  list(APPEND names "${name}")
  string(APPEND entries "    \"${name}\",\n")
endforeach()
list(LENGTH names count)
file(WRITE ${OUT} "// Generated from isolation/index.html at build time. Do not edit.
#pragma once

#include <array>
#include <string_view>

namespace quillmoor::config {

// The isolation page's allow-list, in page order.
inline constexpr std::array<std::string_view, ${count}> kAllowedCommands = {
${entries}};

}  // namespace quillmoor::config
")
