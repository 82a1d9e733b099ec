// The file-system plug-in against a real temporary home: the six read patterns and the two
// write patterns of the capability table's scopes, and refusals for everything else.
#include <casement/app.hpp>
#include <casement/ipc.hpp>
#include <casement/plugins/fs.hpp>

#include "support/plugin_app.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using casement::Json;

// The home exists before main, so GLib reads the XDG user folders of this home on first use.
struct TemporaryHome {
  fs::path root;
  // Builds the app's data and config folders, the XDG user folders, cache and state folders, and
  // an "outside" folder next to the home. It then points HOME and every XDG base variable into
  // this tree, so all path resolution lands in it.
  TemporaryHome() {
    char pattern[] = "/tmp/fs-plugin-test-XXXXXX";
    root = fs::path(::mkdtemp(pattern)).lexically_normal();
    fs::path home = root / "home";
    for (const char* dir :
         {".local/share/com.quillmoor.app", ".config/com.quillmoor.app", "Downloads", "Pictures",
          "Videos", "Documents", "Music", ".cache", ".local/state"})
      fs::create_directories(home / dir);
    fs::create_directories(root / "outside");
    // The public-share folder is set to the home itself. The $PUBLIC checks below rely on this.
    std::ofstream(home / ".config/user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
           "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
           "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_PUBLICSHARE_DIR=\"$HOME/\"\n";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  }
  // The error_code overload reports failures through ec instead of throwing from a destructor.
  ~TemporaryHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path home() const { return root / "home"; }
  fs::path appdata() const { return home() / ".local/share/com.quillmoor.app"; }
  fs::path appconfig() const { return home() / ".config/com.quillmoor.app"; }
};

// The function-local static is built once, on the first call. kHomeBeforeMain makes that first
// call during this file's static initialization.
const TemporaryHome& temp_home() {
  static TemporaryHome home;
  return home;
}
[[maybe_unused]] const TemporaryHome& kHomeBeforeMain = temp_home();

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A scope entry is an object holding the pattern under "path".
Json path_entry(const char* pattern) {
  return Json{{"path", pattern}};
}

// The two scopes and five grants of the program's table (and one key the plug-in does not
// build), on the headless backend.
class FsApp : public quillmoor::testing::PluginApp {
 public:
  // `wider_read` and `wider_write`: patterns the scopes hold besides the program's.
  explicit FsApp(std::vector<const char*> wider_read = {},
                 std::vector<const char*> wider_write = {})
      : PluginApp(plugins(), table(wider_read, wider_write)) {}

  // Sends the command under its plug-in key and waits. At most one answer may arrive, and a
  // missing one becomes an error reply "no answer", so the caller's checks still run.
  casement::Reply call(const std::string& command, Json body) {
    auto sink = send("plugin:fs|" + command, std::move(body));
    auto reply = sink->wait();
    EXPECT_TRUE(reply) << command << " was not answered";
    EXPECT_LE(sink->count(), 1u);
    return reply.value_or(casement::reply_error("no answer"));
  }

 private:
  static std::vector<casement::Plugin> plugins() {
    std::vector<casement::Plugin> list;
    list.push_back(casement::plugins::fs_plugin());
    return list;
  }
  // read_file's grant carries 1 and write_text_file's carries 2, the two scope keys filled below.
  // exists, mkdir, read_text_file and read_dir are granted without a scope. write_file is absent
  // from the table.
  static casement::CapabilityTable table(const std::vector<const char*>& wider_read,
                                         const std::vector<const char*>& wider_write) {
    using quillmoor::testing::main_window_grant;
    casement::CapabilityTable table;
    table.allowed["plugin:fs|read_file"] = {main_window_grant(1)};
    table.allowed["plugin:fs|write_text_file"] = {main_window_grant(2)};
    for (const char* key :
         {"plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|read_text_file", "plugin:fs|read_dir"})
      table.allowed[key] = {main_window_grant()};
    // Scope 1 holds the six read patterns and scope 2 the two write patterns. Any wider patterns
    // are appended after them.
    table.command_scopes[1].allow = {path_entry("$APPDATA/**"),  path_entry("$APPCONFIG/**"),
                                     path_entry("$DOWNLOAD/**"), path_entry("$PICTURE/**"),
                                     path_entry("$VIDEO/**"),    path_entry("$DOCUMENT/**")};
    table.command_scopes[2].allow = {path_entry("$APPDATA/**"), path_entry("$APPCONFIG/**")};
    for (const char* pattern : wider_read)
      table.command_scopes[1].allow.push_back(path_entry(pattern));
    for (const char* pattern : wider_write)
      table.command_scopes[2].allow.push_back(path_entry(pattern));
    return table;
  }
};

// A reply without bytes shows up as a marker holding its text, so a failed comparison prints what
// came back.
std::string bytes_text(const casement::Reply& reply) {
  if (!reply.bytes) return "<not bytes: " + reply.text + ">";
  return std::string(reply.bytes->begin(), reply.bytes->end());
}

TEST(FsPlugin, PathVariablesResolveToTheXdgFolders) {
  const auto& h = temp_home();
  auto resolve = [](const char* v) {
    return casement::plugins::resolve_path_variable(v, "com.quillmoor.app");
  };
  EXPECT_EQ(resolve("$APPDATA"), h.appdata());
  EXPECT_EQ(resolve("$APPCONFIG"), h.appconfig());
  EXPECT_EQ(resolve("$DOWNLOAD"), h.home() / "Downloads");
  EXPECT_EQ(resolve("$PICTURE"), h.home() / "Pictures");
  EXPECT_EQ(resolve("$VIDEO"), h.home() / "Videos");
  EXPECT_EQ(resolve("$DOCUMENT"), h.home() / "Documents");
  // $AUDIO resolves to the Music folder. The app cache and log variables append the app id, and
  // the log path also appends logs.
  EXPECT_EQ(resolve("$AUDIO"), h.home() / "Music");
  EXPECT_EQ(resolve("$HOME"), h.home());
  EXPECT_EQ(resolve("$APPCACHE"), h.home() / ".cache/com.quillmoor.app");
  EXPECT_EQ(resolve("$APPLOG"), h.home() / ".local/state/com.quillmoor.app/logs");
  // A user folder set to the home itself is switched off, not the whole home.
  EXPECT_EQ(resolve("$PUBLIC"), std::nullopt);
  EXPECT_EQ(resolve("$NOPE"), std::nullopt);
  // The plug-in defines 24 variables in all.
  EXPECT_EQ(casement::plugins::path_variables().size(), 24u);
}

TEST(FsPlugin, ReadsUnderTheSixPatternsAndWritesUnderTheTwo) {
  const auto& h = temp_home();
  FsApp app;
  fs::create_directories(h.appconfig() / "deep/er");
  // One file per read pattern. The first holds a NUL and 0xff, which show the bytes are not
  // handled as text, and the last is a hidden file.
  const std::vector<std::pair<fs::path, std::string>> files = {
      {h.appdata() / "a.bin", std::string("a\0\xff\x01", 4)},
      {h.appconfig() / "deep/er/b.txt", "b"},
      {h.home() / "Downloads/c.txt", "c"},
      {h.home() / "Pictures/d.png", "d"},
      {h.home() / "Videos/e.webm", "e"},
      {h.home() / "Documents/.hidden", "f"},
  };
  for (const auto& [path, text] : files) {
    write_text(path, text);
    EXPECT_EQ(bytes_text(app.call("read_file", {{"path", path.string()}})), text) << path;
  }
  // Path variables and file: URLs name the same files.
  EXPECT_EQ(bytes_text(app.call("read_file", {{"path", "$DOCUMENT/.hidden"}})), "f");
  EXPECT_EQ(bytes_text(app.call("read_file",
                                {{"path", "file://" + h.home().string() + "/Pictures/%64.png"}})),
            "d");
  // A link within a scope to a file within it is fine.
  fs::create_symlink(h.appdata() / "a.bin", h.appdata() / "to-a");
  EXPECT_EQ(bytes_text(app.call("read_file", {{"path", "$APPDATA/to-a"}})), files[0].second);

  // Writes into both writable patterns, including a nested folder, answer null.
  for (const char* path : {"$APPDATA/w.txt", "$APPCONFIG/deep/er/w.txt"}) {
    auto reply = app.call("write_text_file", {{"path", path}, {"data", "ünïcode\n"}});
    EXPECT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, "null");
  }
  EXPECT_EQ(read_text(h.appdata() / "w.txt"), "ünïcode\n");
  EXPECT_EQ(read_text(h.appconfig() / "deep/er/w.txt"), "ünïcode\n");
  // Replacing keeps the mode; appending keeps the old text; no temporary file stays behind.
  fs::permissions(h.appdata() / "w.txt", fs::perms(0600));
  auto replaced =
      app.call("write_text_file",
               {{"path", "$APPDATA/w.txt"}, {"data", "two"}, {"options", {{"append", true}}}});
  EXPECT_TRUE(replaced.ok) << replaced.text;
  EXPECT_EQ(read_text(h.appdata() / "w.txt"), "ünïcode\ntwo");
  EXPECT_EQ(fs::status(h.appdata() / "w.txt").permissions() & fs::perms::all, fs::perms(0600));
  // No name containing ".tmp-" may remain in the folder after the write.
  for (const auto& entry : fs::directory_iterator(h.appdata()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  // A 10 MiB (10485760-byte) write succeeds and produces a file of exactly that size.
  auto big = std::string(10 << 20, 'x');
  EXPECT_TRUE(app.call("write_text_file", {{"path", "$APPDATA/big"}, {"data", big}}).ok);
  EXPECT_EQ(fs::file_size(h.appdata() / "big"), big.size());
}

TEST(FsPlugin, AWriteIntoTheAppsOwnFolderMakesItOnAFreshProfile) {
  const auto& h = temp_home();
  FsApp app;
  // With the config folder removed, the write creates it with mode 0700.
  fs::remove_all(h.appconfig());
  auto reply = app.call("write_text_file", {{"path", "$APPCONFIG/first.txt"}, {"data", "x"}});
  EXPECT_TRUE(reply.ok) << reply.text;
  EXPECT_EQ(read_text(h.appconfig() / "first.txt"), "x");
  EXPECT_EQ(fs::status(h.appconfig()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Only the folder itself: a missing folder below it is still the page's to make.
  EXPECT_FALSE(app.call("write_text_file", {{"path", "$APPCONFIG/none/w"}, {"data", "x"}}).ok);
}

TEST(FsPlugin, RefusesEverythingOutsideTheScopes) {
  const auto& h = temp_home();
  FsApp app;
  const std::string home = h.home().string();
  // Targets that lie outside every scope: a file next to the app's data folder, one in the home
  // and one in the outside folder, plus links from $APPDATA to /etc/passwd, to the outside folder
  // and to a file in it.
  write_text(h.home() / ".local/share/x", "secret");
  write_text(h.home() / "secret", "secret");
  write_text(h.root / "outside/file", "outside");
  fs::create_symlink("/etc/passwd", h.appdata() / "link-to-passwd");
  fs::create_symlink(h.root / "outside", h.appdata() / "dir-link");
  fs::create_symlink(h.root / "outside/file", h.appdata() / "out-link");

  struct Case {
    std::string command;
    Json body;
    std::string error_start;
  };
  // very_long repeats "/" plus 300 n's after "$APPDATA" until it reaches 5000 bytes: 8 + 17 × 301
  // = 5125, past the 4095 limit. long_in_scope has a single 300-byte name and is still refused as
  // an invalid path.
  const std::string long_name(300, 'n');
  std::string very_long = "$APPDATA";
  while (very_long.size() < 5000) very_long += "/" + long_name;
  const std::string long_in_scope = "$APPDATA/" + long_name;
  // Each case must fail, and its answer need only begin with error_start. The cases cover links
  // leading out, .. both plain and percent-encoded, an encoded slash, NUL, invalid UTF-8, too
  // long, relative, unknown or disabled variables, non-file URLs, writes to read-only scopes,
  // commands with no scope, bad argument shapes, an unbuilt command and a key missing from the
  // table.
  const std::vector<Case> cases = {
      {"read_file", {{"path", "$APPDATA/link-to-passwd"}}, "forbidden path: $APPDATA/link-to"},
      {"read_file", {{"path", "$APPDATA/dir-link/file"}}, "forbidden path: "},
      {"read_file", {{"path", home + "/secret"}}, "forbidden path: " + home + "/secret"},
      {"read_file", {{"path", "$HOME/secret"}}, "forbidden path: $HOME/secret"},
      {"read_file", {{"path", "/etc/passwd"}}, "forbidden path: /etc/passwd"},
      {"read_file", {{"path", "file://" + h.appdata().string() + "/%2e%2e/x"}}, "forbidden path"},
      {"read_file",
       {{"path", "file://" + h.appdata().string() + "/%2E%2E%2Fx"}},
       "invalid path: not a local file URL"},
      {"read_file",
       {{"path", std::string("$APPDATA/a") + '\0' + "/../../x"}},
       "invalid path: it contains a NUL"},
      {"read_file", {{"path", std::string("$APPDATA/\xff\xfe")}}, "invalid path: it is not UTF-8"},
      {"read_file", {{"path", very_long}}, "invalid path: it is longer than 4095 bytes"},
      {"read_file", {{"path", long_in_scope}}, "invalid path $APPDATA/nnn"},
      {"read_file", {{"path", "relative/x"}}, "invalid path: it must be absolute"},
      {"read_file", {{"path", "$NOPE/x"}}, "invalid path: $NOPE names no folder"},
      {"read_file", {{"path", "$PUBLIC/x"}}, "invalid path: $PUBLIC names no folder"},
      {"read_file", {{"path", ""}}, "invalid path: it is empty"},
      {"read_file", {{"path", "http://example.com/x"}}, "invalid path: it must be absolute"},
      {"read_file", {{"path", "file://host/etc/passwd"}}, "invalid path: not a local file URL"},
      {"write_text_file", {{"path", "$DOWNLOAD/w"}, {"data", "x"}}, "forbidden path: $DOWNLOAD/w"},
      {"write_text_file", {{"path", "$DOCUMENT/w"}, {"data", "x"}}, "forbidden path: $DOCUMENT/w"},
      {"write_text_file", {{"path", "$APPDATA/../w"}, {"data", "x"}}, "forbidden path"},
      {"write_text_file", {{"path", "$APPDATA/out-link"}, {"data", "x"}}, "forbidden path"},
      {"write_text_file", {{"path", "$APPDATA/dir-link/new"}, {"data", "x"}}, "forbidden path"},
      {"write_text_file", {{"path", "$APPDATA/none/w"}, {"data", "x"}}, "failed to write"},
      {"write_text_file", {{"path", "$APPDATA"}, {"data", "x"}}, "failed to write $APPDATA: "},
      // No scope: these three reach no path at all.
      {"exists",
       {{"path", "$APPDATA/a"}},
       "forbidden path: $APPDATA/a (no scope gives "
       "plugin:fs|exists any path)"},
      {"mkdir", {{"path", "$APPDATA/d"}}, "forbidden path: $APPDATA/d (no scope gives"},
      {"read_text_file", {{"path", "$APPDATA/w"}}, "forbidden path: $APPDATA/w (no scope"},
      // Untrusted argument shapes.
      {"read_file", Json::object(),
       "invalid args `path` for command `read_file`: command "
       "read_file missing required key path"},
      {"read_file",
       {{"path", nullptr}},
       "invalid args `path` for command `read_file`: invalid "
       "type: null, expected a string"},
      {"read_file",
       {{"path", 7}},
       "invalid args `path` for command `read_file`: invalid type: "
       "integer `7`, expected a string"},
      {"read_file",
       {{"path", "$APPDATA/a"}, {"options", "x"}},
       "invalid args `options` for "
       "command `read_file`"},
      {"write_text_file",
       {{"path", "$APPDATA/a"}},
       "invalid args `data` for command "
       "`write_text_file`: command write_text_file "
       "missing required key data"},
      {"write_text_file", {{"path", "$APPDATA/a"}, {"data", {1, 2}}}, "invalid args `data`"},
      {"write_text_file",
       {{"path", "$APPDATA/a"}, {"data", "x"}, {"options", {{"append", "yes"}}}},
       "invalid args `options.append` for command `write_text_file`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"read_dir", {{"path", "$APPDATA"}}, "plugin:fs|read_dir is not available"},
      {"write_file", {{"path", "$APPDATA/x"}}, "Command plugin:fs|write_file not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto reply = app.call(c.command, c.body);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.body.dump() << " answered " << reply.text;
    // rfind with position 0 checks that the answer starts with error_start. The replace handler
    // lets bodies with invalid UTF-8 be printed in the failure message.
    EXPECT_EQ(reply.text.rfind(c.error_start, 0), 0u)
        << c.command << " " << c.body.dump(-1, ' ', false, Json::error_handler_t::replace)
        << "\n  answered: " << reply.text.substr(0, 300);
    // Refusals must stay under 600 bytes, even for the 5125-byte path.
    EXPECT_LT(reply.text.size(), 600u) << "a refusal must not echo a huge path";
  }
  // Nothing outside the scopes was read into, created or replaced, and the out-link is still a
  // symlink rather than a file written in its place.
  EXPECT_EQ(read_text(h.root / "outside/file"), "outside");
  EXPECT_FALSE(fs::exists(h.root / "outside/new"));
  EXPECT_FALSE(fs::exists(h.home() / ".local/share/w"));
  EXPECT_TRUE(fs::is_symlink(h.appdata() / "out-link"));

  // A literal "%2e%2e" in a plain path is a name, not a way out: it stays inside the folder.
  fs::create_directories(h.appdata() / "%2e%2e");
  write_text(h.appdata() / "%2e%2e/x", "literal");
  EXPECT_EQ(bytes_text(app.call("read_file", {{"path", "$APPDATA/%2e%2e/x"}})), "literal");
}

// Points the downloads folder elsewhere, as the user would in user-dirs.dirs.
void set_downloads_folder(const TemporaryHome& h, const std::string& value) {
  // Rewrites the whole file with only the download entry changed. g_reload_user_special_dirs_cache
  // makes GLib read it again.
  std::ofstream(h.home() / ".config/user-dirs.dirs")
      << "XDG_DOWNLOAD_DIR=\"" << value << "\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
      << "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
      << "XDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_PUBLICSHARE_DIR=\"$HOME/\"\n";
  g_reload_user_special_dirs_cache();
}

// Page paths against scopes: a user folder that is the home, an ancestor of it or "/" allows
// nothing; a base folder's trailing separator is no name; a refusal says where a path leads only
// when that place lies inside a scope; the web engine's folders are never the page's.
TEST(FsPlugin, ScopePaths) {
  const auto& h = temp_home();
  const std::string home = h.home().string();
  // Not there, so its trailing separator stays when it is resolved.
  const fs::path run = h.root / "nowhere/run";
  ::setenv("XDG_RUNTIME_DIR", (run.string() + "/").c_str(), 1);
  // dl-home links to the home and dl-up to its parent, so both let the downloads folder cover the
  // home or more. dl-real links to the real Downloads folder.
  fs::create_symlink(h.home(), h.home() / "dl-home");
  fs::create_symlink(h.root, h.home() / "dl-up");
  fs::create_symlink(h.home() / "Downloads", h.home() / "dl-real");
  fs::create_symlink("/proc/self/cwd", h.appdata() / "cwd-link");
  write_text(h.home() / "Downloads/in.txt", "downloaded");
  write_text(h.root / "outside/linked", "outside");
  // A hard link inside $APPDATA to a file outside, which the last row refuses to append to.
  ASSERT_EQ(::link((h.root / "outside/linked").c_str(), (h.appdata() / "hard-link").c_str()), 0);
  const fs::path engine_cache = h.home() / ".cache/com.quillmoor.app-webview";
  fs::create_directories(engine_cache);
  write_text(engine_cache / "store", "engine");
  write_text(h.home() / ".cache/other", "cached");
  FsApp app({"$CACHE/**", "$RUNTIME/*"}, {"$CACHE/**"});

  struct Row {
    const char* downloads;  // XDG_DOWNLOAD_DIR for this row; null: as before
    std::string command;
    Json body;
    std::string answer;  // the rejection, or "= " and what was read or answered
  };
  const Json in_downloads = {{"path", "$DOWNLOAD/in.txt"}};
  const std::string off = "invalid path: $DOWNLOAD names no folder: $DOWNLOAD/in.txt";
  const std::string store = (engine_cache / "store").string();
  // A downloads folder set to the real path, with a trailing slash or through a link is readable.
  // Set to the home, above it or "/", whether directly, by .. or through a link, $DOWNLOAD names
  // nothing. Rows with null keep the last value, so row 9 still has "/".
  const std::vector<Row> rows = {
      {"$HOME/Downloads", "read_file", in_downloads, "= downloaded"},
      {"$HOME/Downloads/", "read_file", in_downloads, "= downloaded"},
      {"$HOME/dl-real", "read_file", in_downloads, "= downloaded"},
      {"$HOME/.", "read_file", in_downloads, off},
      {"$HOME/Downloads/..", "read_file", in_downloads, off},
      {"$HOME/dl-home", "read_file", in_downloads, off},
      {"$HOME/dl-up", "read_file", in_downloads, off},
      {"/", "read_file", in_downloads, off},
      {nullptr,
       "read_file",
       {{"path", home + "/Downloads/in.txt"}},
       "forbidden path: " + home + "/Downloads/in.txt"},
      {"$HOME/Downloads",
       "read_file",
       {{"path", run.string() + "/a"}},
       "failed to read " + run.string() + "/a: No such file or directory"},
      {nullptr,
       "read_file",
       {{"path", run.string() + "/a/b"}},
       "forbidden path: " + run.string() + "/a/b"},
      {nullptr, "read_file", {{"path", "/proc/self/cwd"}}, "forbidden path: /proc/self/cwd"},
      {nullptr, "read_file", {{"path", "$APPDATA/cwd-link"}}, "forbidden path: $APPDATA/cwd-link"},
      {nullptr, "read_file", {{"path", "$APPDATA/../x"}}, "forbidden path: $APPDATA/../x"},
      {nullptr, "read_file", {{"path", "$CACHE/other"}}, "= cached"},
      {nullptr,
       "read_file",
       {{"path", "$CACHE/com.quillmoor.app-webview/store"}},
       "forbidden path: $CACHE/com.quillmoor.app-webview/store (resolves to " + store + ")"},
      {nullptr, "write_text_file", {{"path", store}, {"data", "page"}}, "forbidden path: " + store},
      {nullptr,
       "read_file",
       {{"path", "$APPDATA/../com.quillmoor.app-webview/x"}},
       "forbidden path: $APPDATA/../com.quillmoor.app-webview/x"},
      {nullptr,
       "write_text_file",
       {{"path", "$APPDATA/hard-link"}, {"data", "x"}, {"options", {{"append", true}}}},
       "failed to write $APPDATA/hard-link: the file has other names (hard links)"},
  };
  for (const Row& row : rows) {
    // The downloads setting changes only on rows that give one. A success prints as "= " followed
    // by the bytes or the text.
    if (row.downloads != nullptr) set_downloads_folder(h, row.downloads);
    auto reply = app.call(row.command, row.body);
    std::string got = reply.ok ? "= " + (reply.bytes ? bytes_text(reply) : reply.text) : reply.text;
    EXPECT_EQ(got, row.answer) << (row.downloads ? row.downloads : "") << " " << row.command << " "
                               << row.body.dump();
  }
  // Restores the normal downloads folder for later tests. The engine's file and the file reached
  // by the hard link must be untouched.
  set_downloads_folder(h, "$HOME/Downloads");
  EXPECT_EQ(read_text(engine_cache / "store"), "engine");
  EXPECT_EQ(read_text(h.root / "outside/linked"), "outside");
}

TEST(FsPlugin, SpecialFilesAndFoldersAreRefusedWithoutWaiting) {
  const auto& h = temp_home();
  FsApp app;
  // A FIFO with no writer is refused as not a regular file, without opening it and waiting.
  ASSERT_EQ(::mkfifo((h.appdata() / "fifo").c_str(), 0600), 0);
  auto fifo = app.call("read_file", {{"path", "$APPDATA/fifo"}});
  EXPECT_EQ(fifo.text, "failed to read $APPDATA/fifo: not a regular file");
  auto folder = app.call("read_file", {{"path", "$APPCONFIG"}});
  EXPECT_FALSE(folder.ok);
  EXPECT_EQ(folder.text.rfind("failed to read $APPCONFIG: ", 0), 0u) << folder.text;
  auto missing = app.call("read_file", {{"path", "$APPDATA/none"}});
  EXPECT_EQ(missing.text, "failed to read $APPDATA/none: No such file or directory");
}

TEST(FsPlugin, ScopeMatchingIsByNameNotByPrefix) {
  const auto& h = temp_home();
  casement::CommandScope scope;
  scope.allow = {path_entry("$APPDATA/**"), path_entry("/srv/*.txt")};
  scope.deny = {path_entry("$APPDATA/private/**")};
  casement::plugins::FsScopes scopes{{&scope}, nullptr};
  auto allowed = [&](const fs::path& p) {
    return casement::plugins::path_allowed(p, scopes, "com.quillmoor.app");
  };
  EXPECT_TRUE(allowed(h.appdata() / "a/b/c"));
  // A sibling whose name shares $APPDATA's prefix does not match, because patterns match by path
  // component, not by string prefix.
  EXPECT_FALSE(allowed(h.appdata().string() + "-other/x"));  // a sibling sharing the prefix
  EXPECT_FALSE(allowed(h.appdata() / "private/x"));
  EXPECT_TRUE(allowed("/srv/a.txt"));
  // * does not cross a separator, and *.txt must end the name.
  EXPECT_FALSE(allowed("/srv/sub/a.txt"));
  EXPECT_FALSE(allowed("/srv/a.txt.bak"));
  // An empty FsScopes allows nothing.
  casement::plugins::FsScopes none;
  EXPECT_FALSE(casement::plugins::path_allowed(h.appdata() / "a", none, "com.quillmoor.app"));
}

// The writer is stopped by the kernel in the middle of writing (its file-size limit is hit):
// the old file stays whole, and only a temporary file beside it holds the partial text.
TEST(FsPlugin, AWriteKilledMidwayLeavesTheOldFileWhole) {
  const auto& h = temp_home();
  const fs::path target = h.appdata() / "killed.txt";
  const std::string old_text = "the old content\n";
  write_text(target, old_text);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sets a 20 s alarm and a 1 MiB (1 << 20) file-size limit, and restores SIGXFSZ's
  // default action so that passing the limit kills it.
  if (pid == 0) {
    ::alarm(20);
    struct rlimit limit {
      1 << 20, 1 << 20
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    // An 8 MiB write, eight times the limit. If it returns at all, the child exits normally, which
    // fails the parent's WIFSIGNALED check.
    auto written = casement::plugins::write_file_atomically(target, std::string(8 << 20, 'n'));
    ::_exit(written ? 0 : 3);
  }
  int status = 0;
  // The parent requires that the child was killed by SIGXFSZ and that the target still holds its
  // old text.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_text(target), old_text);
  // And a whole write replaces it.
  ASSERT_TRUE(casement::plugins::write_file_atomically(target, "new"));
  EXPECT_EQ(read_text(target), "new");
}

}  // namespace
