// The real backend under an X server (xvfb-run). The loop must run on the test's own thread,
// so one test drives a list of steps from inside it; a ticker thread posts each check.
#include "casement/gtk/gtk_backend.hpp"
#include "casement/backend.hpp"
#include "support/loop_driver.hpp"
#include "support/plugin_harness.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::PageSetup;
using casement::PhysicalSize;
using casement::WindowEvent;
using casement::WindowEventKind;
using casement::WindowSettings;

// True only when DISPLAY is set and not empty. Tests that need a real window skip otherwise.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Start-up without any display must fail with a message, not crash or hang. In a child, so
// this process keeps its display for the other test.
TEST(GtkBackend, InitWithoutDisplayFailsCleanly) {
  // The pipe carries the child's result text, "ok" or init's error, back to the parent.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    alarm(20);  // a hang ends the child, and the parent sees the signal
    // With both display variables removed and GDK forced to X11, GDK has no display it could fall
    // back to.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    auto backend = casement::make_gtk_backend();
    auto r = backend->init();
    std::string out = r ? std::string("ok") : r.error();
    (void)!write(fds[1], out.data(), out.size());
    // _exit ends the child without running exit handlers or the test framework's teardown in the
    // copied process.
    _exit(0);
  }
  // The parent closes its write end so that read sees end of file once the child exits.
  close(fds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // If the alarm fired, the child was killed by a signal and WIFEXITED is false.
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end normally";
  // rfind with position 0 is a prefix test, so a child that printed "ok" fails here.
  EXPECT_EQ(got.rfind("cannot open display: ", 0), 0u) << got;
}

// One page message as received: the window's label, the text, and the URL of the page that sent
// it.
struct Message {
  std::string label, text, url;
};

using Step = quillmoor::testing::LoopStep;

// Only texts up to the limit are taken; every message is answered through its own reply, and
// one that is not taken settles with no value.
const char* kPage = R"(<!doctype html><html><head><title>Test page</title><script>
  const post = (m) => webkit.messageHandlers.casement.postMessage(m);
  post('page-saw-init:' + typeof window.__casementInit);
  post({kind: 'object', n: 1}).then((v) => post('object-settled:' + typeof v));
  post('x'.repeat(65)).then((v) => post('long-settled:' + typeof v));
  post('ask').then((v) => post('answer:' + v));
</script></head><body><iframe src="/frame"></iframe></body></html>)";

// The frame reports whether the init script's global is visible to it. The expected answer is
// undefined, because the script runs only in the top frame.
const char* kFrame = R"(<!doctype html><html><head><script>
  webkit.messageHandlers.casement.postMessage('frame-saw-init:' + typeof window.__casementInit);
</script></head><body>frame</body></html>)";

// Records at document start whether the page's own markup had been parsed yet.
const char* kInitScript = R"(
  window.__casementInit = 1;
  webkit.messageHandlers.casement.postMessage(
      'init:' + (window === window.top ? 'top' : 'frame') + ':' +
      (document.documentElement === null || document.head === null ? 'early' : 'late'));
)";

// The scheme handler's CSP allows only the script carrying nonce n0nce. The first script reports
// the secure context and the protocol; the second must never post.
const char* kSchemePage = R"(<!doctype html><html><head>
<script nonce="n0nce">webkit.messageHandlers.casement.postMessage(
  'nonce-script-ran:' + window.isSecureContext + ':' + location.protocol);</script>
<script>webkit.messageHandlers.casement.postMessage('unsafe-script-ran');</script>
</head><body></body></html>)";

TEST(GtkBackend, WindowPageScriptsMessagesSchemeSizesAndExit) {
  if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";

  // A loopback HTTP server serves the test page and its iframe. It is stopped and joined only
  // after the loop has returned.
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPage, "text/html");
  });
  server.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFrame, "text/html");
  });
  server.set_keep_alive_max_count(1);  // no idle connections to wait out when stopping
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto backend_ptr = casement::make_gtk_backend();
  casement::Backend& backend = *backend_ptr;
  auto init = backend.init();
  ASSERT_TRUE(init) << init.error();
  // The thread that called init counts as the backend's main thread.
  EXPECT_TRUE(backend.is_main_thread());

  std::vector<casement::SchemeRequest> scheme_requests;
  // Each request is recorded for later checks. Only the exact index URI is served; any other URI
  // gets a plain-text 404.
  backend.register_uri_scheme("casement-test", [&](const casement::SchemeRequest& req) {
    scheme_requests.push_back(req);
    casement::SchemeResponse res;
    if (req.uri != "casement-test://app/index.html") {
      res.status = 404;
      res.mime = "text/plain";
      res.body = "not found";
      return res;
    }
    res.headers["Content-Security-Policy"] = "default-src 'none'; script-src 'nonce-n0nce'";
    res.body = kSchemePage;
    return res;
  });

  std::vector<Message> messages;
  auto has_message = [&](const std::string& text) {
    for (const auto& m : messages)
      if (m.text == text) return true;
    return false;
  };
  // Counts messages whose text starts with prefix. rfind at position 0 is a prefix test.
  auto count_message = [&](const std::string& prefix) {
    int n = 0;
    for (const auto& m : messages) n += m.text.rfind(prefix, 0) == 0;
    return n;
  };
  auto on_message = [&](casement::PageMessage m) {
    messages.push_back({m.window_label, m.text, m.page_url});
    // The second reply tests that only the first answer settles the page's promise. The page must
    // report answer:42.
    if (m.text == "ask") {
      m.reply("42");
      m.reply("a second answer is ignored");
    }
  };

  std::vector<std::pair<std::string, WindowEventKind>> events;
  std::vector<PhysicalSize> resized;
  // Only the first close request for main is cancelled. After the counter reaches zero, close
  // requests go through.
  int cancel_closes = 1;
  auto on_event = [&](const std::string& label, const WindowEvent& e) {
    events.emplace_back(label, e.kind);
    if (e.kind == WindowEventKind::Resized && label == "main") resized.push_back(e.size);
    if (e.kind == WindowEventKind::CloseRequested && label == "main" && cancel_closes > 0) {
      --cancel_closes;
      casement::cancel_window_close(e);
    }
  };
  auto saw_event = [&](const std::string& label, WindowEventKind kind) {
    for (const auto& [l, k] : events)
      if (l == label && k == kind) return true;
    return false;
  };
  // False also when inner_size fails, for example once the window no longer exists.
  auto size_is = [&](std::uint32_t w, std::uint32_t h) {
    auto s = backend.inner_size("main");
    return s && s->width == w && s->height == h;
  };

  std::vector<std::optional<std::string>> dialog_answers;
  int started_calls = 0;

  // Each step holds a name, an action and a condition to wait for, or nullptr where its checks are
  // made at once. The driver runs the steps inside the backend's loop.
  std::vector<Step> steps;
  steps.push_back({"create the main window and load the page",
                   [&] {
                     WindowSettings s = quillmoor::testing::main_window_settings();
                     s.drag_drop_enabled = false;
                     // 64 is the message length limit. The page's 65-character text is one over
                     // it, so it is never recorded.
                     PageSetup page{base + "/", {kInitScript}, on_message, 64};
                     auto r = backend.create_window(s, page, on_event);
                     ASSERT_TRUE(r) << r.error();
                     // A second window with the same label is refused, and main remains the only
                     // window.
                     EXPECT_FALSE(backend.create_window(s, page, on_event));
                     EXPECT_EQ(backend.window_labels(), std::vector<std::string>{"main"});
                   },
                   [&] {
                     // Waits until all five messages posted at page load have come back, including
                     // those from promise callbacks.
                     return count_message("page-saw-init:") > 0 &&
                            count_message("frame-saw-init:") > 0 &&
                            count_message("object-settled:") > 0 &&
                            count_message("long-settled:") > 0 && count_message("answer:") > 0;
                   }});
  steps.push_back({"init script ran early, in the top frame only; messages carry the page URL",
                   [&] {
                     // The object message and the over-long text never reach on_message, yet their
                     // promises still settle, with undefined.
                     EXPECT_TRUE(has_message("page-saw-init:number"));
                     EXPECT_TRUE(has_message("frame-saw-init:undefined"));
                     EXPECT_TRUE(has_message("init:top:early"));
                     EXPECT_EQ(count_message("init:"), 1);
                     for (const auto& m : messages) {
                       EXPECT_EQ(m.label, "main");
                       EXPECT_EQ(m.url, base + "/");  // also for the iframe's message
                     }
                     EXPECT_TRUE(has_message("answer:42"));
                     EXPECT_TRUE(has_message("object-settled:undefined"));
                     EXPECT_TRUE(has_message("long-settled:undefined"));
                     EXPECT_EQ(count_message("{"), 0);
                     EXPECT_EQ(count_message("xxx"), 0);
                   },
                   nullptr});
  // Waits until the inner size equals the size set in the main window's settings.
  steps.push_back(
      {"the window opens at its configured size", nullptr, [&] { return size_is(1280, 800); }});
  steps.push_back({"eval_script runs in the page",
                   [&] {
                     ASSERT_TRUE(backend.eval_script(
                         "main",
                         "webkit.messageHandlers.casement.postMessage("
                         "'eval:' + document.title + ':' + window.__casementInit)"));
                     // Evaluating in an unknown window fails rather than doing nothing.
                     EXPECT_FALSE(backend.eval_script("nope", "1"));
                   },
                   [&] { return has_message("eval:Test page:1"); }});
  // Asking for 400x300 ends at 800x600, the floor this test expects for the main window.
  steps.push_back({"a resize below the minimum stops at the minimum",
                   [&] {
                     ASSERT_TRUE(backend.resize("main", {400, 300}));
                   },
                   [&] { return size_is(800, 600); }});
  steps.push_back({"a resize above the minimum is taken",
                   [&] {
                     ASSERT_TRUE(backend.resize("main", {1000, 700}));
                   },
                   [&] { return size_is(1000, 700) && !resized.empty(); }});
  steps.push_back({"the window takes the focus", [&] { ASSERT_TRUE(backend.focus("main")); },
                   [&] {
                     auto f = backend.has_focus("main");
                     return f && *f;
                   }});
  steps.push_back({"a page from the custom scheme gets its CSP header and a secure context",
                   [&] {
                     WindowSettings s;
                     s.label = "scheme";
                     s.width = 300;
                     s.height = 200;
                     PageSetup page{"casement-test://app/index.html", {}, on_message, 0};
                     ASSERT_TRUE(backend.create_window(s, page, on_event));
                   },
                   [&] { return count_message("nonce-script-ran:") > 0; }});
  steps.push_back({"the script without the nonce was blocked",
                   [&] {
                     // The nonced script saw a secure context, with the custom scheme as its
                     // protocol.
                     EXPECT_TRUE(has_message("nonce-script-ran:true:casement-test:"));
                     ASSERT_FALSE(scheme_requests.empty());
                     EXPECT_EQ(scheme_requests[0].method, "GET");
                     // Asked by the new window, which has shown no page yet.
                     EXPECT_EQ(scheme_requests[0].window_label, "scheme");
                     EXPECT_EQ(scheme_requests[0].page_url, "");
                     // Give a blocked script time it would have needed to run.
                     ASSERT_TRUE(backend.eval_script(
                         "scheme", "webkit.messageHandlers.casement.postMessage('settled')"));
                   },
                   [&] { return has_message("settled"); }});
  // The unsafe script is checked only now, after the settled round trip gave it time to run.
  steps.push_back({"close request on a cancelling handler keeps the window",
                   [&] {
                     EXPECT_FALSE(has_message("unsafe-script-ran"));
                     ASSERT_TRUE(backend.request_close("main"));
                     // A close request for an unknown label returns false.
                     EXPECT_FALSE(backend.request_close("nope"));
                   },
                   [&] { return saw_event("main", WindowEventKind::CloseRequested); }});
  steps.push_back({"the window is still there, and a second close destroys it",
                   [&] {
                     EXPECT_TRUE(backend.has_window("main"));
                     EXPECT_FALSE(saw_event("main", WindowEventKind::Destroyed));
                     // cancel_closes is now zero, so this request is not cancelled and main is
                     // destroyed.
                     ASSERT_TRUE(backend.request_close("main"));
                   },
                   [&] { return saw_event("main", WindowEventKind::Destroyed); }});
  steps.push_back({"file dialogs do not block the loop and are answered when it ends",
                   [&] {
                     EXPECT_FALSE(backend.has_window("main"));
                     EXPECT_TRUE(backend.has_window("scheme"));
                     casement::FileDialogOptions opts;
                     opts.filters = {{"All Files", {"*"}},
                                     {"Images", {"png", "jpg", "jpeg", "gif", "webp"}},
                                     {"Documents", {"pdf", "doc", "docx", "txt"}}};
                     // Both dialogs are opened without blocking, and neither callback has run yet.
                     // Ending the loop with exit code 5 answers both with nullopt, as checked
                     // after run.
                     for (int i = 0; i < 2; ++i)
                       backend.open_file_dialog(opts, [&](std::optional<std::string> p) {
                         dialog_answers.push_back(std::move(p));
                       });
                     EXPECT_TRUE(dialog_answers.empty());
                     backend.request_exit(5);
                   },
                   nullptr});

  // The driver is given the steps and a 15 second limit.
  quillmoor::testing::LoopDriver driver(backend, std::move(steps), 15s);
  int code = 0;
  {
    // The ticker lives only while run executes: its scope ends right after the loop returns,
    // before the server is stopped.
    quillmoor::testing::LoopTicker ticker(backend, driver);
    // run calls the started function once, then returns the exit code given to request_exit.
    code = backend.run([&] {
      ++started_calls;
      driver.tick();
    });
  }
  server.stop();
  server_thread.join();

  EXPECT_EQ(code, 5);
  EXPECT_EQ(started_calls, 1);
  EXPECT_EQ(dialog_answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  // Once the loop has ended, post refuses new work and returns false.
  EXPECT_FALSE(backend.post([] {}));
}

// A posted function that throws, whatever it throws, is logged and the loop goes on.
TEST(GtkBackend, AFunctionPostedToTheLoopThatThrowsLeavesTheLoopRunning) {
  if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";
  auto backend = casement::make_gtk_backend();
  ASSERT_TRUE(backend->init());
  int ran = 0;
  // The started function queues three functions and then throws itself. The loop must survive that
  // throw, a thrown int and a runtime_error before the third function runs.
  const int code = backend->run([&] {
    backend->post([] { throw 42; });
    backend->post([] { throw std::runtime_error("posted"); });
    backend->post([&] {
      ++ran;
      backend->request_exit(4);
    });
    throw std::runtime_error("started");
  });
  // Exit code 4 and a single run show the third posted function ran and ended the loop.
  EXPECT_EQ(code, 4);
  EXPECT_EQ(ran, 1);
}

}  // namespace
