// The file-system plug-in "fs": file access for the page, confined to the paths that the
// scopes of the admitting grants allow.
//
// Commands (JSON arguments): read_file {path, options?} answers the bytes; read_text_file
// {path, options?} the text; write_text_file {path, data, options?: {append?}} replaces
// atomically (a temporary file beside the target, fsync, rename) or appends in place, in one
// write; exists {path, options?} answers a boolean; mkdir {path, options?: {recursive?}}.
//
// A path is an absolute path, a "file:" URL, or starts with a path variable ("$APPDATA/x").
// Before it is matched it is made absolute with its symbolic links resolved (so "..", links
// and percent-encodings cannot leave a scope), and the file that is opened is checked again
// through its descriptor. A call whose grants carry no scope reaches no path at all, and no
// call reaches the web engine's own folders (web_engine_folders).
#pragma once

#include "casement/app.hpp"
#include "casement/context.hpp"
#include "casement/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casement::plugins {

struct FsSettings {};
Plugin fs_plugin(FsSettings settings = {});

// The folder a path variable names ("$APPDATA" is $XDG_DATA_HOME/<identifier>, "$DOWNLOAD"
// the user's downloads folder, ...); none for an unknown name or a folder the user does not
// have (an XDG user folder that is not set).
std::optional<std::filesystem::path> resolve_path_variable(std::string_view variable,
                                                           std::string_view identifier);

// Every path variable that resolve_path_variable knows, "$APPCACHE" to "$VIDEO".
const std::vector<std::string_view>& path_variables();

// The scopes that hold for one call: the command scopes of its grants and the module's
// global scope.
struct FsScopes {
  std::vector<const CommandScope*> command;
  const CommandScope* global = nullptr;
};

// Whether `path` (absolute, normalised, links resolved) is allowed: some allow entry
// {"path": pattern} matches it, no deny entry does, and it is not in the web engine's folders.
// Patterns start with a path variable or are absolute; "*" and "?" match within one name, a "**"
// name any number of names.
bool path_allowed(const std::filesystem::path& path, const FsScopes& scopes,
                  std::string_view identifier);

// Replaces `target` (whose folder must exist) through a temporary file beside it that is
// flushed to disk before it is renamed over the target: a reader, or a crash at any moment,
// finds the old content whole or the new content whole, never a mix. The new file gets `mode`
// when given, else an old file's mode.
Expected<void> write_file_atomically(const std::filesystem::path& target, std::string_view data,
                                     std::optional<unsigned> mode = std::nullopt);

// One path pattern against one resolved path.
bool path_pattern_matches(std::string_view pattern, const std::filesystem::path& path,
                          std::string_view identifier);

}  // namespace casement::plugins
