// Letterboxing in real GTK windows (xvfb-run), in physical pixels: at the display's own scale
// and, in a child run with GDK_SCALE=2, where a physical pixel is half a logical one.
#include "platform_hardening/letterboxing.hpp"

#include <casement/app.hpp>
#include <casement/backend.hpp>
#include <casement/fatal.hpp>
#include <casement/gtk/gtk_backend.hpp>
#include <casement/isolation.hpp>
#include <casement/plugins/log.hpp>

#include <gtest/gtest.h>

#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

// The process environment, copied into the child by AtScaleTwo with GDK_SCALE replaced.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using casement::PhysicalSize;
using Clock = std::chrono::steady_clock;

// An unset or empty DISPLAY counts as no display, and both tests then skip.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// An unset or empty GDK_SCALE means scale 1. A non-numeric value gives 0 from atoi, which the
// assertion in TableAtThisScale rejects.
int display_scale() {
  const char* s = std::getenv("GDK_SCALE");
  return s && *s ? std::atoi(s) : 1;
}

// `from` is the physical size a window is created with; `to` is the physical size expected after
// letterboxing.
struct Row {
  PhysicalSize from, to;
};

// Every `to` in the table is its `from` rounded down to a multiple of 100 wide and 50 high. For
// example, 1366x768 becomes 1300x750, and 1600x1000 is left alone.
TEST(GtkLetterboxing, TableAtThisScale) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  const int scale = display_scale();
  ASSERT_TRUE(scale == 1 || scale == 2);
  // At scale 2 every physical size is even.
  const std::vector<Row> rows = {
      {{1280, 800}, {1200, 800}},
      {{1366, 768}, {1300, 750}},
      {{1600, 1000}, {1600, 1000}},
      scale == 1 ? Row{{1299, 749}, {1200, 700}} : Row{{1298, 748}, {1200, 700}},
  };

  // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer;
  // `pattern` then holds the created directory's name.
  std::string pattern = (fs::temp_directory_path() / "letterbox-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  casement::plugins::LogSettings log_settings;
  log_settings.to_stdout = false;
  log_settings.folder = dir;
  // Logging goes only to a file in the temporary folder, named after the product (QuillMoor.log),
  // so the letterboxing lines can be read back after the loop ends.
  casement::log::install_logging(log_settings, "QuillMoor", "com.quillmoor.app");

  casement::AppContext context;
  context.product_name = "QuillMoor";
  context.identifier = "com.quillmoor.app";
  context.isolation.keys = casement::draw_isolation_keys();
  // The dereference assumes the URL parses.
  context.frontend_url = *casement::parse_url("http://127.0.0.1:9/");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    casement::WindowSettings w;
    w.label = "w" + std::to_string(i);
    w.title = w.label;
    // Windows are sized in logical units. At scale 2 a physical 1366 becomes 683 logical. An odd
    // physical size would give a fractional logical one, which is why the scale-2 row uses
    // 1298x748.
    w.width = double(rows[i].from.width) / scale;
    w.height = double(rows[i].from.height) / scale;
    context.windows.push_back(w);
  }

  // Both vectors are indexed like `rows`. `before` is filled in setup, `after` by the poll
  // callback.
  std::vector<PhysicalSize> before(rows.size()), after(rows.size());
  // Every size each window has had on screen.
  std::map<std::string, std::vector<PhysicalSize>> shown;
  bool settled = false;
  casement::AppBuilder builder;
  builder.with_backend(casement::make_gtk_backend());
  // Every Resized event is recorded by window label. The checks further down use these to prove a
  // window was never shown at its creation size.
  builder.on_window_event([&](const casement::WindowRef& window, const casement::WindowEvent& e) {
    if (e.kind == casement::WindowEventKind::Resized) shown[window.label].push_back(e.size);
  });
  // The windows exist by the time setup runs. Each size is read before letterboxing is applied, so
  // `before` shows the size the window was created with.
  builder.setup([&](const casement::AppRef& app) -> casement::Expected<void> {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto window = casement::find_window(app, "w" + std::to_string(i));
      if (!window) return casement::Error{"no window"};
      auto size = casement::get_window_size(*window);
      if (size) before[i] = *size;
      quillmoor::platform_hardening::apply_letterboxing(*window);
    }
    // Reads the sizes back once the windows are on screen and the resizes have landed.
    struct Poll {
      casement::AppRef app;
      const std::vector<Row>* rows;
      std::vector<PhysicalSize>* after;
      bool* settled;
      Clock::time_point deadline;
    };
    // Kept on the heap because the timeout outlives setup. The pointers refer to locals of this
    // test, which stay valid because the event loop runs and ends inside the test. The deadline is
    // 60 seconds.
    auto* poll = new Poll{app, &rows, &after, &settled, Clock::now() + std::chrono::seconds(60)};
    // Polls every 50 ms on GLib's default context, which the GTK event loop serves.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Poll*>(data);
          bool all = true;
          for (std::size_t i = 0; i < p->rows->size(); ++i) {
            auto w = casement::find_window(p->app, "w" + std::to_string(i));
            // A window that cannot be found counts as an error, so `all` cannot become true.
            auto size = w ? casement::get_window_size(*w) : casement::Error{"gone"};
            if (size) (*p->after)[i] = *size;
            const auto& want = (*p->rows)[i].to;
            all = all && size && size->width == want.width && size->height == want.height;
          }
          // Polling continues until every window matches its target or the deadline passes. On
          // timeout `settled` stays false, but the app still exits, so the test reports the sizes
          // it got rather than hanging.
          if (!all && Clock::now() < p->deadline) return G_SOURCE_CONTINUE;
          *p->settled = all;
          casement::exit_app(p->app, 0);
          return G_SOURCE_REMOVE;
        },
        poll, [](gpointer data) { delete static_cast<Poll*>(data); });
    return {};
  });
  auto app = casement::build_app(std::move(builder), std::move(context));
  ASSERT_TRUE(app) << app.error();
  // Blocks until the poll callback calls exit_app.
  casement::run_event_loop(*app);
  // Logging is taken down before the log file is read and the folder removed.
  casement::log::uninstall_logging();

  std::vector<std::string> expected_lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(before[i].width, rows[i].from.width) << "row " << i << " at scale " << scale;
    EXPECT_EQ(before[i].height, rows[i].from.height) << "row " << i << " at scale " << scale;
    EXPECT_EQ(after[i].width, rows[i].to.width) << "row " << i << " at scale " << scale;
    EXPECT_EQ(after[i].height, rows[i].to.height) << "row " << i << " at scale " << scale;
    // The window is shown at the snapped size: it never appears at the one it was made with.
    const auto& sizes = shown["w" + std::to_string(i)];
    EXPECT_FALSE(sizes.empty()) << "row " << i;
    for (const PhysicalSize& size : sizes) {
      EXPECT_EQ(size.width, rows[i].to.width) << "row " << i << " at scale " << scale;
      EXPECT_EQ(size.height, rows[i].to.height) << "row " << i << " at scale " << scale;
    }
    // Only rows whose size changes are expected to log a line, so 1600x1000 adds none and three
    // lines are expected at either scale.
    if (rows[i].from.width != rows[i].to.width || rows[i].from.height != rows[i].to.height)
      expected_lines.push_back(
          quillmoor::platform_hardening::letterboxing_line(rows[i].from, rows[i].to));
  }
  EXPECT_TRUE(settled);

  std::vector<std::string> lines;
  std::ifstream in(dir / "QuillMoor.log");
  for (std::string line; std::getline(in, line);) {
    // Strips everything up to the target and level, leaving just the message for comparison.
    const std::string marker = "[quillmoor_desktop::platform_hardening][INFO] ";
    auto at = line.find(marker);
    if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
  }
  // The comparison checks order and count as well as text, so a repeated or extra letterboxing
  // line fails.
  EXPECT_EQ(lines, expected_lines);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The same table in a child whose display has scale factor 2.
TEST(GtkLetterboxing, AtScaleTwo) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  // The child runs with GDK_SCALE=2, so this test skips there instead of spawning again. It also
  // skips when the outer run is already scaled.
  if (display_scale() != 1) GTEST_SKIP() << "already a scaled run";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // Any existing GDK_SCALE is dropped so the child sees exactly one value.
    if (std::string_view(*e).starts_with("GDK_SCALE=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.emplace_back("GDK_SCALE=2");
  std::vector<char*> envp;
  // `envp` points into `env_text`, which must outlive the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Re-runs this same test binary.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // The child runs only the table test, which now sees scale 2.
  std::string filter = "--gtest_filter=GtkLetterboxing.TableAtThisScale";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  // No file actions or attributes are given, so the child inherits this process's stdout and
  // stderr; its gtest output appears in this run's output.
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the scaled run ended on a signal";
  // A nonzero exit status means a gtest failure inside the child.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the scaled run failed (its output is above)";
}

}  // namespace
