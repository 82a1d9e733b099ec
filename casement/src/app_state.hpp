// The running application's state behind AppRef. Internal to the shell.
#pragma once

#include "byte_parts.hpp"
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
#include <thread>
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

// The answers of a window's page that came after their message's reply had gone, kept until the
// page collects them. One page per window: a page with another token means
// the one before has gone, and what it left is dropped.
struct LateAnswers {
  std::string page;                          // the page's token
  std::string queued;                        // answer entries, comma-joined
  std::function<void(std::string)> collect;  // the page's outstanding collect message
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
  std::mutex late_answers_mutex;
  std::map<std::string, LateAnswers> late_answers;  // by window label

  std::mutex parted_replies_mutex;
  // By window label, then by the name the page asks for the parts under.
  std::map<std::string, std::map<std::string, PartedReply>> parted_replies;
  std::uint64_t next_parted_order = 0;

  std::mutex handover_mutex;
  std::vector<std::function<void(const std::vector<std::string>& args, const std::string& cwd)>>
      handover_listeners;

  // Readies the isolation cipher while the window is made; joined before the rest goes.
  std::jthread cipher_readying;
};

}  // namespace casement
