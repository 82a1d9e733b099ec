/*
 * Routes commands from pages, checking them against the capability table and then sending each to
 * the plug-in or application handler that serves it. route_command wraps route_unguarded in
 * guard_call, so a command that throws answers its call with the error. Plug-in keys, and the
 * application's own commands when the table says they are covered, must pass check_capabilities.
 * The scope ids of the matching grants are written into the call as "scope:<id>" strings.
 * call_scopes later turns those strings back into scope pointers from the same table, and adds the
 * global scope of the key's module.
 */
#include "casement/boundary.hpp"
#include "casement/capabilities.hpp"
#include "casement/ipc.hpp"
#include "casement/plugins/log.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace casement {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kScopePrefix = "scope:";

// True when any pattern matches the label under fnmatch with no flags; an empty pattern list never
// matches.
bool glob_matches(const std::vector<std::string>& patterns, const std::string& label) {
  return std::any_of(patterns.begin(), patterns.end(), [&label](const std::string& pattern) {
    return fnmatch(pattern.c_str(), label.c_str(), 0) == 0;
  });
}

// A local grant fits only a local page. A remote grant needs a non-local page whose URL matches
// its pattern, and an empty pattern fits nothing. In both cases the page's window label must then
// match a pattern in windows or in webviews; both lists are tested against the window label.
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

void reject(CommandCall& call, std::string text) {
  call.answer.send(reply_error(std::move(text)));
}

// The module of a "plugin:<module>|<command>" key; empty for any other name.
std::string_view key_module(std::string_view key) {
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  // For "plugin:fs|read" this gives "fs"; with no bar, find returns npos and the whole rest is
  // taken as the module.
  return key.substr(0, key.find('|'));
}

}  // namespace

// Deny grants win: a deny grant that fits the page refuses the key even when allow grants also
// fit. Otherwise the result holds pointers to every fitting allow grant; they point into the table
// and live as long as it does. nullopt means refused.
std::optional<std::vector<const CommandGrant*>> check_capabilities(const CapabilityTable& table,
                                                                   std::string_view key,
                                                                   const CallingPage& page) {
  const std::string wanted(key);
  if (auto denied = table.denied.find(wanted); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (grant_matches(grant, page)) return std::nullopt;
    }
  }
  auto allowed = table.allowed.find(wanted);
  if (allowed == table.allowed.end()) return std::nullopt;
  std::vector<const CommandGrant*> matched;
  for (const auto& grant : allowed->second) {
    if (grant_matches(grant, page)) matched.push_back(&grant);
  }
  if (matched.empty()) return std::nullopt;
  return matched;
}

// Only entries of the exact form "scope:<decimal id>" count. Malformed ids, ids unknown to the
// table and repeated scopes are skipped; for example, "scope:7x" fails the end check. A
// non-plug-in name looks up the global scope of the empty module.
CallScopes call_scopes(const CommandCall& call) {
  CallScopes scopes;
  if (!call.page.app.valid()) return scopes;
  const CapabilityTable& table = app_context(call.page.app).capabilities;
  for (const std::string& capability : call.matched_capabilities) {
    std::string_view id_text(capability);
    if (!id_text.starts_with(kScopePrefix)) continue;
    id_text.remove_prefix(kScopePrefix.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (ec != std::errc() || end != id_text.data() + id_text.size()) continue;
    auto scope = table.command_scopes.find(id);
    if (scope == table.command_scopes.end()) continue;
    if (std::find(scopes.command.begin(), scopes.command.end(), &scope->second) ==
        scopes.command.end()) {
      scopes.command.push_back(&scope->second);
    }
  }
  if (auto global = table.global_scope.find(std::string(key_module(call.name)));
      global != table.global_scope.end()) {
    scopes.global = &global->second;
  }
  return scopes;
}

namespace {

void route_unguarded(const AppRef& app, CommandCall call) {
  const std::string key = call.name;
  const CapabilityTable& table = app_context(app).capabilities;
  const bool plugin_key = key.starts_with(kPluginPrefix);

  // Plug-in keys are always checked. The application's own commands are checked only when the
  // table declares them covered; otherwise they pass and keep the matched_capabilities they
  // arrived with.
  if (plugin_key || table.own_commands_covered) {
    auto matched = check_capabilities(table, key, call.page);
    if (!matched) {
      reject(call, "Command " + key + " not allowed by ACL");
      return;
    }
    // Replaces the call's capabilities with the scopes of the matched grants, without repeats. For
    // example, two grants with scope 3 yield a single "scope:3", and grants without a scope add
    // nothing.
    call.matched_capabilities.clear();
    for (const CommandGrant* grant : *matched) {
      if (!grant->scope_id) continue;
      std::string scope = std::string(kScopePrefix) + std::to_string(*grant->scope_id);
      if (std::find(call.matched_capabilities.begin(), call.matched_capabilities.end(), scope) ==
          call.matched_capabilities.end()) {
        call.matched_capabilities.push_back(std::move(scope));
      }
    }
  }

  if (plugin_key) {
    const std::string_view rest = std::string_view(key).substr(kPluginPrefix.size());
    const std::size_t bar = rest.find('|');
    // Both the module and the command must be non-empty, so "plugin:|x", "plugin:fs|" and keys
    // with no bar all fall through to not found.
    if (bar != std::string_view::npos && bar > 0 && bar + 1 < rest.size()) {
      const std::string_view module = rest.substr(0, bar);
      const std::string_view command = rest.substr(bar + 1);
      for (const Plugin& plugin : app_plugins(app)) {
        if (plugin.name != module || !plugin.command) continue;
        // Only the first plug-in with that name and a command function is tried. If it declines,
        // the loop stops rather than trying later plug-ins of the same name.
        if (plugin.command(command, call)) return;
        break;
      }
    }
    // The table granted a command that no plug-in serves: a fault of the shell's own make-up,
    // answered as an error and logged, never as a success.
    log::write_log_line("casement", spdlog::level::err,
                        "the capability table grants " + key + ", which no plug-in serves");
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

}  // namespace

void route_command(const AppRef& app, CommandCall call) {
  // A command or plug-in that throws answers its call with the error; the caller (the page's
  // message, in the end WebKit's signal) never sees the exception.
  const AnswerRescue rescue = call.answer.rescue();
  // The name is copied before the call is moved, so guard_call can still name the command.
  const std::string name = call.name;
  guard_call(rescue, name, [&] { route_unguarded(app, std::move(call)); });
}

}  // namespace casement
