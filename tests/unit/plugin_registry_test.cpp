/*
 * Tests the plugin registry by building a headless app and calling plugin commands directly, with
 * no front end or event loop in between. `build` fills an `AppContext` with an identifier and
 * per-plugin settings, hands a `HeadlessBackend` and the plugins to an `AppBuilder`, and returns
 * what `build_app` gives back, including its error text. `call_plugin` wraps a command in a
 * `CommandCall` whose answer callback records the reply, then reports whether the plugin took the
 * command. The tests cover registered names and default settings, where the window-state file
 * goes, rejection of commands that are not built, the process plugin's `exit`, and how updater and
 * deep-link settings are read.
 */
#include "casement/app.hpp"
#include "casement/ipc.hpp"
#include "casement/plugins/registry.hpp"
#include "casement/testing/headless_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using casement::Json;
namespace plugins = casement::plugins;

// `handled` is what `Plugin::command` returned; `reply` stays empty if the answer callback was not
// invoked before `command` returned.
struct Answered {
  bool handled = false;
  std::optional<casement::Reply> reply;
};

Answered call_plugin(const casement::Plugin& plugin, const casement::AppRef& app,
                     std::string_view command, Json args = Json::object()) {
  // The slot is shared so the callback's captured copy writes into the same optional that is read
  // back after `command` returns.
  auto reply = std::make_shared<std::optional<casement::Reply>>();
  casement::CommandCall call;
  // The call name takes the form "plugin:<name>|<command>", and the rejection texts checked below
  // echo this exact string.
  call.name = "plugin:" + plugin.name + "|" + std::string(command);
  call.body = std::move(args);
  call.page.app = app;
  call.answer = casement::CallAnswer([reply](casement::Reply r) { *reply = std::move(r); });
  Answered out;
  out.handled = plugin.command(command, call);
  // Read straight after `command` returns, so only answers given synchronously are seen.
  out.reply = *reply;
  return out;
}

// Yields five plugins in a fixed order; the unbuilt-commands test pairs each one by index with a
// command name.
std::vector<casement::Plugin> partly_built_plugins() {
  std::vector<casement::Plugin> all;
  all.push_back(plugins::fs_plugin());
  all.push_back(plugins::notification_plugin());
  all.push_back(plugins::shell_plugin());
  all.push_back(plugins::clipboard_plugin());
  all.push_back(plugins::deep_link_plugin());
  return all;
}

// The raw backend pointer is taken before the `unique_ptr` moves into the builder, letting a test
// inspect the headless backend later.
casement::Expected<casement::AppRef> build(std::vector<casement::Plugin> list,
                                           std::map<std::string, Json> settings = {},
                                           casement::testing::HeadlessBackend** backend = nullptr) {
  casement::AppContext context;
  context.identifier = "org.example.registry";
  context.plugin_settings = std::move(settings);
  auto owned = std::make_unique<casement::testing::HeadlessBackend>();
  if (backend) *backend = owned.get();
  casement::AppBuilder builder;
  builder.with_backend(std::move(owned));
  for (auto& p : list) builder.register_plugin(std::move(p));
  return casement::build_app(std::move(builder), std::move(context));
}

TEST(PluginRegistry, NamesAndSettingsAsRegistered) {
  std::vector<casement::Plugin> all;
  all.push_back(plugins::autostart_plugin({{"--minimized"}, std::nullopt}));
  all.push_back(plugins::window_state_plugin({}));
  all.push_back(plugins::global_shortcut_plugin());
  all.push_back(plugins::process_plugin());
  all.push_back(plugins::updater_plugin());
  for (auto& p : partly_built_plugins()) all.push_back(std::move(p));
  std::vector<std::string> names;
  for (const auto& p : all) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"autostart", "window-state", "global-shortcut",
                                             "process", "updater", "fs", "notification", "shell",
                                             "clipboard-manager", "deep-link"}));
  // The autostart options `{{"--minimized"}, nullopt}` appear in its settings as an `args` array
  // and a null `appName`.
  EXPECT_EQ(all[0].settings, Json::parse(R"({"args":["--minimized"],"appName":null})"));
  // Built from empty window-state options, the settings show the default filename, `stateFlags` 63
  // and empty lists.
  EXPECT_EQ(all[1].settings,
            Json::parse(R"({"filename":".window-state.json","stateFlags":63,"denylist":[],
                            "skipInitialState":[]})"));
  EXPECT_EQ(all[2].settings, Json::parse(R"({"shortcuts":[]})"));
}

TEST(PluginRegistry, WindowStateFileIsInTheIdentifiersConfigFolder) {
  // The variable is saved and later restored or unset again, so tests that run afterwards see the
  // process environment unchanged.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  // The path is XDG_CONFIG_HOME, then the identifier, then the default filename.
  EXPECT_EQ(plugins::window_state_file("org.example.app", {}),
            "/home/u/.config/org.example.app/.window-state.json");
  if (saved)
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

// Work that is not built is never answered as done.
TEST(PluginRegistry, UnbuiltCommandsAreRejectedAndUnknownOnesLeftToTheShell) {
  auto app = build({});
  ASSERT_TRUE(app) << app.error();
  struct Case {
    casement::Plugin plugin;
    std::string command;
  };
  std::vector<Case> cases;
  auto all = partly_built_plugins();
  const char* commands[] = {"read_dir", "show", "execute", "read_image", "is_registered"};
  // Relies on `partly_built_plugins` returning exactly five plugins in the order of `commands`: fs
  // with "read_dir", notification with "show", and so on.
  for (std::size_t i = 0; i < all.size(); ++i) cases.push_back({all[i], commands[i]});
  for (const auto& c : cases) {
    auto answered = call_plugin(c.plugin, *app, c.command);
    EXPECT_TRUE(answered.handled) << c.plugin.name;
    ASSERT_TRUE(answered.reply) << c.plugin.name;
    EXPECT_FALSE(answered.reply->ok);
    EXPECT_EQ(answered.reply->text,
              "plugin:" + c.plugin.name + "|" + c.command + " is not available");
    // A command the plugin does not know is neither handled nor answered, which leaves it to the
    // shell.
    auto unknown = call_plugin(c.plugin, *app, "no_such_command");
    EXPECT_FALSE(unknown.handled) << c.plugin.name;
    EXPECT_FALSE(unknown.reply) << c.plugin.name;
  }
}

TEST(PluginRegistry, ProcessExitEndsTheLoopWithTheCode) {
  casement::testing::HeadlessBackend* backend = nullptr;
  auto app = build({plugins::process_plugin()}, {}, &backend);
  ASSERT_TRUE(app) << app.error();
  // The process plugin is the only one registered, so it is first.
  const auto& process = casement::app_plugins(*app).front();

  // Each bad argument is rejected with its own text: a missing key, a string, a non-integral
  // number, and 2^40 = 1099511627776, which is reported as out of range.
  const std::pair<Json, std::string> bad[] = {
      {Json::object(), "invalid args `code` for command `exit`: missing required key code"},
      {{{"code", "3"}}, "invalid args `code` for command `exit`: expected an integer"},
      {{{"code", 1.5}}, "invalid args `code` for command `exit`: expected an integer"},
      {{{"code", 1LL << 40}}, "invalid args `code` for command `exit`: integer out of range"},
  };
  for (const auto& [args, text] : bad) {
    auto answered = call_plugin(process, *app, "exit", args);
    ASSERT_TRUE(answered.reply);
    EXPECT_FALSE(answered.reply->ok);
    EXPECT_EQ(answered.reply->text, text);
  }
  // None of the rejected calls asked the backend to exit.
  EXPECT_FALSE(backend->exit_requested());

  // A valid exit replies ok with the JSON text "null", and the loop then returns 7.
  auto answered = call_plugin(process, *app, "exit", {{"code", 7}});
  ASSERT_TRUE(answered.reply);
  EXPECT_TRUE(answered.reply->ok);
  EXPECT_EQ(answered.reply->text, "null");
  EXPECT_EQ(casement::run_event_loop(*app), 7);
}

TEST(PluginRegistry, UpdaterAndDeepLinkReadTheirSettingsFromTheContext) {
  // Endpoints are kept verbatim, placeholder braces included.
  auto updater = plugins::read_updater_config(Json::parse(
      R"({"endpoints":["https://u.example/updates/{{target}}/{{current_version}}"],"pubkey":""})"));
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->endpoints,
            std::vector<std::string>{"https://u.example/updates/{{target}}/{{current_version}}"});
  EXPECT_EQ(updater->pubkey, "");
  auto deep =
      plugins::read_deep_link_config(Json::parse(R"({"desktop":{"schemes":["quillmoor"]}})"));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->schemes, std::vector<std::string>{"quillmoor"});

  // Rejected cases: endpoints given as a string, an endpoint that is not a string, and a pubkey
  // that is not a string.
  for (const char* bad :
       {R"({"endpoints":"https://x"})", R"({"endpoints":[1]})", R"({"pubkey":2})"})
    EXPECT_FALSE(plugins::read_updater_config(Json::parse(bad))) << bad;
  // Rejected cases: a scheme starting with a digit, schemes given as a string, desktop given as an
  // array, and an empty scheme.
  for (const char* bad : {R"({"desktop":{"schemes":["1bad"]}})", R"({"desktop":{"schemes":"q"}})",
                          R"({"desktop":[]})", R"({"desktop":{"schemes":[""]}})"})
    EXPECT_FALSE(plugins::read_deep_link_config(Json::parse(bad))) << bad;

  // Set up with the context's settings; a malformed one stops the start with its reason.
  auto ok = build({plugins::updater_plugin(), plugins::deep_link_plugin()},
                  {{"updater", Json::parse(R"({"endpoints":[],"pubkey":""})")},
                   {"deep-link", Json::parse(R"({"desktop":{"schemes":["quillmoor"]}})")}});
  EXPECT_TRUE(ok) << ok.error();
  auto broken = build({plugins::deep_link_plugin()},
                      {{"deep-link", Json::parse(R"({"desktop":{"schemes":[7]}})")}});
  // A non-string scheme makes the whole build fail, and its error names the deep-link settings.
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("deep-link settings"), std::string::npos) << broken.error();
}

}  // namespace
