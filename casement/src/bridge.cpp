#include "casement/bridge.hpp"

#include "app_state.hpp"
#include "casement/embedded.hpp"
#include "casement/isolation.hpp"

#include <spdlog/spdlog.h>
#include <platform/random.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace casement {

namespace {

constexpr std::string_view kConfigMarker = "/*casement:config*/ null";

// Success values longer than this are fetched by the page from the reply scheme instead of
// being evaluated inline.
constexpr std::size_t kInlineReplyLimit = 1 << 20;
constexpr std::string_view kReplyPrefix = "/reply/";

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The origin of an absolute URL with an authority, read strictly: anything unusual (user
// information, percent escapes, odd characters in the host, a bad port) gives none, so a
// doubtful address never counts as local.
std::optional<Origin> parse_origin(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Origin origin;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = lower(url[i]);
    const bool alpha = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    origin.scheme += c;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      const char l = lower(c);
      if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || l == ':' || l == '.')) {
        return std::nullopt;
      }
    }
  } else {
    const std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    for (char c : host) {
      const char l = lower(c);
      if (!((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '.' || l == '_')) {
        return std::nullopt;
      }
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  for (char c : host) origin.host += lower(c);

  origin.port = default_port(origin.scheme);
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(value);
  }
  return origin;
}

bool same_origin(const Origin& page, const Url& configured) {
  if (configured.scheme.empty() || configured.host.empty()) return false;
  std::string scheme, host;
  for (char c : configured.scheme) scheme += lower(c);
  for (char c : configured.host) host += lower(c);
  return page.scheme == scheme && page.host == host && page.port == configured.port;
}

std::string origin_text(const Url& url) {
  std::string scheme, host;
  for (char c : url.scheme) scheme += lower(c);
  for (char c : url.host) host += lower(c);
  std::string text = scheme + "://" + host;
  if (url.port != 0 && url.port != default_port(scheme)) text += ":" + std::to_string(url.port);
  return text;
}

// The origins whose pages the shell's replies and events may reach.
std::vector<std::string> local_origins(const AppContext& context) {
  std::vector<std::string> origins;
  if (!context.frontend_url.host.empty()) origins.push_back(origin_text(context.frontend_url));
  if (context.dev_build && !context.dev_url.host.empty()) {
    origins.push_back(origin_text(context.dev_url));
  }
  return origins;
}

// The main window's page origin: the development address in a development build, else the
// front-end address.
std::string main_page_origin(const AppContext& context) {
  return origin_text(context.dev_build ? context.dev_url : context.frontend_url);
}

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON text as a script expression. JSON allows U+2028 and U+2029 raw inside strings, which
// older script parsers take for line ends; they are written as escapes.
void append_json_expression(std::string& script, std::string_view json) {
  constexpr std::string_view kSeparatorLead = "\xE2\x80";
  std::size_t from = 0;
  for (std::size_t at = json.find(kSeparatorLead); at != std::string_view::npos;
       at = json.find(kSeparatorLead, at + 1)) {
    if (at + 2 >= json.size()) break;
    const char last = json[at + 2];
    if (last != '\xA8' && last != '\xA9') continue;
    script.append(json.substr(from, at - from));
    script.append(last == '\xA8' ? "\\u2028" : "\\u2029");
    from = at + 3;
  }
  script.append(json.substr(from));
}

// A guard that lets the script run only in a page of one of `origins`.
std::string origin_guard(const std::vector<std::string>& origins) {
  if (origins.empty()) return "true";
  std::string guard;
  for (const auto& origin : origins) {
    if (!guard.empty()) guard += "||";
    guard += "window.location.origin===" + js_string(origin);
  }
  return "(" + guard + ")";
}

// A one-time token for a large reply; none when the OS generator fails.
std::optional<std::string> reply_token() {
  std::uint8_t raw[16];
  if (platform::fill_random_bytes(raw)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (std::uint8_t b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

// Serves each parked reply once, to the page that made the call.
SchemeResponse serve_large_reply(AppState& state, const SchemeRequest& request) {
  const std::string expected =
      std::string(kReplyScheme) + "://localhost" + std::string(kReplyPrefix);
  if (request.uri.rfind(expected, 0) != 0)
    return SchemeResponse{404, "text/plain", {}, "not found"};
  const std::string token = request.uri.substr(expected.size());
  std::pair<std::string, std::string> parked;
  {
    std::lock_guard lock(state.large_replies_mutex);
    auto it = state.large_replies.find(token);
    if (it == state.large_replies.end()) return SchemeResponse{404, "text/plain", {}, "not found"};
    parked = std::move(it->second);
    state.large_replies.erase(it);
  }
  SchemeResponse response{200, "application/json", {}, std::move(parked.second)};
  response.headers["Access-Control-Allow-Origin"] = parked.first;
  response.headers["Cache-Control"] = "no-store";
  return response;
}

std::string settle_script(const std::string& guard, std::uint64_t id, const Reply& reply) {
  std::string script;
  const std::string value = reply.ok ? std::string() : js_string(reply.text);
  const std::string_view json = reply.ok ? std::string_view(reply.text) : std::string_view(value);
  script.reserve(json.size() + guard.size() + 128);
  script += "if(";
  script += guard;
  script += "&&window.__CASEMENT_INTERNALS__){window.__CASEMENT_INTERNALS__.runCallback(";
  script += std::to_string(id);
  script += ",";
  append_json_expression(script, json.empty() ? std::string_view("null") : json);
  script += ");}";
  return script;
}

}  // namespace

bool is_local_page(const AppContext& context, std::string_view page_url) {
  auto origin = parse_origin(page_url);
  if (!origin) return false;
  if (same_origin(*origin, context.frontend_url)) return true;
  return context.dev_build && same_origin(*origin, context.dev_url);
}

void install_bridge(const AppRef& app) {
  const AppContext& context = app_context(app);
  // The frame lives in the context, which lives as long as the application and its backend.
  const IsolationFrame* frame = &context.isolation;
  app_backend(app).register_uri_scheme(
      std::string(kIsolationScheme),
      [frame, origin = main_page_origin(context)](const SchemeRequest& request) {
        return serve_isolation_page(*frame, request.uri, origin);
      });
  AppState* state = &app.state();
  app_backend(app).register_uri_scheme(
      std::string(kReplyScheme),
      [state](const SchemeRequest& request) { return serve_large_reply(*state, request); });
}

std::vector<std::string> page_init_scripts(const AppContext& context,
                                           [[maybe_unused]] const WindowSettings& window) {
  const auto& scripts = embedded::page_scripts();
  const std::string_view core = scripts.at("core");

  const std::string isolation_origin =
      std::string(kIsolationScheme) + "://" + context.isolation.origin_name;
  Json config = {
      {"isolationSrc", isolation_origin + "/index.html"},
      {"isolationOrigin", isolation_origin},
      {"frameStyle", std::string(kIsolationFrameStyle)},
      {"exposeGlobal", context.with_global_script_interface},
  };
  std::string configured(core);
  const std::size_t marker = configured.find(kConfigMarker);
  if (marker != std::string::npos) {
    configured.replace(marker, kConfigMarker.size(),
                       config.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  std::vector<std::string> out;
  out.push_back(std::move(configured));
  for (std::string_view script : context.global_page_scripts) {
    if (script == core) continue;  // already in, configured
    out.emplace_back(script);
  }
  return out;
}

void handle_page_message(const AppRef& app, const std::string& window_label,
                         const std::string& message, const std::string& page_url) {
  const AppContext& context = app_context(app);
  if (!context.isolation.keys) return;
  auto opened = open_sealed_call(*context.isolation.keys, message);
  if (!opened) {
    // Only calls sealed by the isolation frame are served; the message itself is not logged.
    spdlog::debug("refused a page message from window {}: {}", window_label, opened.error());
    return;
  }

  CommandCall call;
  call.name = std::move(opened->cmd);
  call.body = std::move(opened->body);
  call.page = CallingPage{app, window_label, page_url,
                          is_local_page(context, page_url) && window_label == "main"};

  std::vector<std::string> origins;
  if (auto origin = parse_origin(page_url)) {
    std::string text = origin->scheme + "://" + origin->host;
    if (origin->port != default_port(origin->scheme)) text += ":" + std::to_string(origin->port);
    origins.push_back(std::move(text));
  }
  std::string origin = origins.empty() ? std::string() : origins.front();
  call.answer = CallAnswer([app, label = window_label, guard = origin_guard(origins), origin,
                            callback = opened->callback, error = opened->error](Reply reply) {
    if (reply.bytes) reply.text = bytes_to_json_array(*reply.bytes);
    std::string script;
    std::optional<std::string> token;
    if (reply.ok && reply.text.size() > kInlineReplyLimit && !origin.empty()) token = reply_token();
    if (token) {
      {
        std::lock_guard lock(app.state().large_replies_mutex);
        app.state().large_replies[*token] = {origin, std::move(reply.text)};
      }
      script = "if(" + guard +
               "&&window.__CASEMENT_INTERNALS__){window.__CASEMENT_INTERNALS__.fetchReply(" +
               std::to_string(callback) + "," + std::to_string(error) + "," +
               js_string(std::string(kReplyScheme) + "://localhost" + std::string(kReplyPrefix) +
                         *token) +
               ");}";
    } else {
      script = settle_script(guard, reply.ok ? callback : error, reply);
    }
    auto settle = [app, label, script = std::move(script)]() mutable {
      Backend& backend = app_backend(app);
      if (backend.has_window(label)) (void)backend.eval_script(label, std::move(script));
    };
    // Main-thread commands answer inside the call: settle at once, without a loop trip.
    if (on_main_thread(app)) {
      settle();
    } else {
      (void)post_to_event_loop(app, std::move(settle));
    }
  });
  route_command(app, std::move(call));
}

void deliver_event_to_pages(const AppRef& app, std::string_view name,
                            const std::string& payload_json) {
  if (!validate_event_name(name) || !Json::accept(payload_json)) {
    spdlog::warn("event {} not delivered to the pages: bad name or payload", name);
    return;
  }
  std::string script = "if(" + origin_guard(local_origins(app_context(app))) +
                       "&&window.__CASEMENT_INTERNALS__){window.__CASEMENT_INTERNALS__.emit(" +
                       js_string(name) + ",";
  append_json_expression(script, payload_json);
  script += ");}";
  auto run = [app, script = std::move(script)]() {
    Backend& backend = app_backend(app);
    for (const auto& label : backend.window_labels()) (void)backend.eval_script(label, script);
  };
  if (on_main_thread(app)) {
    run();
  } else {
    (void)post_to_event_loop(app, std::move(run));
  }
}

}  // namespace casement
