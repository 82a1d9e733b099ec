/*
 * Recognises deep-link URLs among command-line arguments and keeps the latest ones for the page.
 * Setup reads the configured URL schemes from the "deep-link" plug-in settings and takes links
 * from this process's own launch arguments. It then registers a handover listener that picks links
 * out of later launches' arguments and emits them to every page. A shared DeepLinkState, guarded
 * by its mutex, holds the config and the latest list, which the get_current command reads.
 */
#include "casement/plugins/deep_link.hpp"

#include "casement/ipc.hpp"
#include "casement/plugins/single_instance.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace casement::plugins {
namespace {

bool alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A scheme must start with a letter and continue with ASCII letters, digits, "+", "-" or "."; an
// empty scheme is rejected.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Lowers ASCII only, so schemes compare without regard to case and without depending on the
// locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// Unreserved, reserved and "%": what RFC 3986 lets stand in a URI unescaped.
bool uri_char(char c) {
  if (alpha(c) || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  return kOthers.find(c) != std::string_view::npos;
}

// current stays empty until some launch carried a link; it then holds that launch's links,
// replacing any earlier list.
struct DeepLinkState {
  std::mutex mutex;
  DeepLinkConfig config;
  std::optional<std::vector<std::string>> current;
};

}  // namespace

// Absent settings, a missing or null "desktop" and a missing "schemes" all give an empty scheme
// list, while one bad entry fails the whole config. For example {"desktop":{"schemes":["myapp"]}}
// yields the single scheme "myapp".
Expected<DeepLinkConfig> read_deep_link_config(const Json& settings) {
  DeepLinkConfig config;
  if (settings.is_null()) return config;
  if (!settings.is_object()) return Error{"deep-link settings: expected an object"};
  auto desktop = settings.find("desktop");
  if (desktop == settings.end() || desktop->is_null()) return config;
  if (!desktop->is_object()) return Error{"deep-link settings: \"desktop\" must be an object"};
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end()) return config;
  if (!schemes->is_array()) return Error{"deep-link settings: \"schemes\" must be a list of texts"};
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string() || !valid_scheme(scheme.get_ref<const std::string&>()))
      return Error{"deep-link settings: invalid URL scheme " + scheme.dump()};
    config.schemes.push_back(scheme.get<std::string>());
  }
  return config;
}

bool is_deep_link(std::string_view text, const std::vector<std::string>& schemes) {
  if (text.empty() || text.size() > kMaxDeepLinkBytes) return false;
  if (!std::all_of(text.begin(), text.end(), uri_char)) return false;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon))) return false;
  std::string scheme = lower(text.substr(0, colon));
  bool configured = std::any_of(schemes.begin(), schemes.end(),
                                [&](const std::string& s) { return lower(s) == scheme; });
  if (!configured) return false;
  // The structure: authority, port, escapes.
  std::string whole(text);
  return g_uri_is_valid(whole.c_str(), G_URI_FLAGS_NONE, nullptr) != FALSE;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  // Starts at 1, so the first argument is never taken as a link.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_deep_link(args[i], schemes)) links.push_back(args[i]);
  }
  return links;
}

Plugin deep_link_plugin(DeepLinkSettings) {
  auto state = std::make_shared<DeepLinkState>();
  Plugin plugin;
  plugin.name = "deep-link";
  plugin.settings = Json::object();
  plugin.setup = [state](const AppRef& app) -> Expected<PluginSetupResult> {
    const auto& all = app_context(app).plugin_settings;
    auto it = all.find("deep-link");
    auto read = read_deep_link_config(it == all.end() ? Json() : it->second);
    if (!read) return Error{read.error()};
    std::vector<std::string> schemes = read->schemes;
    {
      std::lock_guard lock(state->mutex);
      state->config = std::move(*read);
      auto links = deep_links_in(own_launch().args, schemes);
      // An empty list leaves current unset, so get_current answers null rather than an empty
      // array.
      if (!links.empty()) state->current = std::move(links);
    }
    add_handover_listener(
        app, [state, app, schemes](const std::vector<std::string>& args, const std::string&) {
          auto links = deep_links_in(args, schemes);
          if (links.empty()) return;
          std::string payload = Json(links).dump();
          {
            std::lock_guard lock(state->mutex);
            state->current = std::move(links);
          }
          (void)emit_to_all_pages_text(app, "deep-link://new-url", std::move(payload));
        });
    return PluginSetupResult{};
  };
  plugin.command = [state](std::string_view command, CommandCall& call) {
    if (command == "get_current") {
      // Null until a link has been seen; otherwise the array of links from the latest launch that
      // carried any.
      Json current(nullptr);
      {
        std::lock_guard lock(state->mutex);
        if (state->current) current = *state->current;
      }
      call.answer.send(reply_json(current));
      return true;
    }
    if (command == "is_registered" || command == "register" || command == "unregister") {
      call.answer.send(
          reply_error("plugin:deep-link|" + std::string(command) + " is not available"));
      return true;
    }
    return false;
  };
  return plugin;
}

}  // namespace casement::plugins
