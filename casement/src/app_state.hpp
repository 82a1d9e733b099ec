// The running application's state behind AppRef. Internal to the shell.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/context.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace casement {

struct Listener {
  std::string name;
  std::function<void(const Event&)> handler;
};

struct AppState {
  AppContext context;
  std::unique_ptr<Backend> backend;
  std::vector<Plugin> plugins;
  SetupHook setup;
  WindowEventHandler window_event;
  CommandHandler command;

  std::mutex listeners_mutex;
  std::map<ListenerId, Listener> listeners;
  std::atomic<ListenerId> next_listener{1};
};

}  // namespace casement
