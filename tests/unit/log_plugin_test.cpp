/*
 * Tests the logging module and the log plug-in. Lines are checked for a UTC date and time, the
 * target, an upper-case level and the message, whichever time zone is set. Lines from spdlog
 * targets, from write_log_line and from GLib's g_log all pass one filter that drops debug and
 * trace and sends the rest to stdout and the file. The fixture gives each test a fresh temporary
 * folder, installs logging on request, can capture stdout, and uninstalls logging and removes the
 * folder afterwards. Other tests cover the file's size limit, reuse of an existing file, creating
 * the folder, a folder that cannot be made, silence before installation, and the page's log
 * command reached through a built app.
 */
#include "casement/app.hpp"
#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"
#include "casement/testing/headless_backend.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// GLib's own entry point; the test program is not built against GLib's headers. The level
// is GLib's GLogLevelFlags (an int-sized enum).
extern "C" void g_log(const char* log_domain, int log_level, const char* format, ...);

namespace {

namespace fs = std::filesystem;
using casement::log::write_log_line;
using spdlog::level::level_enum;

// GLib's GLogLevelFlags bits for warning, message, info and debug, written out by hand because
// GLib's headers are not included.
constexpr int kGlibWarning = 1 << 4;
constexpr int kGlibMessage = 1 << 5;
constexpr int kGlibInfo = 1 << 6;
constexpr int kGlibDebug = 1 << 7;

// Groups 1 to 6 are the date and time, 7 the target (which may not contain ']'), 8 the upper-case
// level, and 9 the rest of the line. The "[YYYY-MM-DD][HH:MM:SS]" prefix is 22 characters, which
// is why the tests compare `substr(22)`.
const std::regex kLineForm(
    R"(\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[([^\]]+)\]\[([A-Z]+)\] (.*))");

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on '\n'. A trailing newline does not add an empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// mkdtemp fills in XXXXXX in place. A failure is recorded without stopping the test, and the
// unchanged pattern is returned.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "log-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override {
    // Closes a capture left open when an assertion returned early between capture() and
    // captured(); otherwise the next test's capture would fail.
    if (capturing_) (void)::testing::internal::GetCapturedStdout();
    // Uninstalling after every test lets the next install start from nothing.
    casement::log::uninstall_logging();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The default limit is 40,000 bytes. The folder defaults to dir_/logs, which is where log_file()
  // looks.
  casement::log::InstallReport install(std::uint64_t max_size = 40'000,
                                       std::optional<fs::path> folder = std::nullopt) {
    casement::plugins::LogSettings settings;
    settings.folder = folder.value_or(dir_ / "logs");
    settings.max_file_size = max_size;
    return casement::log::install_logging(settings, "TestProduct", "org.example.test");
  }
  // The file is named after the product name passed to install_logging.
  fs::path log_file() const { return dir_ / "logs" / "TestProduct.log"; }

  void capture() {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
  }
  std::string captured() {
    // Clearing the flag first keeps TearDown from reading the capture a second time.
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
  bool capturing_ = false;
};

TEST_F(LogTest, LineHasDateUtcTimeTargetAndUpperCaseLevel) {
  auto report = install();
  ASSERT_TRUE(report.file) << report.file_error.value_or("");
  EXPECT_EQ(*report.file, log_file());

  // `before` and `after` bracket the write, so the stamp in the line must fall between them.
  auto before = std::chrono::system_clock::now();
  write_log_line("quillmoor_desktop::platform_hardening", level_enum::info, "hello [world] 42");
  auto after = std::chrono::system_clock::now();

  auto lines = lines_of(read_text(log_file()));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLineForm)) << lines[0];
  EXPECT_EQ(m[7], "quillmoor_desktop::platform_hardening");
  EXPECT_EQ(m[8], "INFO");
  EXPECT_EQ(m[9], "hello [world] 42");
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC, so the range check holds only if the line's time is UTC.
  auto stamp = std::chrono::system_clock::from_time_t(::timegm(&tm));  // read as UTC
  // Floored because the line keeps whole seconds: a write at 12:00:00.7 is stamped 12:00:00, which
  // is earlier than `before`.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(stamp, after);
}

TEST_F(LogTest, FormatIsUtcWhateverTheLocalZone) {
  // TZ is saved so it can be restored; `saved` is empty when TZ was not set.
  const char* old_tz = std::getenv("TZ");
  std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local date would be a day ahead
  ::tzset();
  auto t = std::chrono::system_clock::from_time_t(1709251198);  // 2024-02-29 23:59:58 UTC
  struct Case {
    level_enum level;
    const char* line;
  };
  // Each level is written in upper case, and `err` appears as ERROR.
  const Case cases[] = {
      {level_enum::info, "[2024-02-29][23:59:58][t][INFO] m"},
      {level_enum::warn, "[2024-02-29][23:59:58][t][WARN] m"},
      {level_enum::err, "[2024-02-29][23:59:58][t][ERROR] m"},
      {level_enum::critical, "[2024-02-29][23:59:58][t][CRITICAL] m"},
      {level_enum::debug, "[2024-02-29][23:59:58][t][DEBUG] m"},
      {level_enum::trace, "[2024-02-29][23:59:58][t][TRACE] m"},
  };
  // format_log_line takes the time as an argument, so the expected lines can be fixed in advance
  // without installing logging.
  for (const auto& c : cases)
    EXPECT_EQ(casement::log::format_log_line(t, "t", c.level, "m"), c.line);
  // TZ is restored, or unset if it was unset, and tzset rereads it so later tests see the original
  // zone.
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LogTest, DebugAndTraceAreDroppedFromEveryOriginInfoAndAboveReachBoth) {
  ASSERT_TRUE(install().file);
  capture();
  // A named logger. Its trace and debug output, debug lines given to write_log_line, and GLib
  // debug messages are all expected to be dropped.
  auto program = casement::log::target("quillmoor_desktop");
  program->trace("program trace");
  program->debug("program debug");
  write_log_line("quillmoor_desktop", level_enum::debug, "line debug");
  write_log_line("quillmoor_desktop", level_enum::trace, "line trace");
  g_log("Gtk", kGlibDebug, "%s", "glib debug");
  program->info("program info {}", 1);
  write_log_line("quillmoor_desktop", level_enum::warn, "line warn");
  g_log("Gtk", kGlibWarning, "%s", "glib warning");
  // A GLib message appears at INFO; a null GLib domain appears as the target "glib".
  g_log("GLib-GIO", kGlibMessage, "%s", "glib message");
  g_log(nullptr, kGlibInfo, "%s", "glib info");
  write_log_line("quillmoor_desktop", level_enum::err, "line error");
  std::string out = captured();

  const std::vector<std::string> expected = {
      "[quillmoor_desktop][INFO] program info 1",
      "[quillmoor_desktop][WARN] line warn",
      "[Gtk][WARN] glib warning",
      "[GLib-GIO][INFO] glib message",
      "[glib][INFO] glib info",
      "[quillmoor_desktop][ERROR] line error",
  };
  // stdout and the file must carry the same six lines in the same order.
  for (const std::string& where : {out, read_text(log_file())}) {
    auto lines = lines_of(where);
    ASSERT_EQ(lines.size(), expected.size()) << where;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], kLineForm)) << lines[i];
      EXPECT_EQ(lines[i].substr(22), expected[i]);
    }
  }
}

TEST_F(LogTest, FileStartsAfreshBeforeReachingItsLimitAndStaysSingle) {
  ASSERT_TRUE(install().file);
  // Each line is roughly 128 bytes: a 48-byte prefix, "line N ", 70 filler characters and a
  // newline. The file therefore restarts after about 310 lines, and 1500 writes leave room for two
  // restarts.
  const std::string filler(70, 'x');
  std::uintmax_t previous = 0;
  int restarts = 0;
  for (int i = 0; i < 1500 && restarts < 2; ++i) {
    std::string message = "line " + std::to_string(i) + " " + filler;
    write_log_line("quillmoor_desktop", level_enum::info, message);
    auto size = fs::file_size(log_file());
    // The file must stay under the limit after every write, never reach it.
    ASSERT_LT(size, 40'000u);
    // A size smaller than the last one can only mean the file was started afresh.
    if (size < previous) {
      ++restarts;
      // Only the newest line is left.
      auto lines = lines_of(read_text(log_file()));
      ASSERT_EQ(lines.size(), 1u);
      // The first "] " in a line follows the level, since the earlier brackets adjoin as "][", so
      // the rest is the message.
      EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), message);
    }
    previous = size;
  }
  EXPECT_EQ(restarts, 2);
  // Restarting must not leave rotated copies: the folder holds only the one file.
  std::vector<fs::path> files(fs::directory_iterator(dir_ / "logs"), fs::directory_iterator{});
  EXPECT_EQ(files, std::vector<fs::path>{log_file()});
}

TEST_F(LogTest, OversizedLineIsCutToFitAndExistingFileIsContinued) {
  fs::create_directories(dir_ / "logs");
  // Content from an earlier run, written before installing, with a 200-byte limit.
  std::ofstream(log_file()) << "earlier run\n";
  ASSERT_TRUE(install(200).file);
  write_log_line("t", level_enum::info, "short");
  // The earlier line is still first, so an existing file is appended to rather than truncated.
  EXPECT_EQ(lines_of(read_text(log_file())).front(), "earlier run");
  // The 500-character message cannot fit in 200 bytes. The file restarts, holds just this line cut
  // short, and still ends with a newline.
  write_log_line("t", level_enum::info, std::string(500, 'y'));
  std::string text = read_text(log_file());
  EXPECT_LT(text.size(), 200u);
  EXPECT_EQ(lines_of(text).size(), 1u);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogTest, MissingFolderIsCreated) {
  // None of these folders exist yet; installation must create them all.
  fs::path deep = dir_ / "a" / "b" / "logs";
  auto report = install(40'000, deep);
  ASSERT_TRUE(report.file) << report.file_error.value_or("");
  write_log_line("t", level_enum::info, "made");
  EXPECT_EQ(lines_of(read_text(deep / "TestProduct.log")).size(), 1u);
}

TEST_F(LogTest, UnusableFolderCostsTheFileOnly) {
  // A regular file named "blocker" stands where the log folder's parent should be, so the folder
  // cannot be created.
  std::ofstream(dir_ / "blocker") << "a file where the folder should be";
  capture();
  auto report = install(40'000, dir_ / "blocker" / "logs");
  write_log_line("quillmoor_desktop", level_enum::info, "still logged");
  std::string out = captured();
  EXPECT_FALSE(report.file);
  ASSERT_TRUE(report.file_error);
  auto lines = lines_of(out);
  // Two lines are expected: a warning that the file is unavailable, then the message, which still
  // reaches stdout.
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("[casement::log][WARN] log file unavailable"), std::string::npos);
  EXPECT_EQ(lines[1].substr(22), "[quillmoor_desktop][INFO] still logged");
}

TEST_F(LogTest, NothingIsPrintedBeforeSetUp) {
  // Logging is uninstalled before capturing, so none of the three sources below may print
  // anything.
  casement::log::uninstall_logging();
  capture();
  casement::log::target("quillmoor_desktop")->warn("too early");
  write_log_line("quillmoor_desktop", level_enum::err, "too early");
  g_log("Gtk", kGlibWarning, "%s", "too early");
  EXPECT_EQ(captured(), "");
}

// Through the application: the file is named after the product, in the identifier's folder,
// and the page's log command obeys the same filter.
TEST_F(LogTest, PluginLogsToThePerUserFolderAndServesThePage) {
  // The plug-in puts its logs under $XDG_STATE_HOME/<identifier>/logs, as the path below expects.
  // The old value is saved for restoring.
  const char* old_state = std::getenv("XDG_STATE_HOME");
  std::optional<std::string> saved =
      old_state ? std::optional<std::string>(old_state) : std::nullopt;
  ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  casement::AppContext context;
  context.product_name = "QuillMoor Test";
  context.identifier = "org.example.logtest";
  casement::AppBuilder builder;
  builder.with_backend(std::make_unique<casement::testing::HeadlessBackend>());
  builder.register_plugin(casement::plugins::log_plugin({}));
  auto app = casement::build_app(std::move(builder), std::move(context));
  // Restored straight after building, so the folder has already been chosen by the time the
  // environment changes back.
  if (saved)
    ::setenv("XDG_STATE_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  ASSERT_TRUE(app) << app.error();
  fs::path file = dir_ / "org.example.logtest" / "logs" / "QuillMoor Test.log";

  // The only plug-in registered, so front() is the log plug-in.
  const auto& plugin = casement::app_plugins(*app).front();
  EXPECT_EQ(plugin.name, "log");
  struct Case {
    casement::Json args;
    bool ok;
    std::string reply;
  };
  // Levels 1 to 5 run from trace to error. Trace and debug are accepted but filtered out, so three
  // lines reach the file. The last message's newline and \x01 are written escaped, so the forged
  // text cannot appear as a line of its own.
  const Case cases[] = {
      {{{"level", 1}, {"message", "page trace"}}, true, "null"},
      {{{"level", 2}, {"message", "page debug"}}, true, "null"},
      {{{"level", 3}, {"message", "page info"}}, true, "null"},
      {{{"level", 4}, {"message", "page warn"}}, true, "null"},
      {{{"level", 9}, {"message", "bad"}},
       false,
       "invalid args `level` for command `log`: expected an integer from 1 to 5"},
      {{{"level", 3}}, false, "invalid args `message` for command `log`: expected a string"},
      {{{"level", 5}, {"message", "page error\n[2026-01-01][00:00:00][forged][INFO] x\x01"}},
       true,
       "null"},
  };
  for (const auto& c : cases) {
    std::optional<casement::Reply> reply;
    casement::CommandCall call;
    call.name = "plugin:log|log";
    call.body = c.args;
    call.page.app = *app;
    // Only the error case sets a window and page URL, to show how the target is built from them.
    if (c.args.value("level", 0) == 5) {
      // The target names the calling window and page origin, never the path or query.
      call.page.window_label = "main";
      call.page.url = "http://localhost:3000/index.html?token=t";
    }
    // `reply` is checked right after command() returns, so the answer is expected during the call.
    call.answer = casement::CallAnswer([&reply](casement::Reply r) { reply = std::move(r); });
    // command() returns true for a command the plug-in knows and false for an unknown name such as
    // "nope".
    ASSERT_TRUE(plugin.command("log", call));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, c.ok) << c.args.dump();
    EXPECT_EQ(reply->text, c.reply);
  }
  casement::CommandCall other;
  EXPECT_FALSE(plugin.command("nope", other));

  auto lines = lines_of(read_text(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(22), "[webview][INFO] page info");
  EXPECT_EQ(lines[1].substr(22), "[webview][WARN] page warn");
  // The target carries the window label and the page's origin; the path and the `token` query are
  // left out.
  EXPECT_EQ(lines[2].substr(22),
            "[webview:main@http://localhost:3000][ERROR] page error\\n"
            "[2026-01-01][00:00:00][forged][INFO] x\\x01");
}

}  // namespace
