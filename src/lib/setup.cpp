#include "lib/setup.hpp"

#include "config/production.hpp"
#include "lib/backend_commands.hpp"
#include "lib/env_var.hpp"
#include "lib/media_permission.hpp"
#include "platform_hardening/anti_fingerprint.hpp"
#include "platform_hardening/letterboxing.hpp"
#include "platform_hardening/platform_log.hpp"

#include <casement/fatal.hpp>
#include <casement/json.hpp>
#include <casement/startup_marks.hpp>
#include <casement/webview.hpp>
#include "casement/plugins/log.hpp"
#include "lib/tray_setup.hpp"

namespace quillmoor {

std::string page_backend_url() {
  return read_env_var(kBackendUrlVar).value_or(config::PRODUCTION_BACKEND_URL());
}

std::string page_ws_url() {
  return read_env_var(kWsUrlVar).value_or(config::PRODUCTION_WS_URL());
}

std::string script_string_literal(std::string_view text) {
  // ASCII only: every other character, U+2028 and U+2029 among them, becomes an escape.
  // The text is valid UTF-8 here; anything else would be replaced, never passed on raw.
  const std::string json = casement::Json(std::string(text))
                               .dump(-1, ' ', true, casement::Json::error_handler_t::replace);
  std::string literal;
  literal.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    literal += json[i];
    if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') literal += '\\';
  }
  return literal;
}

std::string page_globals_script(std::string_view backend_url, std::string_view ws_url) {
  return "window.__QUILLMOOR_BACKEND_URL__ = " + script_string_literal(backend_url) +
         ";\nwindow.__QUILLMOOR_WS_URL__ = " + script_string_literal(ws_url) + ";\n";
}

casement::Expected<void> setup_app(const casement::AppRef& app) {
  // 1. The main window.
  auto window = casement::find_window(app, "main");
  if (!window) casement::abort_with_message("main window not found");

  // 2-3. The addresses, written into the page loaded now; a reload does not bring them back.
  const std::string backend_url = page_backend_url();
  const std::string ws_url = page_ws_url();
  (void)casement::run_page_script(*window, page_globals_script(backend_url, ws_url));

  // 4. Microphone and camera without a prompt.
  (void)casement::run_with_native_webview(*window, install_media_permission_handler);

  // 5. Window size on the grid.
  platform_hardening::apply_letterboxing(*window);
  casement::startup_mark("setup: letterboxing");

  // 6. The hardening script, once, in the same page.
  (void)casement::run_page_script(*window,
                                  std::string(platform_hardening::anti_fingerprint_script()));

  // 7-9. What the program runs on.
  casement::startup_mark("setup: scripts");
  platform_hardening::log_platform_lines();
  casement::startup_mark("setup: platform lines");

  // 10-12. Deep links, then the tray menu and icon.
  subscribe_deep_links(app);
  if (auto tray = create_tray_icon(app); !tray) return tray;
  casement::startup_mark("setup: tray");

  // 13. Done.
  casement::log::write_log_line("quillmoor_desktop", spdlog::level::info,
                                "QuillMoor desktop initialized");
  return {};
}

}  // namespace quillmoor
