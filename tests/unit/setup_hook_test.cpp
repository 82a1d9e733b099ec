// The set-up hook on the headless backend: what it evaluates in the page, the permission
// handler it installs, the window size it leaves and the lines it logs, in their order.
#include "config/production.hpp"
#include "config/window_icon.hpp"
#include "lib/media_permission.hpp"
#include "lib/setup.hpp"
#include "platform_hardening/anti_fingerprint.hpp"
#include "platform_hardening/platform_log.hpp"
#include "support/command_fixture.hpp"

#include <casement/app.hpp>
#include <casement/fatal.hpp>
#include <casement/json.hpp>
#include <casement/plugins/log.hpp>
#include <casement/testing/headless_backend.hpp>
#include <platform/process_output.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using casement::PermissionDecision;
using casement::PermissionKind;
using casement::PermissionRequest;
using casement::PhysicalSize;
using casement::testing::HeadlessBackend;
using quillmoor::testing::ScopedEnv;

// An application whose context holds the given windows, its loop on a thread of its own; the
// set-up hook is the program's.
class SetupRun {
 public:
  // Builds the application on a headless backend and starts its event loop on loop_. The set-up
  // hook calls the program's setup_app and then fulfils done_, which is what wait_done waits for.
  // A failed build ends the process, since app_ and loop_ would otherwise stay empty for the
  // destructor.
  explicit SetupRun(std::vector<casement::WindowSettings> windows) {
    auto backend = std::make_unique<HeadlessBackend>();
    // The raw pointer is taken before the move, because with_backend leaves the unique_ptr empty.
    backend_ = backend.get();
    casement::AppBuilder builder;
    builder.with_backend(std::move(backend)).setup([this](const casement::AppRef& app) {
      auto result = quillmoor::setup_app(app);
      // done_ is set whatever setup_app returned, so wait_done reports that the hook finished, not
      // that it succeeded. If the hook ends the process instead, done_ is never set.
      done_.set_value();
      return result;
    });
    casement::AppContext context;
    context.product_name = "QuillMoor";
    context.identifier = "com.quillmoor.app";
    context.windows = std::move(windows);
    context.default_window_icon = quillmoor::config::window_icon();
    auto built = casement::build_app(std::move(builder), std::move(context));
    if (!built) casement::abort_with_message("test application: " + built.error());
    app_ = *built;
    // The loop thread gets its own copy of the application reference, so it never reads the
    // member.
    loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
  }
  // exit_app asks the loop to return with code 0, and join waits for it. Only after that do the
  // backend and application go away.
  ~SetupRun() {
    casement::exit_app(app_, 0);
    loop_.join();
  }
  // The 60-second wait guards against a hook that never finishes. get_future may be taken only
  // once from a promise, so this can be called once per run.
  bool wait_done() {
    return done_.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  HeadlessBackend& backend() { return *backend_; }

 private:
  HeadlessBackend* backend_ = nullptr;
  casement::AppRef app_;
  std::promise<void> done_;
  std::thread loop_;
};

// The label "main" is the one the hook looks for. The width and height are the inner size the
// window starts with, before the hook may change it.
casement::WindowSettings main_window(double width, double height) {
  casement::WindowSettings w;
  w.label = "main";
  w.title = "QuillMoor";
  w.width = width;
  w.height = height;
  return w;
}

// The log lines written meanwhile, from a private log file: "[target] message" each.
class LogCapture {
 public:
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real folder name. Logging goes
  // only to a file in that folder, with standard output off, so lines() sees just this run's
  // lines.
  LogCapture() {
    std::string pattern = (fs::temp_directory_path() / "setup-log-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) casement::abort_with_message("no temporary folder");
    dir_ = pattern;
    casement::plugins::LogSettings settings;
    settings.to_stdout = false;
    settings.folder = dir_;
    casement::log::install_logging(settings, "QuillMoor", "com.quillmoor.app");
  }
  // Logging is uninstalled before the folder is removed, so nothing writes into a deleted folder.
  // A failed removal is ignored through ec.
  ~LogCapture() {
    casement::log::uninstall_logging();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Each line is reduced to its third bracketed field and its message. For example,
  // "[a][b][quillmoor_desktop][INFO] QuillMoor desktop initialized" becomes "[quillmoor_desktop]
  // QuillMoor desktop initialized". Lines at other levels, or in another form, keep their full
  // text behind "unparsed: ", so a failed comparison shows them.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "QuillMoor.log");
    static const std::regex form(R"(^\[[^\]]+\]\[[^\]]+\](\[[^\]]+\])\[INFO\] (.*)$)");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      out.push_back(std::regex_match(line, m, form) ? m[1].str() + " " + m[2].str()
                                                    : "unparsed: " + line);
    }
    return out;
  }

 private:
  fs::path dir_;
};

// Runs "uname -sr" and strips trailing newlines and spaces, so the text can be set into the
// expected "Linux version" line. If the command does not start, a fixed placeholder is returned
// instead.
std::string uname_text() {
  auto out = platform::run_command_output("uname", {"-sr"});
  if (!out) return "(uname did not start)";
  std::string text = out->standard_output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(SetupHook, RunsItsStepsInOrder) {
  // A nullopt value leaves the variable unset for this scope; the PageGlobals cases show that this
  // gives the page the production addresses.
  ScopedEnv backend_var("QUILLMOOR_BACKEND_URL", std::nullopt);
  ScopedEnv ws_var("QUILLMOOR_WS_URL", std::nullopt);
  LogCapture log;
  // 1366x768 is a size that the hook changes, so the letterbox line is logged first.
  SetupRun run({main_window(1366, 768)});
  ASSERT_TRUE(run.wait_done());

  auto window = run.backend().window("main");
  ASSERT_TRUE(window);
  // The globals, then the hardening script; each once, evaluated (not page start-up scripts).
  ASSERT_EQ(window->evaluated_scripts.size(), 2u);
  EXPECT_EQ(window->evaluated_scripts[0],
            quillmoor::page_globals_script(quillmoor::config::PRODUCTION_BACKEND_URL(),
                                           quillmoor::config::PRODUCTION_WS_URL()));
  EXPECT_EQ(window->evaluated_scripts[1], quillmoor::platform_hardening::anti_fingerprint_script());
  // Each start-up script is compared with both evaluated scripts, so neither may also be
  // registered to run at page start.
  for (const auto& script : window->page.init_scripts) {
    EXPECT_NE(script, window->evaluated_scripts[0]);
    EXPECT_NE(script, window->evaluated_scripts[1]);
  }

  // The expected 1300x750 matches the "snapped 1366x768 → 1300x750" log line below.
  EXPECT_EQ(window->inner.width, 1300u);
  EXPECT_EQ(window->inner.height, 750u);

  // Exactly one handler is on "main". The fields are kind, audio, video and display, so the camera
  // request asks for video only and is allowed, while location gets Default.
  EXPECT_EQ(run.backend().permission_handler_count("main"), 1u);
  PermissionRequest camera{PermissionKind::UserMedia, false, true, false};
  PermissionRequest location{PermissionKind::Geolocation};
  EXPECT_EQ(run.backend().simulate_permission_request("main", camera), PermissionDecision::Allow);
  EXPECT_EQ(run.backend().simulate_permission_request("main", location),
            PermissionDecision::Default);

  const std::string hardening = "[quillmoor_desktop::platform_hardening] ";
  // The order is: the letterbox line (only when the size changed), then platform, version,
  // "hardening applied", and the initialized line last.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             hardening + "Letterboxing: snapped 1366x768 \u2192 1300x750",
                             hardening + "Platform: Linux",
                             hardening + "Linux version: " + uname_text(),
                             hardening + "Linux hardening applied",
                             "[quillmoor_desktop] QuillMoor desktop initialized",
                         }));
}

// 1600x1000 is kept as it is, so no letterbox line is written and the first line is the platform
// line.
TEST(SetupHook, WindowOnTheGridIsLeftAloneAndUnlogged) {
  LogCapture log;
  SetupRun run({main_window(1600, 1000)});
  ASSERT_TRUE(run.wait_done());
  auto window = run.backend().window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->inner.width, 1600u);
  EXPECT_EQ(window->inner.height, 1000u);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[quillmoor_desktop::platform_hardening] Platform: Linux");
}

// Start-up runs the version command ahead; the hook then takes its outcome, with the same lines.
TEST(SetupHook, VersionProbeStartedAheadGivesTheSameLines) {
  // The probe starts before logging is installed. The test checks that taking its result later
  // still logs the version line in the same place.
  quillmoor::platform_hardening::start_version_probe();
  LogCapture log;
  SetupRun run({main_window(1600, 1000)});
  ASSERT_TRUE(run.wait_done());
  const std::string hardening = "[quillmoor_desktop::platform_hardening] ";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             hardening + "Platform: Linux",
                             hardening + "Linux version: " + uname_text(),
                             hardening + "Linux hardening applied",
                             "[quillmoor_desktop] QuillMoor desktop initialized",
                         }));
}

// The only window is labelled "other", so the hook must stop the process with a message containing
// "main window not found". EXPECT_DEATH runs the block in a child process.
TEST(SetupHookDeathTest, NoMainWindowIsAFatalStop) {
  EXPECT_DEATH(
      {
        casement::WindowSettings other = main_window(800, 600);
        other.label = "other";
        SetupRun run({other});
        run.wait_done();
      },
      "main window not found");
}

// Each case sets both variables to the same value. Unset gives the production addresses, empty or
// odd text is used exactly as set, and text that is not valid UTF-8 falls back to production.
TEST(PageGlobals, EnvironmentValuesAreUsedAsSet) {
  struct Case {
    std::optional<std::string> value;
    std::string backend, ws;
  };
  const std::string prod_backend = quillmoor::config::PRODUCTION_BACKEND_URL();
  const std::string prod_ws = quillmoor::config::PRODUCTION_WS_URL();
  const Case cases[] = {
      {std::nullopt, prod_backend, prod_ws},
      {"", "", ""},
      {"  not a url ", "  not a url ", "  not a url "},
      {"bad \xFF utf-8", prod_backend, prod_ws},
  };
  EXPECT_EQ(prod_backend.rfind("https://", 0), 0u);
  EXPECT_NE(prod_backend.back(), '/');
  EXPECT_EQ(prod_ws, "wss://" + prod_backend.substr(8) + "/ws");
  for (const auto& c : cases) {
    ScopedEnv backend_var("QUILLMOOR_BACKEND_URL", c.value);
    ScopedEnv ws_var("QUILLMOOR_WS_URL", c.value);
    EXPECT_EQ(quillmoor::page_backend_url(), c.backend) << c.value.value_or("(unset)");
    EXPECT_EQ(quillmoor::page_ws_url(), c.ws) << c.value.value_or("(unset)");
  }
}

// Every literal must read back as JSON to the exact text, must not contain "</", and must use only
// printable ASCII. That forces escapes for control characters, NUL, non-ASCII text and the
// U+2028/U+2029 separators.
TEST(PageGlobals, LiteralsHoldExactlyTheTextAndNothingThatEndsAScript) {
  const std::string cases[] = {
      "",
      "https://example.org/a?b=c&d",
      "quote \" backslash \\ end",
      "</script><script>alert(1)</script>",
      "line\nbreak\r\ttab",
      "separators \u2028 and \u2029",
      "\";alert(1);//",
      "non-ASCII \u00e9 \u4e2d \U0001F600",
      std::string("nul \0 inside", 12),
  };
  for (const auto& text : cases) {
    const std::string literal = quillmoor::script_string_literal(text);
    // JSON's string grammar is a subset of the script's; reading it back gives the text.
    EXPECT_EQ(casement::Json::parse(literal).get<std::string>(), text) << literal;
    // Without "</" in it, the literal cannot close the script element it is placed in.
    EXPECT_EQ(literal.find("</"), std::string::npos) << literal;
    for (unsigned char c : literal) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " in " << literal;
    }
  }
  // The exact output: one assignment per line, each ending in ";\n", with the inner quote escaped
  // as \".
  EXPECT_EQ(quillmoor::page_globals_script("a\"b", "c"),
            "window.__QUILLMOOR_BACKEND_URL__ = \"a\\\"b\";\n"
            "window.__QUILLMOOR_WS_URL__ = \"c\";\n");
}

// Only UserMedia requests with audio or video and no display are allowed; every other case gets
// Default.
TEST(MediaPermission, MicrophoneAndCameraOnly) {
  struct Case {
    PermissionRequest request;
    PermissionDecision expected;
  };
  const Case cases[] = {
      {{PermissionKind::UserMedia, true, false, false}, PermissionDecision::Allow},
      {{PermissionKind::UserMedia, false, true, false}, PermissionDecision::Allow},
      {{PermissionKind::UserMedia, true, true, false}, PermissionDecision::Allow},
      // Screen capture is another matter, also with sound.
      {{PermissionKind::UserMedia, false, false, true}, PermissionDecision::Default},
      {{PermissionKind::UserMedia, true, false, true}, PermissionDecision::Default},
      {{PermissionKind::UserMedia, false, false, false}, PermissionDecision::Default},
      {{PermissionKind::Geolocation}, PermissionDecision::Default},
      {{PermissionKind::Notifications}, PermissionDecision::Default},
      {{PermissionKind::DeviceInfo}, PermissionDecision::Default},
      {{PermissionKind::Other, true, true, false}, PermissionDecision::Default},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillmoor::handle_permission_request(c.request), c.expected)
        << int(c.request.kind) << c.request.audio << c.request.video << c.request.display;
  }
}

}  // namespace
