/*
 * Exercises the headless test backend's loop, windows, page messages, scheme handlers and file
 * dialogs without any display. Each test calls the backend directly or from inside run's started
 * callback, then checks what it recorded after run returns. run ends with the code of the first
 * request_exit. Posted functions, program close requests and file dialog answers are expected to
 * arrive later from the loop, not inline. Functions still queued when the loop ends are dropped,
 * and dialogs still open are answered as cancelled.
 */
#include "casement/testing/headless_backend.hpp"
#include "support/plugin_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using casement::PageSetup;
using casement::PhysicalSize;
using casement::WindowEvent;
using casement::WindowEventKind;
using casement::testing::HeadlessBackend;

// Event kinds and window labels in arrival order, kept in step as parallel vectors.
struct Recorded {
  std::vector<WindowEventKind> kinds;
  std::vector<std::string> labels;
};

TEST(HeadlessBackend, PostedFunctionsFromManyThreadsRunOnTheLoopThreadAfterStarted) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  constexpr int kThreads = 8, kEach = 500;
  std::atomic<bool> started{false};
  int ran = 0;  // only touched on the loop thread
  bool all_on_main = true;
  bool any_before_started = false;
  // The last of the 8 × 500 + 1 = 4001 calls requests exit 7, so the loop ends just as every post
  // has run.
  auto count = [&] {
    // A call before `started` would mean the post made before run went ahead of the started
    // callback.
    if (!started) any_before_started = true;
    if (!backend.is_main_thread()) all_on_main = false;
    if (++ran == kThreads * kEach + 1) backend.request_exit(7);
  };
  ASSERT_TRUE(backend.post(count));  // posted before the loop: kept and run after `started`

  std::vector<std::thread> posters;
  int started_calls = 0;
  int code = backend.run([&] {
    ++started_calls;
    started = true;
    // The posters start inside the callback, once the loop runs. run cannot return before all 4001
    // calls, and the threads are joined only after it does.
    for (int t = 0; t < kThreads; ++t)
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(backend.post(count));
      });
  });
  for (auto& t : posters) t.join();

  EXPECT_EQ(code, 7);
  // The started callback must run exactly once.
  EXPECT_EQ(started_calls, 1);
  EXPECT_EQ(ran, kThreads * kEach + 1);
  EXPECT_TRUE(all_on_main);
  EXPECT_FALSE(any_before_started);
}

TEST(HeadlessBackend, AfterTheLoopEndsPostFailsAndDropsTheFunction) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  // use_count counts the copies held by lambdas; its return to 1 shows that the queued function
  // was destroyed, not merely skipped.
  auto token = std::make_shared<int>(0);
  // Queued behind the exit: never run, and released when the loop ends.
  int code = backend.run([&] {
    backend.request_exit(3);
    backend.request_exit(4);  // the first request decides
    // post still succeeds here because the loop has not ended yet.
    EXPECT_TRUE(backend.post([token] { ++*token; }));
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(*token, 0);
  EXPECT_EQ(token.use_count(), 1);

  // Once run has returned, post refuses and keeps no copy of the function.
  EXPECT_FALSE(backend.post([token] { ++*token; }));
  EXPECT_EQ(token.use_count(), 1);
}

TEST(HeadlessBackend, ExitRequestedBeforeRunReturnsAtOnceWithoutStarting) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  // An exit requested before run is kept, and run returns its code without ever calling the
  // started callback.
  backend.request_exit(2);
  bool started = false;
  EXPECT_EQ(backend.run([&] { started = true; }), 2);
  EXPECT_FALSE(started);
}

TEST(HeadlessBackend, LoopOnAnotherThreadIsTheMainThread) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  std::atomic<bool> started{false};
  std::atomic<int> code{-1};
  std::thread loop([&] { code = backend.run([&] { started = true; }); });
  while (!started) std::this_thread::yield();
  // The main thread is whichever thread runs the loop, not the process's first thread.
  EXPECT_FALSE(backend.is_main_thread());
  std::atomic<bool> on_main{false};
  ASSERT_TRUE(backend.post([&] {
    on_main = backend.is_main_thread();
    backend.request_exit(0);
  }));
  loop.join();
  EXPECT_TRUE(on_main);
  EXPECT_EQ(code, 0);
}

TEST(HeadlessBackend, InitFailureIsReported) {
  HeadlessBackend backend;
  // fail_init makes the next init fail with exactly this message.
  backend.fail_init("cannot open display: :99");
  auto r = backend.init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot open display: :99");
}

TEST(HeadlessBackend, CancelledCloseKeepsTheWindowAndTheLastCloseEndsTheLoop) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  Recorded rec;
  // Only the first close request is cancelled; the second one goes through.
  int cancel_left = 1;
  auto on_event = [&](const std::string& label, const WindowEvent& e) {
    rec.kinds.push_back(e.kind);
    rec.labels.push_back(label);
    if (e.kind == WindowEventKind::CloseRequested && cancel_left > 0) {
      --cancel_left;
      casement::cancel_window_close(e);
    }
  };
  int code = backend.run([&] {
    ASSERT_TRUE(
        backend.create_window(quillmoor::testing::main_window_settings(), PageSetup{}, on_event));
    EXPECT_FALSE(backend.create_window(quillmoor::testing::main_window_settings(), PageSetup{},
                                       on_event));  // same label

    // The handler cancels this one, so the window stays.
    EXPECT_TRUE(backend.simulate_close_request("main"));
    EXPECT_TRUE(backend.has_window("main"));

    // A close request from the program goes through the same event, from the loop.
    ASSERT_TRUE(backend.request_close("main"));
    EXPECT_TRUE(backend.has_window("main"));  // not yet: it is handled from the loop
    // Posted after request_close, so it runs after the close was handled. With "main" gone, the
    // last close ends the loop with code 0.
    ASSERT_TRUE(backend.post([&] { EXPECT_FALSE(backend.has_window("main")); }));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rec.kinds, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested,
                                                     WindowEventKind::CloseRequested,
                                                     WindowEventKind::Destroyed}));
  EXPECT_EQ(rec.labels, (std::vector<std::string>{"main", "main", "main"}));
  // The window no longer exists, so request_close fails.
  EXPECT_FALSE(backend.request_close("main"));
}

TEST(HeadlessBackend, WindowStateSizesAndScripts) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  std::vector<PhysicalSize> resized;
  auto on_event = [&](const std::string&, const WindowEvent& e) {
    if (e.kind == WindowEventKind::Resized) resized.push_back(e.size);
  };
  ASSERT_TRUE(backend.create_window(quillmoor::testing::main_window_settings(),
                                    PageSetup{"https://app.example/", {}, {}}, on_event));
  auto size = backend.inner_size("main");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1280u);
  EXPECT_EQ(size->height, 800u);

  // The minimum size holds against the program as against the user.
  ASSERT_TRUE(backend.resize("main", {400, 300}));
  size = backend.inner_size("main");
  EXPECT_EQ(size->width, 800u);
  EXPECT_EQ(size->height, 600u);
  // A zero dimension is refused outright and raises no Resized event, so only the clamped resize
  // was reported.
  EXPECT_FALSE(backend.resize("main", {0, 10}));
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_EQ(resized[0].width, 800u);

  // A new window has focus. Hiding takes the focus away, and focus() on a hidden, minimised window
  // shows it, restores it and focuses it.
  EXPECT_TRUE(*backend.has_focus("main"));
  ASSERT_TRUE(backend.hide("main"));
  EXPECT_FALSE(backend.window("main")->visible);
  EXPECT_FALSE(*backend.has_focus("main"));
  backend.simulate_minimise("main");
  ASSERT_TRUE(backend.focus("main"));
  EXPECT_TRUE(backend.window("main")->visible);
  EXPECT_FALSE(backend.window("main")->minimised);
  EXPECT_TRUE(*backend.has_focus("main"));

  // Scripts are only recorded, in the order they were sent.
  ASSERT_TRUE(backend.eval_script("main", "window.a = 1"));
  ASSERT_TRUE(backend.eval_script("main", "window.b = 2"));
  EXPECT_EQ(backend.window("main")->evaluated_scripts,
            (std::vector<std::string>{"window.a = 1", "window.b = 2"}));

  // An empty label and an unknown one both make every call fail.
  for (auto* label : {"", "nope"}) {
    EXPECT_FALSE(backend.show(label));
    EXPECT_FALSE(backend.has_focus(label));
    EXPECT_FALSE(backend.inner_size(label));
    EXPECT_FALSE(backend.eval_script(label, "1"));
  }
}

TEST(HeadlessBackend, MessagesCarryLabelAndPageUrlAndAreAnsweredOnce) {
  HeadlessBackend backend;
  std::vector<std::string> got;
  PageSetup page;
  page.url = "https://app.example/index.html";
  // With a 5-byte limit, "hi", "x" and "y" pass, while the 16-byte "longer than five" is dropped
  // without reaching on_message.
  page.max_message_bytes = 5;
  page.on_message = [&](casement::PageMessage m) {
    got.push_back(m.window_label + "|" + m.text + "|" + m.page_url);
    m.reply("first");
    // Only the first reply is delivered; any later reply is ignored.
    m.reply("second");
  };
  ASSERT_TRUE(backend.create_window(quillmoor::testing::main_window_settings(), page, nullptr));
  std::vector<std::string> replies;
  auto record = [&](std::string r) { replies.push_back(std::move(r)); };
  EXPECT_TRUE(backend.simulate_message("main", "hi", std::nullopt, record));
  // An explicit origin replaces the page URL for that one message.
  EXPECT_TRUE(backend.simulate_message("main", "x", "https://evil.example/"));
  // Navigation changes the URL that later messages carry.
  EXPECT_TRUE(backend.simulate_navigation("main", "https://other.example/"));
  EXPECT_TRUE(backend.simulate_message("main", "y"));
  EXPECT_TRUE(backend.simulate_message("main", "longer than five"));  // dropped
  EXPECT_FALSE(backend.simulate_message("other", "hi"));
  EXPECT_EQ(got, (std::vector<std::string>{"main|hi|https://app.example/index.html",
                                           "main|x|https://evil.example/",
                                           "main|y|https://other.example/"}));
  EXPECT_EQ(replies, std::vector<std::string>{"first"});
}

TEST(HeadlessBackend, SchemeHandlersServeFetches) {
  HeadlessBackend backend;
  // The handler sees the method and the full URI. fetch returns nothing for an unregistered scheme
  // or a string that has no scheme.
  backend.register_uri_scheme("isolation", [](const casement::SchemeRequest& r) {
    casement::SchemeResponse res;
    res.body = r.method + " " + r.uri;
    res.headers["Content-Security-Policy"] = "default-src 'none'";
    return res;
  });
  auto res = backend.fetch("isolation://localhost/index.html");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "GET isolation://localhost/index.html");
  EXPECT_EQ(res->headers.at("Content-Security-Policy"), "default-src 'none'");
  EXPECT_FALSE(backend.fetch("other://x/"));
  EXPECT_FALSE(backend.fetch("no-scheme"));
}

TEST(HeadlessBackend, FileDialogsAreAnsweredInOrderFromTheLoop) {
  HeadlessBackend backend;
  ASSERT_TRUE(backend.init());
  std::vector<std::optional<std::string>> answers;
  bool answered_inline = false;
  int code = backend.run([&] {
    backend.push_file_dialog_answer("/home/u/a.png");  // ready before the first dialog
    casement::FileDialogOptions opts;
    opts.filters = {{"All Files", {"*"}}, {"Images", {"png", "jpg"}}};
    auto done = [&](std::optional<std::string> p) {
      EXPECT_TRUE(backend.is_main_thread());
      answers.push_back(std::move(p));
      if (answers.size() == 2) backend.request_exit(0);
    };
    // Answers come only from the loop, never from inside open_file_dialog; answered_inline records
    // whether one came back early.
    backend.open_file_dialog(opts, done);
    backend.open_file_dialog(opts, done);
    answered_inline = !answers.empty();
    EXPECT_EQ(backend.open_file_dialogs(), 1u);
    backend.push_file_dialog_answer(std::nullopt);  // the second one is cancelled
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(answered_inline);
  // Answers arrive in queue order, and the second one requests the exit.
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"/home/u/a.png", std::nullopt}));
  // Every request is recorded with its options, filters kept in the order they were given.
  auto requests = backend.file_dialog_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].filters[1].name, "Images");
}

TEST(HeadlessBackend, DialogStillOpenWhenTheLoopEndsIsAnsweredCancelled) {
  HeadlessBackend backend;
  int calls = 0;
  std::optional<std::string> answer = "unset";
  int code = backend.run([&] {
    backend.open_file_dialog({}, [&](std::optional<std::string> p) {
      ++calls;
      answer = std::move(p);
    });
    // The exit comes with the dialog still open, so it is answered once, with nullopt, as the loop
    // ends.
    backend.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer, std::nullopt);
  backend.push_file_dialog_answer("/late");  // nobody left to answer
  EXPECT_EQ(calls, 1);
}

}  // namespace
