// The dispatcher's exact name matching and the constant commands it serves.
#include "lib/dispatcher.hpp"
#include "config/allowed_commands.hpp"
#include "config/production.hpp"
#include "lib/run.hpp"
#include "support/command_fixture.hpp"
#include "whip/whip.hpp"

#include <casement/runtime.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;
using quillmoor::testing::HeadlessApp;
using quillmoor::testing::make_call;
using quillmoor::testing::ReplySink;
using quillmoor::testing::ScopedEnv;

// Checks a successful reply against the exact JSON text, so field order and spacing must match
// byte for byte. ASSERT_TRUE inside a void helper leaves only this helper, so a missing reply
// stops these checks while the calling test goes on.
void expect_ok(const std::optional<casement::Reply>& reply, const std::string& json) {
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_TRUE(reply->ok) << reply->text;
  EXPECT_EQ(reply->text, json);
}

// Checks that the reply is a failure and that its message matches in full. Any change to an
// error's wording must be made here too.
void expect_rejected(const std::optional<casement::Reply>& reply, const std::string& text) {
  ASSERT_TRUE(reply) << "no reply";
  EXPECT_FALSE(reply->ok) << reply->text;
  EXPECT_EQ(reply->text, text);
}

// gtest builds a fresh fixture for each TEST_F, so every test starts from its own HeadlessApp.
class DispatcherTest : public ::testing::Test {
 protected:
  HeadlessApp app;
};

// Only the exact registered name is served. A change of case or camel case, a space before or
// after, a name one letter short, a trailing NUL, the empty name and a plug-in key all go
// unmatched.
TEST_F(DispatcherTest, MatchesWholeNamesByteForByteAndReleasesTheRestUnanswered) {
  // With the variable cleared the call answers with the default URL, which shows the real name is
  // served before the near misses are tried.
  ScopedEnv env("QUILLMOOR_BACKEND_URL", std::nullopt);
  expect_ok(app.call("get_backend_url"), R"("http://localhost:8080")");

  // The explicit length 16 keeps the trailing NUL inside the std::string; the plain C string
  // constructor would stop before it.
  const std::vector<std::string> not_commands = {
      "Get_backend_url",
      "get_backend_url ",
      " get_backend_url",
      "getBackendUrl",
      "GET_BACKEND_URL",
      "get_backend_ur",
      std::string("get_backend_url\0", 16),
      "",
      "plugin:dialog|open",
  };
  // For each near miss, dispatch must report no match and leave the reply sink empty, so no answer
  // of any kind comes from the dispatcher.
  for (const std::string& name : not_commands) {
    auto d = app.dispatch(name);
    EXPECT_FALSE(d.matched) << name;
    EXPECT_EQ(d.sink->count(), 0u)
        << name << ": the shell answers unknown names, not the dispatcher";
  }
}

// Each block sets its own values for both variables before calling.
TEST_F(DispatcherTest, BackendUrlsComeFromTheEnvironmentUnchanged) {
  {
    ScopedEnv backend("QUILLMOOR_BACKEND_URL", std::nullopt);
    ScopedEnv ws("QUILLMOOR_WS_URL", std::nullopt);
    expect_ok(app.call("get_backend_url"), R"("http://localhost:8080")");
    expect_ok(app.call("get_ws_url"), R"("ws://localhost:8080/ws")");
  }
  {
    // Surrounding spaces and the trailing slash come back untouched, and an empty WS value is
    // returned as empty text instead of the default.
    ScopedEnv backend("QUILLMOOR_BACKEND_URL", " https://chat.example.org/ ");
    ScopedEnv ws("QUILLMOOR_WS_URL", "");
    expect_ok(app.call("get_backend_url"), R"(" https://chat.example.org/ ")");
    expect_ok(app.call("get_ws_url"), R"("")");
  }
  {
    // Not valid UTF-8: as if unset.
    ScopedEnv backend("QUILLMOOR_BACKEND_URL", "http://h\xff/");
    // The byte 0xff makes the value invalid UTF-8, so the default URL is answered.
    expect_ok(app.call("get_backend_url"), R"("http://localhost:8080")");
  }
}

// The body is never looked at: raw bytes, an unrelated JSON object and an empty byte body all give
// the same answers as no body.
TEST_F(DispatcherTest, ArgumentlessCommandsIgnoreTheBody) {
  ScopedEnv env("QUILLMOOR_BACKEND_URL", "http://b");
  expect_ok(app.call("get_backend_url", casement::RawBody{1, 2}), R"("http://b")");
  expect_ok(app.call("is_dev_build", Json{{"x", 1}}), "false");
  expect_ok(app.call("se_is_available", casement::RawBody{}), "true");
}

// The server list is built only from the production config values. The block below shows that the
// two URL variables do not change it.
TEST_F(DispatcherTest, ServerListAndIntegrityReportKeepTheirFieldOrder) {
  using namespace quillmoor::config;
  // The expected text has the fields in the order id, label, api_url, ws_url. expect_ok compares
  // whole strings, so reordering them fails.
  const std::string server = R"([{"id":"production","label":")" + PRODUCTION_SERVER_LABEL() +
                             R"(","api_url":")" + PRODUCTION_BACKEND_URL() + R"(","ws_url":")" +
                             PRODUCTION_WS_URL() + R"("}])";
  expect_ok(app.call("get_available_servers"), server);
  {
    ScopedEnv backend("QUILLMOOR_BACKEND_URL", "http://elsewhere:1");
    ScopedEnv ws("QUILLMOOR_WS_URL", "ws://elsewhere:1/ws");
    expect_ok(app.call("get_available_servers"), server);
  }
  // The production URLs are derived from the web host, with the https and wss schemes and a /ws
  // path on the socket URL. The label is the update host.
  EXPECT_EQ(PRODUCTION_BACKEND_URL(), "https://" + std::string(PRODUCTION_WEB_HOST));
  EXPECT_EQ(PRODUCTION_WS_URL(), "wss://" + std::string(PRODUCTION_WEB_HOST) + "/ws");
  EXPECT_EQ(PRODUCTION_SERVER_LABEL(), std::string(PRODUCTION_UPDATE_HOST));

  // The integrity report is a constant object with its keys in this exact order.
  expect_ok(
      app.call("check_device_integrity"),
      R"({"platform":"linux","is_compromised":false,"root_indicators":0,"bootloader_unlocked":false,"issues":[]})");
  // Never true, whatever the build.
  expect_ok(app.call("is_dev_build"), "false");
}

// The security level is 2 for any string userId, even an empty one, and extra keys are ignored.
// The key must still be present and must be a string.
TEST_F(DispatcherTest, SecureElementAnswersAreFixed) {
  expect_ok(app.call("se_is_available"), "true");
  expect_ok(app.call("se_get_security_level", Json{{"userId", ""}}), "2");
  expect_ok(app.call("se_get_security_level", Json{{"userId", "u-1"}, {"other", 5}}), "2");
  expect_rejected(
      app.call("se_get_security_level", Json::object()),
      "invalid args `userId` for command `se_get_security_level`: command se_get_security_level "
      "missing required key userId");
  expect_rejected(
      app.call("se_get_security_level", Json{{"userId", 5}}),
      "invalid args `userId` for command `se_get_security_level`: invalid type: integer `5`, "
      "expected a string");
  // JSON text of an empty list, handed over as a string.
  expect_ok(app.call("se_get_attestation_chain", Json{{"userId", "u-1"}}), R"("[]")");
  // A byte body is rejected for commands that read a keyed argument, unlike the argumentless
  // commands above.
  expect_rejected(app.call("se_get_attestation_chain", casement::RawBody{7}),
                  "invalid args `userId` for command `se_get_attestation_chain`: command "
                  "se_get_attestation_chain expected a value for key userId but the IPC call used "
                  "a bytes payload");
}

// whip_start refuses with the same message for every port that parses: absent, null, 0, 7890 and
// 65535.
TEST_F(DispatcherTest, WhipStubAlwaysRefusesToStart) {
  const std::string not_enabled = "WHIP feature not enabled. Build with --features whip";
  expect_ok(app.call("whip_is_running"), "false");
  expect_ok(app.call("whip_stop"), "null");
  for (const Json& body : {Json::object(), Json{{"port", nullptr}}, Json{{"port", 7890}},
                           Json{{"port", 65535}}, Json{{"port", 0}}}) {
    expect_rejected(app.call("whip_start", body), not_enabled);
  }
  // Ports outside 0 to 65535, fractions and numeric strings fail argument parsing first, each with
  // the u16 message.
  const std::string lead = "invalid args `port` for command `whip_start`: ";
  expect_rejected(app.call("whip_start", Json{{"port", 65536}}),
                  lead + "invalid value: integer `65536`, expected u16");
  expect_rejected(app.call("whip_start", Json{{"port", -1}}),
                  lead + "invalid value: integer `-1`, expected u16");
  expect_rejected(app.call("whip_start", Json{{"port", 80.5}}),
                  lead + "invalid type: floating point `80.5`, expected u16");
  expect_rejected(app.call("whip_start", Json{{"port", "7890"}}),
                  lead + R"(invalid type: string "7890", expected u16)");
  // None of the refused starts leaves anything running.
  expect_ok(app.call("whip_stop"), "null");
  expect_ok(app.call("whip_is_running"), "false");
}

// Nothing in the program fills the slot; the paths that empty it and that meet a poisoned
// lock are driven here through the slot itself.
TEST_F(DispatcherTest, WhipEmptiesAStoredTaskAndReportsAPoisonedSlot) {
  // The slot is shared process-wide through whip_task_slot. The sleeper waits an hour, so within
  // this test it only finishes if something stops it.
  quillmoor::WhipTaskSlot& slot = quillmoor::whip_task_slot();
  casement::TaskHandle sleeper = casement::spawn_task([]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
  {
    // The slot's fields are written only under its mutex.
    std::lock_guard lock(slot.mutex);
    slot.task = sleeper;
  }
  // A stored task makes is_running answer true. whip_stop empties the slot, after which is_running
  // answers false.
  expect_ok(app.call("whip_is_running"), "true");
  expect_ok(app.call("whip_stop"), "null");
  expect_ok(app.call("whip_is_running"), "false");
  // Polls for up to 2000 × 1 ms, about 2 s, for the stopped task to finish.
  for (int i = 0; i < 2000 && !sleeper.finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sleeper.finished()) << "the stored task is stopped";

  {
    std::lock_guard lock(slot.mutex);
    // Once the slot is marked poisoned, start and stop both fail with the poisoned message while
    // is_running still answers false.
    slot.poisoned = true;
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  expect_rejected(app.call("whip_start"), poisoned);
  expect_rejected(app.call("whip_stop"), poisoned);
  expect_ok(app.call("whip_is_running"), "false");
  // A bad port is still reported first.
  expect_rejected(
      app.call("whip_start", Json{{"port", -1}}),
      "invalid args `port` for command `whip_start`: invalid value: integer `-1`, expected u16");
  {
    // The flag is cleared so that later tests in this process find a usable slot.
    std::lock_guard lock(slot.mutex);
    slot.poisoned = false;
  }
}

TEST_F(DispatcherTest, TaskCommandsReturnAtOnceAndAnswerOnce) {
  // Many whip calls in flight together: each is answered exactly once.
  std::vector<HeadlessApp::Dispatched> calls;
  // Even i dispatches whip_stop and odd i dispatches whip_start, giving 16 of each. dispatch does
  // not wait for the answer.
  for (int i = 0; i < 32; ++i) calls.push_back(app.dispatch(i % 2 ? "whip_start" : "whip_stop"));
  for (auto& d : calls) {
    ASSERT_TRUE(d.matched);
    // Each call must match and receive an answer.
    ASSERT_TRUE(d.sink->wait());
  }
  // The pause gives any late second answer time to arrive before the counts are checked, so a
  // duplicate would make a count 2.
  std::this_thread::sleep_for(50ms);
  for (auto& d : calls) EXPECT_EQ(d.sink->count(), 1u);
}

// The program's own names on the page are checked against the table at build time; the
// plug-in keys must name plug-ins that start-up registers.
TEST(AllowList, PluginKeysNameRegisteredPlugins) {
  // Collects the names of the plug-ins the real app builder registers.
  std::set<std::string> registered;
  const casement::AppBuilder builder = quillmoor::make_app_builder();
  for (const auto& plugin : builder.plugins()) registered.insert(plugin.name);
  for (std::string_view key : quillmoor::config::kAllowedCommands) {
    // Only plug-in keys are checked. For "plugin:dialog|open", the bar is at 13 and substr(7, 6)
    // gives "dialog", which must be a registered plug-in name.
    if (!key.starts_with("plugin:")) continue;
    const std::size_t bar = key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << key;
    EXPECT_TRUE(registered.contains(std::string(key.substr(7, bar - 7)))) << key;
    // At least one character, the command name, must follow the bar.
    EXPECT_GT(key.size(), bar + 1) << key;
  }
}

}  // namespace
