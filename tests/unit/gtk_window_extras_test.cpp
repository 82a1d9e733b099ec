// Window geometry and system-wide shortcuts on the real GTK backend under the test's X server:
// presses come from XTest (xdotool), a competing grab from a second X client.
#include "casement/gtk/gtk_backend.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An unset DISPLAY and an empty one both count as no display, and the tests then skip.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Runs `body` inside the loop and then polls `done` until it is true or time runs out.
bool run_until(casement::Backend& backend, std::function<void()> body, std::function<bool()> done,
               std::chrono::seconds limit = 20s) {
  // Lives on run_until's stack and is reached by the timer through its address; the timer's last
  // act is request_exit, so it stops before run returns.
  struct Poll {
    casement::Backend* backend;
    std::function<bool()> done;
    std::chrono::steady_clock::time_point deadline;
    bool finished = false;
  } state{&backend, std::move(done), std::chrono::steady_clock::now() + limit};
  // A timer, not re-posting: the loop must go on serving the display between polls.
  auto tick = [](gpointer data) -> gboolean {
    auto* s = static_cast<Poll*>(data);
    const bool now_done = s->done();
    // Keeps polling every 10 ms until done or the deadline. `finished` records whether done was
    // reached rather than the time running out.
    if (!now_done && std::chrono::steady_clock::now() < s->deadline) return G_SOURCE_CONTINUE;
    s->finished = now_done;
    s->backend->request_exit(0);
    return G_SOURCE_REMOVE;
  };
  // The timer is added from the started callback, after body, so the first poll sees whatever body
  // began.
  backend.run([&] {
    body();
    g_timeout_add(10, tick, &state);
  });
  return state.finished;
}

TEST(GtkWindowExtras, ShortcutsFireOnPressAndAGrabHeldElsewhereFails) {
  if (!have_display()) GTEST_SKIP() << "no display";
  // Another X client holds Ctrl+Alt+J.
  int ready[2];
  // The pipe carries one byte, 'y' or 'n', from the child once its grab has been tried, so the
  // parent tries its own grab only after the competing one exists.
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    // alarm(60) ends the child through SIGALRM even if the parent never sends SIGTERM.
    alarm(60);
    auto backend = casement::make_gtk_backend();
    // _exit leaves without running the exit handlers inherited from the parent through fork.
    if (!backend->init()) _exit(2);
    auto grabbed = backend->grab_global_shortcut("<Control><Alt>j", [] {});
    const char answer = grabbed ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    backend->run([] {});
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');

  auto backend = casement::make_gtk_backend();
  ASSERT_TRUE(backend->init());
  std::atomic<int> presses{0};
  auto grabbed = backend->grab_global_shortcut("<Control><Shift>k", [&] { ++presses; });
  ASSERT_TRUE(grabbed) << grabbed.error();
  auto held = backend->grab_global_shortcut("<Control><Alt>j", [] {});
  EXPECT_FALSE(held);
  if (!held) {
    EXPECT_EQ(held.error(), "the shortcut is held by another program");
  }

  std::thread presser;
  bool pressed = run_until(
      *backend,
      [&] { presser = std::thread([] { (void)!std::system("xdotool key ctrl+shift+k"); }); },
      [&] { return presses.load() > 0; });
  // Joined after run has returned, whatever the outcome.
  presser.join();
  EXPECT_TRUE(pressed);
  backend->release_global_shortcut("<Control><Shift>k");
  kill(holder, SIGTERM);
  waitpid(holder, nullptr, 0);
}

TEST(GtkWindowExtras, GeometryIsReadAndApplied) {
  if (!have_display()) GTEST_SKIP() << "no display";
  auto backend = casement::make_gtk_backend();
  ASSERT_TRUE(backend->init());
  EXPECT_TRUE(backend->can_position_windows());
  auto monitors = backend->monitors();
  ASSERT_FALSE(monitors.empty());
  EXPECT_GT(monitors[0].width, 0);

  casement::WindowSettings settings;
  settings.label = "main";
  settings.width = 900;
  settings.height = 650;
  settings.x = 120;
  settings.y = 80;
  casement::PageSetup page;
  page.url = "about:blank";
  ASSERT_TRUE(backend->create_window(settings, std::move(page), {}));
  casement::WindowGeometry applied;
  applied.width = 1000;
  applied.height = 700;
  applied.x = 40;
  applied.y = 50;
  applied.decorated = false;
  bool done = run_until(
      *backend, [&] { ASSERT_TRUE(backend->apply_window_geometry("main", applied, 1 | 2 | 16)); },
      [&] {
        auto g = backend->window_geometry("main");
        return g && g->width == 1000 && g->height == 700 && g->x == 40 && g->y == 50 &&
               !g->decorated && g->visible;
      });
  EXPECT_TRUE(done);
}

}  // namespace
