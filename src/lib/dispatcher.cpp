#include "lib/dispatcher.hpp"

#include "background_service/background_service.hpp"
#include "lib/backend_commands.hpp"
#include "lib/file_commands.hpp"
#include "secure_enclave/secure_element.hpp"
#include "whip/whip.hpp"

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
    on_main("whip_start", spawn_whip_start),
    on_main("whip_stop", spawn_whip_stop),
    on_main("whip_is_running", whip_is_running),
    on_main("se_is_available", se_is_available),
    on_main("se_get_security_level", se_get_security_level),
    on_main("se_get_attestation_chain", se_get_attestation_chain),
    as_task("bg_service_start", background_service::bg_service_start),
    as_task("bg_service_update_session", background_service::bg_service_update_session),
    as_task("bg_service_stop", background_service::bg_service_stop),
    as_task("bg_service_status", background_service::bg_service_status),
};

const CommandEntry* find_command(std::string_view name) {
  // string_view equality compares length and every byte: no folding, trimming or prefixes.
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

void spawn_command_task(casement::CommandCall call, TaskCommand body) {
  // The run time keeps a copyable body; the call itself moves once, into the command's frame.
  auto held = std::make_shared<casement::CommandCall>(std::move(call));
  casement::TaskHandle handle = casement::spawn_task(
      [held, body]() -> asio::awaitable<void> { return body(std::move(*held)); });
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
