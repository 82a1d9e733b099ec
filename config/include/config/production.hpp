// The production addresses formed from the build-time host settings.
#pragma once

#include "config/build_settings.hpp"

#include <string>

namespace quillmoor::config {

// "https://" + web host, no path and no trailing slash.
inline std::string PRODUCTION_BACKEND_URL() {
  return "https://" + std::string(PRODUCTION_WEB_HOST);
}

inline std::string PRODUCTION_WS_URL() {
  return "wss://" + std::string(PRODUCTION_WEB_HOST) + "/ws";
}

// The service's domain, the same text as the update host.
inline std::string PRODUCTION_SERVER_LABEL() {
  return std::string(PRODUCTION_UPDATE_HOST);
}

}  // namespace quillmoor::config
