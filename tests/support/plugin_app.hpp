// An application on the headless backend with the given plug-ins and capability table, its
// event loop on a thread of its own, and calls routed to it as the shell routes the page's.
#pragma once

#include "support/command_fixture.hpp"

#include <casement/app.hpp>
#include <casement/context.hpp>
#include <casement/ipc.hpp>
#include <casement/testing/headless_backend.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::testing {

class PluginApp {
 public:
  PluginApp(std::vector<casement::Plugin> plugins, casement::CapabilityTable table);
  ~PluginApp();
  PluginApp(const PluginApp&) = delete;
  PluginApp& operator=(const PluginApp&) = delete;

  // Ends the event loop (at most once).
  void stop();

  const casement::AppRef& app() const { return app_; }
  casement::testing::HeadlessBackend& backend() const { return *backend_; }

  // Routes the call from the window "main" of a local page (capability check first); the
  // answer comes to the returned sink.
  std::shared_ptr<ReplySink> send(const std::string& key, casement::CallBody body);
  // Sends and waits for the answer; a rejection "no answer" after the time-out.
  casement::Reply call(const std::string& key, casement::CallBody body);

  // Polls `condition` for up to ten seconds.
  static bool wait_for(const std::function<bool()>& condition);

 private:
  casement::testing::HeadlessBackend* backend_ = nullptr;  // owned by the application
  casement::AppRef app_;
  std::thread loop_;
};

// A grant for local pages of the window "main", with a command scope or none.
casement::CommandGrant main_window_grant(std::optional<std::uint64_t> scope = std::nullopt);

}  // namespace quillmoor::testing
