// Where the backend is, whether it answers, and what kind of build and device this is.
#pragma once

#include <casement/ipc.hpp>

#include <asio/awaitable.hpp>

#include <string>

namespace quillmoor {

inline constexpr const char* kBackendUrlVar = "QUILLMOOR_BACKEND_URL";
inline constexpr const char* kWsUrlVar = "QUILLMOOR_WS_URL";
inline constexpr const char* kDevBackendUrl = "http://localhost:8080";
inline constexpr const char* kDevWsUrl = "ws://localhost:8080/ws";

// The environment's value, else the local development backend. Read at every call.
std::string command_backend_url();
std::string command_ws_url();

// The reply bodies, in their field order.
casement::OrderedJson available_servers();
casement::OrderedJson device_integrity_report();

void get_backend_url(casement::CommandCall call);
void get_ws_url(casement::CommandCall call);
void get_available_servers(casement::CommandCall call);
void is_dev_build(casement::CommandCall call);
void check_device_integrity(casement::CommandCall call);
asio::awaitable<void> check_backend_health(casement::CommandCall call);

}  // namespace quillmoor
