// Drives plug-ins in an application on the headless backend: the application's event loop
// runs on a thread of its own, and plug-in commands are called on it as the shell calls them.
#pragma once

#include "support/command_fixture.hpp"

#include <casement/app.hpp>
#include <casement/context.hpp>
#include <casement/ipc.hpp>
#include <casement/testing/headless_backend.hpp>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::testing {

struct PluginHarnessOptions {
  std::vector<casement::Plugin> plugins;
  std::vector<casement::WindowSettings> windows;  // created when the loop starts
  std::map<std::string, casement::Json> plugin_settings;
  std::string version = "1.0.0";
  // Prepares the backend before the application is built (monitors, held shortcuts, ...).
  std::function<void(casement::testing::HeadlessBackend&)> prepare;
};

class PluginHarness {
 public:
  explicit PluginHarness(PluginHarnessOptions options);
  ~PluginHarness();
  PluginHarness(const PluginHarness&) = delete;
  PluginHarness& operator=(const PluginHarness&) = delete;

  const casement::AppRef& app() const { return app_; }
  casement::testing::HeadlessBackend& backend() const { return *backend_; }

  // Calls "plugin:<plugin>|<command>" on the main thread and waits for its reply; none when
  // the plug-in has no such command or no reply came within `timeout`.
  std::optional<casement::Reply> call(const std::string& plugin, const std::string& command,
                                      casement::Json body = casement::Json::object(),
                                      std::chrono::milliseconds timeout = 20s);

  // Events the application emitted, in order ("name payload-json").
  std::vector<std::string> events() const;

 private:
  casement::testing::HeadlessBackend* backend_ = nullptr;
  casement::AppRef app_;
  std::thread loop_;
  std::shared_ptr<std::mutex> events_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> events_ = std::make_shared<std::vector<std::string>>();
};

casement::WindowSettings main_window_settings();

}  // namespace quillmoor::testing
