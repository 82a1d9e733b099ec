// The isolation frame's native side: the run-time key, serving the isolation page, and
// opening the calls that the frame sealed.
#pragma once

#include "casement/backend.hpp"
#include "casement/context.hpp"
#include "casement/ipc.hpp"
#include "casement/result.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace casement {

// Draws the 32-byte key from the OS generator and prepares its cipher state.
std::shared_ptr<const IsolationKeys> draw_isolation_keys();

struct OpenedCall {
  std::string cmd;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  CallBody body;
  Json options;
};

// Opens one sealed call (the JSON text the frame posted); an error when it does not open.
Expected<OpenedCall> open_sealed_call(const IsolationKeys& keys, std::string_view message);

// Serves "<scheme>://<origin_name>/index.html" (anything else is 404) for the main page
// whose origin is `main_origin`.
SchemeResponse serve_isolation_page(const IsolationFrame& frame, std::string_view uri,
                                    std::string_view main_origin);

}  // namespace casement
