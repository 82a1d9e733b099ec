#include "casement/ipc.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace casement {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool glob_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& pattern : patterns) {
    if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

// A grant matches when it is for the page's kind of origin (a remote one also needs the page
// address to match its pattern) and names the calling window or its web view. Each window
// has one web view, labelled like the window.
bool grant_matches(const CommandGrant& grant, const CallingPage& page) {
  if (grant.local) {
    if (!page.local) return false;
  } else {
    if (page.local || grant.remote_pattern.empty()) return false;
    if (fnmatch(grant.remote_pattern.c_str(), page.url.c_str(), 0) != 0) return false;
  }
  return glob_matches(grant.windows, page.window_label) ||
         glob_matches(grant.webviews, page.window_label);
}

// The capability check of one key: none when refused, else what the command may carry
// ("scope:<id>" for each matching grant with a command scope).
std::optional<std::vector<std::string>> check_capabilities(const CapabilityTable& table,
                                                           const std::string& key,
                                                           const CallingPage& page) {
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, page)) return std::nullopt;
    }
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return std::nullopt;
  bool any = false;
  std::vector<std::string> matched;
  for (const auto& grant : allowed->second) {
    if (!grant_matches(grant, page)) continue;
    any = true;
    if (grant.scope_id) {
      std::string scope = "scope:" + std::to_string(*grant.scope_id);
      if (std::find(matched.begin(), matched.end(), scope) == matched.end()) {
        matched.push_back(std::move(scope));
      }
    }
  }
  if (!any) return std::nullopt;
  return matched;
}

void reject(CommandCall& call, std::string text) {
  call.answer.send(reply_error(std::move(text)));
}

}  // namespace

void route_command(const AppRef& app, CommandCall call) {
  const std::string key = call.name;
  const CapabilityTable& table = app_context(app).capabilities;
  const bool plugin_key = key.starts_with(kPluginPrefix);

  if (plugin_key || table.own_commands_covered) {
    auto matched = check_capabilities(table, key, call.page);
    if (!matched) {
      reject(call, "Command " + key + " not allowed by ACL");
      return;
    }
    call.matched_capabilities = std::move(*matched);
  }

  if (plugin_key) {
    const std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    if (bar != std::string_view::npos && bar > 0 && bar + 1 < rest.size()) {
      const std::string_view module = rest.substr(0, bar);
      const std::string_view command = rest.substr(bar + 1);
      for (const Plugin& plugin : app_plugins(app)) {
        if (plugin.name != module || !plugin.command) continue;
        if (plugin.command(command, call)) return;
        break;
      }
    }
    reject(call, "Command " + key + " not found");
    return;
  }

  const CommandHandler& handler = app_command_handler(app);
  if (!handler) {
    reject(call, "Command " + key + " not found");
    return;
  }
  // The handler takes the call by value and releases it unanswered when the name is not
  // one of its commands; the answer is kept here so the shell can still reject it.
  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  call.answer = CallAnswer([answer](Reply reply) { answer->send(std::move(reply)); });
  if (!handler(std::move(call))) answer->send(reply_error("Command " + key + " not found"));
}

}  // namespace casement
