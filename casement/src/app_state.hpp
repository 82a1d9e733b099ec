// The running application's state behind AppRef. Internal to the shell.
#pragma once

#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/context.hpp"
#include "casement/tray.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace casement {

struct Listener {
  std::string name;
  std::function<void(const Event&)> handler;
};

// A tray icon in the application's registry.
struct TrayRecord {
  std::optional<std::string> tooltip;
  std::function<void(const AppRef&, const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIconRef&, const TrayIconEvent&)> on_tray_icon_event;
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

  std::mutex trays_mutex;
  std::map<std::string, TrayRecord> trays;

  // Told of every later launch's hand-over before the application's own callback.
  std::mutex handover_mutex;
  std::vector<std::function<void(const std::vector<std::string>& args, const std::string& cwd)>>
      handover_listeners;
};

}  // namespace casement
