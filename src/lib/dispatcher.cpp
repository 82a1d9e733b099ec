#include "lib/dispatcher.hpp"

#include "background_service/background_service.hpp"
#include "config/allowed_commands.hpp"
#include "lib/backend_commands.hpp"
#include "lib/file_commands.hpp"
#include "lib/handlers.hpp"
#include "lib/keyring_commands.hpp"
#include "lib/unread.hpp"
#include "secure_enclave/secure_element.hpp"
#include "secure_enclave/seed_envelope.hpp"
#include "whip/whip.hpp"

#include <casement/boundary.hpp>
#include <casement/runtime.hpp>

#include <memory>
#include <string_view>

namespace quillmoor {
namespace {

struct CommandEntry {
  std::string_view name;
  MainThreadCommand main_thread = nullptr;
  TaskCommand task = nullptr;
};

constexpr CommandEntry on_main(std::string_view name, MainThreadCommand fn) {
  return {name, fn, nullptr};
}
constexpr CommandEntry as_task(std::string_view name, TaskCommand fn) {
  return {name, nullptr, fn};
}

// One line per command.
constexpr CommandEntry kCommands[] = {
    on_main("get_backend_url", get_backend_url),
    on_main("get_ws_url", get_ws_url),
    on_main("get_available_servers", get_available_servers),
    on_main("is_dev_build", is_dev_build),
    on_main("check_device_integrity", check_device_integrity),
    as_task("check_backend_health", check_backend_health),
    as_task("read_dropped_file", read_dropped_file),
    as_task("pick_file", pick_file),
    as_task("whip_start", whip_start),
    as_task("whip_stop", whip_stop),
    on_main("whip_is_running", whip_is_running),
    on_main("se_wrap_seed", se_wrap_seed),
    on_main("se_unwrap_seed", se_unwrap_seed),
    on_main("keyring_is_available", keyring_is_available),
    on_main("keyring_store_seed", keyring_store_seed),
    on_main("keyring_get_seed", keyring_get_seed),
    on_main("keyring_delete_seed", keyring_delete_seed),
    on_main("se_is_available", se_is_available),
    on_main("se_get_security_level", se_get_security_level),
    on_main("se_get_attestation_chain", se_get_attestation_chain),
    on_main("set_minimize_to_tray", set_minimize_to_tray),
    on_main("set_secure_screen", set_secure_screen),
    on_main("get_secure_screen", get_secure_screen),
    on_main("set_badge_count", set_badge_count),
    on_main("set_tray_unread", set_tray_unread),
    as_task("bg_service_start", background_service::bg_service_start),
    as_task("bg_service_update_session", background_service::bg_service_update_session),
    as_task("bg_service_stop", background_service::bg_service_stop),
    as_task("bg_service_status", background_service::bg_service_status),
};

// The isolation page's allow-list is the one list of names: every command here must stand on
// it (a name the page does not let through could never be called), as one of the program's
// own names, not a plug-in key. Names on the page that no command serves yet are allowed; once
// every one of them is served, the table and the page name the same commands.
constexpr bool on_the_allow_list(std::string_view name) {
  for (std::string_view allowed : config::kAllowedCommands) {
    if (allowed == name) return true;
  }
  return false;
}

constexpr bool table_matches_the_allow_list() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const std::string_view name = kCommands[i].name;
    if (name.starts_with("plugin:") || !on_the_allow_list(name)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCommands[j].name == name) return false;
    }
  }
  return true;
}

static_assert(table_matches_the_allow_list(),
              "every command of the table must stand once in the table and on the isolation "
              "page's allow-list (isolation/index.html)");

const CommandEntry* find_command(std::string_view name) {
  // string_view equality compares length and every byte: no folding, trimming or prefixes.
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

void spawn_command_task(casement::CommandCall call, TaskCommand body) {
  // A command whose task throws still answers its call, with the error.
  auto on_failure = [rescue = call.answer.rescue(), name = call.name](std::exception_ptr error) {
    casement::answer_escaped(rescue, name, error);
  };
  // The run time keeps a copyable body; the call itself moves once, into the command's frame.
  auto held = std::make_shared<casement::CommandCall>(std::move(call));
  casement::TaskHandle handle = casement::spawn_task(
      [held, body]() -> asio::awaitable<void> { return body(std::move(*held)); }, on_failure);
  casement::release_task_handle(std::move(handle));
}

bool dispatch_command(casement::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) {
    casement::CommandCall released = std::move(call);
    return false;
  }
  if (entry->main_thread) {
    entry->main_thread(std::move(call));
  } else {
    spawn_command_task(std::move(call), entry->task);
  }
  return true;
}

bool dispatch_command_shim(casement::CommandCall call) {
  return dispatch_command(std::move(call));
}

}  // namespace quillmoor
