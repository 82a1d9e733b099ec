// The shell plug-in: opens web, mail and telephone addresses in the desktop's default handler
// for them, and nothing else. The page's links meant for a new window are opened the same
// way; no page ever gets a window of its own.
#pragma once

#include "casement/app.hpp"
#include "casement/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace casement::plugins {

struct ShellSettings {
  // Opens an address that passed the check in the desktop's default handler for its scheme;
  // called on the blocking pool. None: GIO's g_app_info_launch_default_for_uri.
  std::function<Expected<void>(const std::string& address)> launcher{};
};

// "shell": "open" ({"path": address, "with": null}) answers null once the handler was started.
// Anything but an http, https, mailto or tel address is refused, and so is naming the program
// that should open it ("with").
Plugin shell_plugin(ShellSettings settings = {});

// Whether `address` may be opened outside: an absolute URI of the scheme http or https (with a
// host), mailto or tel, without blanks or control characters, of at most kMaxAddressLength
// bytes. An error text saying why not otherwise.
inline constexpr std::size_t kMaxAddressLength = 32 * 1024;
Expected<void> check_outside_address(std::string_view address);

}  // namespace casement::plugins
