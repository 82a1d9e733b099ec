/*
 * Gives the page a small set of file commands (reading, writing text, checking existence, making
 * folders), confined to the folders its capability scopes allow. admit turns each call's path into
 * an absolute, link-resolved path, expanding file: URLs and $-variables through
 * resolve_path_variable, and checks it with path_allowed. That check tests the command and global
 * scopes, lets deny entries win, and excludes the web engine's folders whatever the scopes say.
 * The admitted call then runs on the blocking pool via off_the_loop. Reading and writing check the
 * scope again through the open descriptor, since a link may have been swapped in after the first
 * check. Writes either replace a file through a temporary file and a rename, or append in place.
 */
#include "casement/plugins/fs.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"
#include "casement/runtime.hpp"
#include "casement/user_folders.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <platform/own_executable.hpp>
#include <platform/random.hpp>
#include <platform/utf8.hpp>

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

namespace casement::plugins {
namespace {

namespace fs = std::filesystem;

// Longer paths cannot be opened anyway (PATH_MAX), and are not echoed back in errors.
constexpr std::size_t kMaxPathBytes = 4095;
// A file read whole into one reply; beyond this the reply alone would exhaust the page.
constexpr std::uintmax_t kMaxReadBytes = 256u << 20;

// The plug-in's name, also the key of its global scope in the capability table.
constexpr std::string_view kPluginName = "fs";

// An XDG user folder, links resolved; none when it is not set or would reach the whole home.
std::optional<fs::path> user_folder(GUserDirectory which) {
  return confined_user_folder(g_get_user_special_dir(which));
}

std::optional<fs::path> in_app_folder(std::optional<fs::path> base, std::string_view identifier) {
  // No identifier gives no folder, so an app variable never names the shared base folder itself.
  // Example: base ~/.local/share with identifier "com.example.app" gives
  // ~/.local/share/com.example.app.
  if (!base || identifier.empty()) return std::nullopt;
  return *base / std::string(identifier);
}

std::optional<fs::path> executable_folder() {
  // The folder holding the running executable; none when the executable's path is unknown.
  const auto& exe = platform::own_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::string message_of(int error) {
  return std::strerror(error);
}

// --- patterns ---------------------------------------------------------------------------------

std::vector<std::string> split_names(std::string_view text) {
  // Empty names are dropped, so "/a//b/" gives ["a","b"] and "" gives none. The loop runs while
  // start <= size so the last name is kept, after which start steps past the end.
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

bool names_match(const std::vector<std::string>& pattern, std::size_t pi,
                 const std::vector<std::string>& names, std::size_t ni) {
  // "**" matches any run of names, none included, by trying every split point; any other element
  // must match exactly one name through fnmatch with no flags. Example: ["**","*.txt"] against
  // ["a","b.txt"]: "**" first takes nothing and "*.txt" fails on "a", then it takes "a", "*.txt"
  // matches "b.txt" and both ends are reached, so the result is true.
  if (pi == pattern.size()) return ni == names.size();
  if (pattern[pi] == "**") {
    for (std::size_t k = ni; k <= names.size(); ++k) {
      if (names_match(pattern, pi + 1, names, k)) return true;
    }
    return false;
  }
  if (ni == names.size()) return false;
  if (fnmatch(pattern[pi].c_str(), names[ni].c_str(), 0) != 0) return false;
  return names_match(pattern, pi + 1, names, ni + 1);
}

// A folder as it is on disk (links resolved), for comparing with resolved paths.
std::optional<fs::path> resolved_folder(const fs::path& folder) {
  std::error_code ec;
  // Gives none rather than the unresolved folder when resolution fails.
  fs::path resolved = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool entries_match(const std::vector<Json>& entries, const fs::path& path,
                   std::string_view identifier) {
  for (const Json& entry : entries) {
    // Entries that are not objects, or lack a string "path", are skipped rather than failing the
    // match.
    if (!entry.is_object()) continue;
    auto it = entry.find("path");
    if (it == entry.end() || !it->is_string()) continue;
    if (path_pattern_matches(it->get_ref<const std::string&>(), path, identifier)) return true;
  }
  return false;
}

template <class Visit>
void for_each_scope(const FsScopes& scopes, Visit visit) {
  // Command scopes are visited first, then the global scope when there is one.
  for (const CommandScope* scope : scopes.command) visit(*scope);
  if (scopes.global != nullptr) visit(*scopes.global);
}

// Whether some allow entry of the call's scopes names `path`, whatever the deny entries say.
bool inside_a_scope(const fs::path& path, const FsScopes& scopes, std::string_view identifier) {
  bool inside = false;
  for_each_scope(scopes, [&](const CommandScope& scope) {
    inside = inside || entries_match(scope.allow, path, identifier);
  });
  return inside;
}

// The engine's live databases and every origin's stored data: never the page's, whatever
// a scope says.
bool in_web_engine_folders(const fs::path& path, std::string_view identifier) {
  auto folders = web_engine_folders(identifier);
  if (!folders) return false;
  // Each folder is tried both as given and as resolved, so a path matches whichever form it
  // reached.
  for (const fs::path* folder : {&folders->data, &folders->cache}) {
    auto resolved = resolved_folder(*folder);
    if (names_below(*folder, path) || (resolved && names_below(*resolved, path))) return true;
  }
  return false;
}

// --- paths from the page ----------------------------------------------------------------------

struct PathError {
  std::string text;
};

// Makes the page's path absolute, resolves its variable and links, and normalises it.
std::variant<fs::path, PathError> resolve_page_path(const std::string& given,
                                                    std::string_view identifier) {
  // The cheap checks run on the page's own text before any expansion. The length is checked again
  // afterwards, since a variable can lengthen the path.
  if (given.empty()) return PathError{"invalid path: it is empty"};
  if (given.find('\0') != std::string::npos) return PathError{"invalid path: it contains a NUL"};
  if (given.size() > kMaxPathBytes)
    return PathError{"invalid path: it is longer than " + std::to_string(kMaxPathBytes) + " bytes"};
  if (!platform::is_valid_utf8(given))
    return PathError{"invalid path: it is not UTF-8: " + platform::utf8_lossy(given)};

  std::string text = given;
  if (text.starts_with("file:")) {
    // Percent-encodings are decoded here, before the path is resolved and matched.
    gchar* host = nullptr;
    gchar* local = g_filename_from_uri(text.c_str(), &host, nullptr);
    // A file: URL whose host is anything but localhost is refused; a missing host counts as this
    // machine.
    bool on_this_machine = host == nullptr || std::string_view(host) == "localhost";
    g_free(host);
    if (local == nullptr || !on_this_machine) {
      g_free(local);
      return PathError{"invalid path: not a local file URL: " + given};
    }
    text = local;
    g_free(local);
  } else if (text.front() == '$') {
    // Example: "$HOME/notes.txt", with the home folder at /home/u, becomes "/home/u/notes.txt";
    // "$HOME" alone becomes the folder itself; a variable that names no folder is refused.
    std::size_t slash = text.find('/');
    std::string variable = text.substr(0, slash);
    auto folder = resolve_path_variable(variable, identifier);
    if (!folder) return PathError{"invalid path: " + variable + " names no folder: " + given};
    text = folder->string() + (slash == std::string::npos ? "" : text.substr(slash));
  }
  if (text.empty() || text.front() != '/')
    return PathError{
        "invalid path: it must be absolute, a file: URL or begin with a path "
        "variable: " +
        given};
  if (text.size() > kMaxPathBytes)
    return PathError{"invalid path: it is longer than " + std::to_string(kMaxPathBytes) + " bytes"};
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the part that exists and normalises the rest, so
  // "/home/u/x/../y" is compared as "/home/u/y".
  fs::path resolved = fs::weakly_canonical(fs::path(text), ec);
  if (ec) return PathError{"invalid path " + given + ": " + ec.message()};
  return resolved;
}

// The path an open descriptor stands for now, after any link swapped in since the check.
std::optional<fs::path> descriptor_path(int fd) {
  // 32 bytes hold "/proc/self/fd/" with any int and its terminating NUL.
  std::array<char, 32> link{};
  std::snprintf(link.data(), link.size(), "/proc/self/fd/%d", fd);
  std::error_code ec;
  fs::path target = fs::read_symlink(link.data(), ec);
  if (ec) return std::nullopt;
  return target;
}

// Owns one descriptor and closes it on destruction. Move assignment swaps, so the descriptor being
// replaced ends up in the moved-from object and is closed when that object goes, as with the
// temporary in replace_in_folder's retry loop.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct ReadOutcome {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty on success
};

// Reads a regular file whole. The file is opened without following a final link and without
// waiting on a FIFO, and must still be in scope as the descriptor sees it.
ReadOutcome read_whole_file(const fs::path& path, const FsScopes& scopes,
                            std::string_view identifier) {
  ReadOutcome out;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (file.fd < 0) {
    out.error = message_of(errno);
    return out;
  }
  // The scope is checked on the descriptor's own path after opening, so the bytes read come from
  // the file that passed the check.
  auto seen = descriptor_path(file.fd);
  if (!seen || !path_allowed(*seen, scopes, identifier)) {
    out.error = "the file moved out of the allowed folders";
    return out;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) {
    out.error = message_of(errno);
    return out;
  }
  if (!S_ISREG(info.st_mode)) {
    out.error = S_ISDIR(info.st_mode) ? message_of(EISDIR) : "not a regular file";
    return out;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > kMaxReadBytes) {
    out.error = "the file is larger than " + std::to_string(kMaxReadBytes) + " bytes";
    return out;
  }
  // The buffer starts at the reported size and grows by 64 KiB each time it fills, up to
  // kMaxReadBytes (256 MiB). A file that reports size 0 yet has content is therefore still read,
  // and a file that grew is cut at the cap. A short read continues the loop; a read of zero bytes
  // ends it.
  try {
    out.bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    for (;;) {
      if (used == out.bytes.size()) {
        if (out.bytes.size() >= kMaxReadBytes) break;  // grew while being read: cut at the cap
        out.bytes.resize(std::min<std::size_t>(out.bytes.size() + 65536, kMaxReadBytes));
      }
      ssize_t n = ::read(file.fd, out.bytes.data() + used, out.bytes.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        out.error = message_of(errno);
        break;
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.bytes.resize(used);
  } catch (const std::bad_alloc&) {
    out.error = message_of(ENOMEM);
  }
  // On any error bytes is left empty; swapping with a fresh vector also releases the memory, which
  // a resize alone would keep.
  if (!out.error.empty()) std::vector<std::uint8_t>().swap(out.bytes);
  return out;
}

bool write_all(int fd, std::string_view data) {
  // Writes at most 1 MiB per call and continues after partial writes and EINTR; on false, errno
  // still holds the failed write's error.
  while (!data.empty()) {
    std::size_t chunk = std::min<std::size_t>(data.size(), 1u << 20);
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string temporary_name(const std::string& name) {
  std::array<std::uint8_t, 8> random{};
  if (platform::fill_random_bytes(random)) {
    // No random bytes: the process id and a counter still make a fresh name per try.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter;
    std::memcpy(random.data(), &n, sizeof n);
  }
  // Eight bytes become sixteen lowercase hex digits: "notes.txt" gives ".notes.txt.tmp-" followed
  // by them. A name over 200 bytes uses the stem "casement" instead, which keeps every result
  // within 222 bytes.
  std::string hex;
  for (std::uint8_t b : random) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::string stem = name.size() > 200 ? std::string("casement") : name;
  return "." + stem + ".tmp-" + hex;
}

// Writes `data` into a fresh file in the folder `dir_fd`, flushes it to disk and renames it
// over `name`: readers and crashes see either the old file whole or the new one whole.
std::string replace_in_folder(int dir_fd, const std::string& name, std::string_view data,
                              std::optional<unsigned> mode = std::nullopt) {
  struct stat old {};
  // The old file is looked at without following a link: a directory or any other non-regular file
  // at the name is refused before anything is created.
  bool had_old = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (had_old && S_ISDIR(old.st_mode)) return message_of(EISDIR);
  if (had_old && !S_ISREG(old.st_mode)) return "not a regular file";

  std::string temp;
  Fd out;
  // O_EXCL makes each try create a new file or fail. Only EEXIST leads to another name, up to
  // eight tries, and any other error ends the write at once.
  for (int attempt = 0; attempt < 8 && out.fd < 0; ++attempt) {
    temp = temporary_name(name);
    out = Fd(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0 && errno != EEXIST) return message_of(errno);
  }
  if (out.fd < 0) return message_of(EEXIST);
  auto fail = [&](int error) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return message_of(error);
  };
  // An explicit mode wins; otherwise the old file's mode bits are copied, and a brand-new file
  // keeps 0666 less the umask. This runs before any data is written, so the content never sits in
  // a file more open than the one it replaces.
  if (mode ? ::fchmod(out.fd, *mode) != 0 : had_old && ::fchmod(out.fd, old.st_mode & 07777) != 0)
    return fail(errno);
  if (!write_all(out.fd, data)) return fail(errno);
  if (::fsync(out.fd) != 0) return fail(errno);
  // The descriptor is taken out of out before closing, so Fd's destructor does not close it a
  // second time. close can report a write error, so it is checked before the rename.
  if (::close(std::exchange(out.fd, -1)) != 0) return fail(errno);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(errno);
  ::fsync(dir_fd);  // the rename itself on disk; the new content is already there
  return {};
}

// Appends `data` to `name` in the folder `dir_fd` in place, in one write on a descriptor opened
// for appending, so appends made together all land whole, one after another, and the old
// content is never read. A replace made meanwhile renames a new file over the old one: the
// file ends as one whole outcome or the other. The file is opened without following a final
// link and must still be in scope as the descriptor sees it.
std::string append_in_folder(int dir_fd, const std::string& name, std::string_view data,
                             const FsScopes& scopes, std::string_view identifier) {
  Fd file(::openat(dir_fd, name.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                   0666));
  if (file.fd < 0) return message_of(errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return message_of(errno);
  if (!S_ISREG(info.st_mode))
    return S_ISDIR(info.st_mode) ? message_of(EISDIR) : "not a regular file";
  // Written in place, a second name would carry the text to wherever that name lies.
  if (info.st_nlink > 1) return "the file has other names (hard links)";
  auto seen = descriptor_path(file.fd);
  if (!seen || !path_allowed(*seen, scopes, identifier))
    return "the file moved out of the allowed folders";
  // One call: a regular file takes the whole of it unless the disk is full.
  while (!data.empty()) {
    ssize_t n = ::write(file.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return message_of(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(file.fd) != 0) return message_of(errno);
  return {};
}

std::string write_text(const fs::path& path, std::string_view data, bool append,
                       const FsScopes& scopes, std::string_view identifier) {
  // A path whose last part names no file is refused as a directory.
  const std::string name = path.filename().string();
  if (name.empty()) return message_of(EISDIR);
  // The parent is opened without following a final link, and its descriptor path joined with the
  // name is checked again. The append and replace helpers then work relative to that descriptor,
  // so the file lands in the folder that was allowed.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.fd < 0) return message_of(errno);
  auto seen = descriptor_path(dir.fd);
  if (!seen || !path_allowed(*seen / name, scopes, identifier))
    return "the folder moved out of the allowed folders";
  if (append) return append_in_folder(dir.fd, name, data, scopes, identifier);
  return replace_in_folder(dir.fd, name, data);
}

// --- arguments --------------------------------------------------------------------------------

// "options": absent, null or an object; its members are looked up by the commands.
Expected<Json> read_options(const CommandCall& call, std::string_view command) {
  const Json* body = std::get_if<Json>(&call.body);
  // Unlike the dialog plug-in's reader, any body that is not a JSON object, raw bytes included,
  // simply gives empty options here.
  if (body == nullptr || !body->is_object()) return Json::object();
  auto it = body->find("options");
  if (it == body->end() || it->is_null()) return Json::object();
  if (!it->is_object()) return Error{invalid_arg_type_text(command, "options", *it, "a map")};
  return *it;
}

Expected<bool> option_flag(const Json& options, std::string_view command, const char* key) {
  // Absent or null means false; the error names the option as "options." plus the key, e.g.
  // "options.append".
  auto it = options.find(key);
  if (it == options.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return Error{invalid_arg_type_text(command, std::string("options.") + key, *it, "a boolean")};
  return it->get<bool>();
}

FsScopes scopes_of(const CommandCall& call) {
  // Only capabilities made of "scope:" and a decimal id count: "scope:17" looks up id 17 in
  // command_scopes, while "scope:17x", "scope:" and ids missing from the table are skipped. The
  // returned pointers refer into the app context's capability table and are not owned by the
  // scopes.
  FsScopes scopes;
  if (!call.page.app.valid()) return scopes;
  const CapabilityTable& table = app_context(call.page.app).capabilities;
  for (const std::string& capability : call.matched_capabilities) {
    std::string_view text(capability);
    if (!text.starts_with("scope:")) continue;
    text.remove_prefix(6);
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) continue;
    if (auto it = table.command_scopes.find(id); it != table.command_scopes.end())
      scopes.command.push_back(&it->second);
  }
  if (auto it = table.global_scope.find(std::string(kPluginName)); it != table.global_scope.end())
    scopes.global = &it->second;
  return scopes;
}

// Everything the work on the pool needs, moved into its task, so nothing is read from the call
// after off_the_loop has taken its answer.
struct FsCall {
  std::string command;
  std::string given;  // the path as the page wrote it
  fs::path path;      // resolved and in scope
  Json options;
  FsScopes scopes;
  std::string identifier;
};

// Reads "path" and "options", resolves the path and checks it against the call's scopes.
// Answers the call and gives none on any failure.
std::optional<FsCall> admit(CommandCall& call, std::string_view command) {
  // The checks run in order (arguments, path resolution, the presence of any scope, then
  // path_allowed), and the first failure answers the call with its error.
  auto given = read_command_arg<std::string>(call, command, "path");
  if (!given) {
    call.answer.send(reply_error(given.error()));
    return std::nullopt;
  }
  auto options = read_options(call, command);
  if (!options) {
    call.answer.send(reply_error(options.error()));
    return std::nullopt;
  }
  FsCall out;
  out.command = std::string(command);
  out.given = *given;
  out.options = std::move(*options);
  out.scopes = scopes_of(call);
  out.identifier = call.page.app.valid() ? app_context(call.page.app).identifier : std::string();
  auto resolved = resolve_page_path(*given, out.identifier);
  if (auto* error = std::get_if<PathError>(&resolved)) {
    call.answer.send(reply_error(error->text));
    return std::nullopt;
  }
  out.path = std::get<fs::path>(std::move(resolved));
  if (out.scopes.command.empty() && out.scopes.global == nullptr) {
    call.answer.send(reply_error("forbidden path: " + out.given + " (no scope gives plugin:fs|" +
                                 out.command + " any path)"));
    return std::nullopt;
  }
  if (!path_allowed(out.path, out.scopes, out.identifier)) {
    // Where the path leads is named only when the page may know that place: a link must not
    // tell it what lies outside its folders (/proc/self/cwd).
    std::string text = "forbidden path: " + out.given;
    // The resolved place is added only when it differs from the given text and some allow entry
    // covers it, even though a deny entry or the engine folders then refused it.
    if (out.path.string() != out.given && inside_a_scope(out.path, out.scopes, out.identifier))
      text += " (resolves to " + out.path.string() + ")";
    call.answer.send(reply_error(std::move(text)));
    return std::nullopt;
  }
  return out;
}

// File work runs on the blocking pool; the answer is sent from there.
template <class Work>
void off_the_loop(CommandCall& call, Work work) {
  // From here the answer lives in the shared pointer and every reply goes out from the pool
  // thread. An exception thrown by work becomes an error reply, so the call is never left
  // unanswered.
  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  asio::post(blocking_pool(), [answer, work = std::move(work)]() mutable {
    Reply reply;
    try {
      reply = work();
    } catch (const std::bad_alloc&) {
      reply = reply_error(message_of(ENOMEM));
    } catch (const std::exception& e) {
      reply = reply_error(e.what());
    }
    answer->send(std::move(reply));
  });
}

void read_file_command(CommandCall& call, bool as_text) {
  auto admitted = admit(call, as_text ? "read_text_file" : "read_file");
  if (!admitted) return;
  off_the_loop(call, [a = std::move(*admitted), as_text]() -> Reply {
    ReadOutcome read = read_whole_file(a.path, a.scopes, a.identifier);
    if (!read.error.empty()) return reply_error("failed to read " + a.given + ": " + read.error);
    if (!as_text) return reply_bytes(std::move(read.bytes));
    // The text variant reads the same bytes, then refuses them unless they are valid UTF-8, rather
    // than replacing bad bytes.
    std::string text(read.bytes.begin(), read.bytes.end());
    if (!platform::is_valid_utf8(text))
      return reply_error("failed to read " + a.given + ": the file is not UTF-8 text");
    return reply_json(Json(std::move(text)));
  });
}

// A fresh profile has no folders of the application's own yet: a write straight into one
// makes it, private to the user, as the engine's stores once made $APPDATA by the way.
void make_own_folder_for(const fs::path& target, std::string_view identifier) {
  // Acts only when the target lies directly inside $APPDATA or $APPCONFIG, and stops at the first
  // match. The folder is created with any missing parents and set to owner-only (0700); errors
  // here are left for the write that follows to report.
  for (std::string_view variable : {"$APPDATA", "$APPCONFIG"}) {
    auto folder = resolve_path_variable(variable, identifier);
    if (!folder || target.parent_path() != folder->lexically_normal()) continue;
    std::error_code ec;
    if (fs::create_directories(*folder, ec)) fs::permissions(*folder, fs::perms::owner_all, ec);
    return;
  }
}

void write_text_file_command(CommandCall& call) {
  constexpr std::string_view kCommand = "write_text_file";
  auto admitted = admit(call, kCommand);
  if (!admitted) return;
  auto data = read_command_arg<std::string>(call, kCommand, "data");
  if (!data) {
    call.answer.send(reply_error(data.error()));
    return;
  }
  // "append" is read only after the path, the options and the data have been accepted.
  auto append = option_flag(admitted->options, kCommand, "append");
  if (!append) {
    call.answer.send(reply_error(append.error()));
    return;
  }
  off_the_loop(call, [a = std::move(*admitted), data = std::move(*data), append = *append] {
    make_own_folder_for(a.path, a.identifier);
    std::string error = write_text(a.path, data, append, a.scopes, a.identifier);
    if (!error.empty()) return reply_error("failed to write " + a.given + ": " + error);
    return reply_json(Json(nullptr));
  });
}

void exists_command(CommandCall& call) {
  auto admitted = admit(call, "exists");
  if (!admitted) return;
  off_the_loop(call, [a = std::move(*admitted)] {
    struct stat info {};
    // lstat on the already resolved path answers true for anything at that name, a folder
    // included; any failure answers false.
    return reply_json(Json(::lstat(a.path.c_str(), &info) == 0));
  });
}

void mkdir_command(CommandCall& call) {
  constexpr std::string_view kCommand = "mkdir";
  auto admitted = admit(call, kCommand);
  if (!admitted) return;
  auto recursive = option_flag(admitted->options, kCommand, "recursive");
  if (!recursive) {
    call.answer.send(reply_error(recursive.error()));
    return;
  }
  off_the_loop(call, [a = std::move(*admitted), recursive = *recursive] {
    std::error_code ec;
    if (recursive) {
      fs::create_directories(a.path, ec);
    } else if (!fs::create_directory(a.path, ec) && !ec) {
      ec = std::make_error_code(std::errc::file_exists);
    }
    if (ec) return reply_error("failed to create " + a.given + ": " + ec.message());
    return reply_json(Json(nullptr));
  });
}

}  // namespace

const std::vector<std::string_view>& path_variables() {
  // The names a page may start a path with, in sorted order, each resolved by
  // resolve_path_variable.
  static const std::vector<std::string_view> kVariables = {
      "$APPCACHE", "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPLOG",   "$AUDIO",
      "$CACHE",    "$CONFIG",    "$DATA",    "$DESKTOP",      "$DOCUMENT", "$DOWNLOAD",
      "$EXE",      "$FONT",      "$HOME",    "$LOCALDATA",    "$LOG",      "$PICTURE",
      "$PUBLIC",   "$RESOURCE",  "$RUNTIME", "$TEMP",         "$TEMPLATE", "$VIDEO"};
  return kVariables;
}

std::optional<fs::path> resolve_path_variable(std::string_view variable,
                                              std::string_view identifier) {
  // Unknown names, and folders that cannot be found, give none. $APPDATA and $APPLOCALDATA name
  // the same folder, as do $DATA and $LOCALDATA. The $APP names add the identifier, $APPLOG needs
  // one as well, and $FONT is the data folder with "fonts" appended.
  const std::string_view v = variable;
  if (v == "$APPCACHE")
    return in_app_folder(xdg_base_folder("XDG_CACHE_HOME", ".cache"), identifier);
  if (v == "$APPCONFIG")
    return in_app_folder(xdg_base_folder("XDG_CONFIG_HOME", ".config"), identifier);
  if (v == "$APPDATA" || v == "$APPLOCALDATA")
    return in_app_folder(xdg_base_folder("XDG_DATA_HOME", ".local/share"), identifier);
  if (v == "$APPLOG") {
    if (identifier.empty()) return std::nullopt;
    return log::log_folder(identifier);
  }
  if (v == "$AUDIO") return user_folder(G_USER_DIRECTORY_MUSIC);
  if (v == "$CACHE") return xdg_base_folder("XDG_CACHE_HOME", ".cache");
  if (v == "$CONFIG") return xdg_base_folder("XDG_CONFIG_HOME", ".config");
  if (v == "$DATA" || v == "$LOCALDATA") return xdg_base_folder("XDG_DATA_HOME", ".local/share");
  if (v == "$DESKTOP") return user_folder(G_USER_DIRECTORY_DESKTOP);
  if (v == "$DOCUMENT") return user_folder(G_USER_DIRECTORY_DOCUMENTS);
  if (v == "$DOWNLOAD") return user_folder(G_USER_DIRECTORY_DOWNLOAD);
  if (v == "$EXE") return xdg_base_folder("XDG_BIN_HOME", ".local/bin");
  if (v == "$FONT") {
    auto data = xdg_base_folder("XDG_DATA_HOME", ".local/share");
    if (!data) return std::nullopt;
    return *data / "fonts";
  }
  if (v == "$HOME") return home_folder();
  if (v == "$LOG") return xdg_base_folder("XDG_STATE_HOME", ".local/state");
  if (v == "$PICTURE") return user_folder(G_USER_DIRECTORY_PICTURES);
  if (v == "$PUBLIC") return user_folder(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (v == "$RESOURCE") return executable_folder();
  if (v == "$RUNTIME") {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute XDG_RUNTIME_DIR is used; an unset or relative value gives none.
    if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime);
    return std::nullopt;
  }
  if (v == "$TEMP") return fs::path(g_get_tmp_dir());
  if (v == "$TEMPLATE") return user_folder(G_USER_DIRECTORY_TEMPLATES);
  if (v == "$VIDEO") return user_folder(G_USER_DIRECTORY_VIDEOS);
  return std::nullopt;
}

Expected<void> write_file_atomically(const fs::path& target, std::string_view data,
                                     std::optional<unsigned> mode) {
  // A target with no folder part is written in the current folder. The work goes through
  // replace_in_folder, so the file is swapped whole, and mode, when given, sets its permissions.
  // No scope is checked here.
  const std::string name = target.filename().string();
  if (name.empty()) return Error{message_of(EISDIR)};
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Error{message_of(errno)};
  std::string error = replace_in_folder(dir.fd, name, data, mode);
  if (!error.empty()) return Error{std::move(error)};
  return {};
}

bool path_pattern_matches(std::string_view pattern, const fs::path& path,
                          std::string_view identifier) {
  fs::path base;
  std::string_view rest;
  if (pattern.starts_with('$')) {
    std::size_t slash = pattern.find('/');
    auto folder = resolve_path_variable(pattern.substr(0, slash), identifier);
    if (!folder) return false;
    auto resolved = resolved_folder(*folder);
    if (!resolved) return false;
    base = std::move(*resolved);
    rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash);
  } else if (pattern.starts_with('/')) {
    base = "/";
    rest = pattern;
  } else {
    return false;
  }
  // The resolved folder is compared name by name, never as a glob: its own characters
  // ("[", "*") are literal.
  auto names = names_below(base, path);
  return names && names_match(split_names(rest), 0, *names, 0);
}

bool path_allowed(const fs::path& path, const FsScopes& scopes, std::string_view identifier) {
  // Deny entries win across all scopes: an allow in one scope does not undo a deny in another, and
  // the web engine's folders are refused even when allowed.
  bool denied = false;
  bool allowed = false;
  for_each_scope(scopes, [&](const CommandScope& scope) {
    denied = denied || entries_match(scope.deny, path, identifier);
    allowed = allowed || entries_match(scope.allow, path, identifier);
  });
  return allowed && !denied && !in_web_engine_folders(path, identifier);
}

Plugin fs_plugin(FsSettings) {
  Plugin plugin;
  plugin.name = std::string(kPluginName);
  plugin.settings = Json::object();
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  // Built commands are answered here or on the pool, and the listed unbuilt ones get an error. Any
  // other name returns false, leaving the call to the caller.
  plugin.command = [](std::string_view command, CommandCall& call) {
    if (command == "read_file") {
      read_file_command(call, false);
    } else if (command == "read_text_file") {
      read_file_command(call, true);
    } else if (command == "write_text_file") {
      write_text_file_command(call);
    } else if (command == "exists") {
      exists_command(call);
    } else if (command == "mkdir") {
      mkdir_command(call);
    } else {
      // The plug-in's other commands are not built: a clear rejection, never a success.
      static const std::vector<std::string_view> kUnbuilt = {"copy_file",
                                                             "create",
                                                             "fstat",
                                                             "ftruncate",
                                                             "lstat",
                                                             "open",
                                                             "read",
                                                             "read_dir",
                                                             "read_text_file_lines",
                                                             "read_text_file_lines_next",
                                                             "remove",
                                                             "rename",
                                                             "seek",
                                                             "size",
                                                             "stat",
                                                             "truncate",
                                                             "unwatch",
                                                             "watch",
                                                             "write",
                                                             "write_file"};
      if (std::find(kUnbuilt.begin(), kUnbuilt.end(), command) == kUnbuilt.end()) return false;
      call.answer.send(reply_error("plugin:fs|" + std::string(command) + " is not available"));
    }
    return true;
  };
  return plugin;
}

}  // namespace casement::plugins
