/*
 * Collects the shell's thirteen embedded page scripts in a fixed order, looking each stem up in
 * the embedded table and aborting the process when any one of them is absent.
 */
#include "casement/embedded.hpp"

#include "casement/fatal.hpp"

#include <array>
#include <string>

namespace casement {

std::vector<std::string_view> global_page_scripts() {
  static constexpr std::array<std::string_view, 13> kStems = {
      "core", "autostart",    "clipboard", "deep_link", "dialog",  "fs",          "global_shortcut",
      "log",  "notification", "process",   "shell",     "updater", "window_state"};
  const auto& scripts = embedded::page_scripts();
  std::vector<std::string_view> out;
  out.reserve(kStems.size());
  // The order of kStems sets the order of the returned views.
  for (std::string_view stem : kStems) {
    auto it = scripts.find(std::string(stem));
    if (it == scripts.end()) abort_with_message("a page script of the shell is missing");
    out.push_back(it->second);
  }
  return out;
}

}  // namespace casement
