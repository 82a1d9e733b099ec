// A command, a plug-in or a task that throws never takes the process down: the call is
// answered with the error exactly once, and the application goes on answering.
#include "lib/dispatcher.hpp"
#include "support/command_fixture.hpp"

#include <casement/app.hpp>
#include <casement/ipc.hpp>
#include <casement/runtime.hpp>

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using casement::CommandCall;
using casement::Json;
using quillmoor::testing::make_call;
using quillmoor::testing::ReplySink;

struct Thrown {
  int code;
};

// What the application's command handler does with each name.
bool throwing_handler(CommandCall call) {
  if (call.name == "throws_std") throw std::runtime_error("the disk is gone");
  if (call.name == "throws_value") throw Thrown{7};
  if (call.name == "answers_then_throws") {
    call.answer.send(casement::reply_json(Json("done")));
    throw std::logic_error("after the answer");
  }
  if (call.name == "throws_then_answers_late") {
    // The answer part goes to a thread that answers after the command has thrown.
    std::thread([answer = std::move(call.answer)]() mutable {
      std::this_thread::sleep_for(50ms);
      answer.send(casement::reply_json(Json("late")));
    }).detach();
    throw std::runtime_error("before the answer");
  }
  if (call.name == "ok") {
    call.answer.send(casement::reply_json(Json(1)));
    return true;
  }
  return false;
}

// Routes the call as the page's message is routed, on the main thread.
std::shared_ptr<ReplySink> route(const quillmoor::testing::HeadlessApp& app,
                                 const std::string& name) {
  auto sink = std::make_shared<ReplySink>();
  auto routed = casement::call_on_main_thread(app.app(), [&] {
    casement::route_command(app.app(), make_call(name, Json::object(), sink, app.app()));
  });
  EXPECT_TRUE(routed);
  return sink;
}

TEST(Boundary, ACommandThatThrowsIsAnsweredWithTheErrorOnceAndTheAppGoesOn) {
  quillmoor::testing::HeadlessApp app(throwing_handler);
  struct Case {
    std::string name;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"throws_std", false, "Command throws_std failed: the disk is gone"},
      {"throws_value", false, "Command throws_value failed: unknown exception"},
      {"answers_then_throws", true, "\"done\""},
      {"throws_then_answers_late", false,
       "Command throws_then_answers_late failed: before the answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = route(app, c.name);
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->ok, c.ok);
    EXPECT_EQ(reply->text, c.text);
    std::this_thread::sleep_for(100ms);  // a late answer would have come by now
    EXPECT_EQ(sink->count(), 1u);
  }
  auto after = route(app, "ok")->wait();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, "1");
}

asio::awaitable<void> throwing_task(CommandCall call) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
  if (call.name == "task_value") throw Thrown{3};
  throw std::runtime_error("the backend is gone");
}

TEST(Boundary, ATaskCommandThatThrowsIsAnsweredWithTheErrorOnce) {
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"task_std",
                                            "Command task_std failed: the backend is gone"},
        {"task_value", "Command task_value failed: unknown exception"}}) {
    SCOPED_TRACE(name);
    auto sink = std::make_shared<ReplySink>();
    quillmoor::spawn_command_task(make_call(name, Json::object(), sink), throwing_task);
    auto reply = sink->wait();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->text, text);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sink->count(), 1u);
  }
  // The run time still runs tasks.
  std::atomic<bool> ran{false};
  casement::spawn_task([&ran]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
}

}  // namespace
