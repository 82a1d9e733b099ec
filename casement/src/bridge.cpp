#include "casement/bridge.hpp"

#include "app_state.hpp"
#include "base64.hpp"
#include "casement/embedded.hpp"
#include "casement/isolation.hpp"
#include "casement/plugins/log.hpp"
#include "casement/url.hpp"

#include <optional>

namespace casement {

namespace {

constexpr std::string_view kConfigMarker = "/*casement:config*/ null";
constexpr std::string_view kLogTarget = "casement";

// The origins whose pages may call the native side and receive events.
std::vector<std::string> local_origins(const AppContext& context) {
  std::vector<std::string> origins;
  if (!context.frontend_url.host.empty()) origins.push_back(context.frontend_url.origin());
  if (context.dev_build && !context.dev_url.host.empty()) {
    origins.push_back(context.dev_url.origin());
  }
  return origins;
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

// A guard that lets the script run only in a page of one of `origins`; with none, nowhere.
std::string origin_guard(const std::vector<std::string>& origins) {
  if (origins.empty()) return "false";
  std::string guard;
  for (const auto& origin : origins) {
    if (!guard.empty()) guard += "||";
    guard += "window.location.origin===" + js_string(origin);
  }
  return "(" + guard + ")";
}

void refuse(const PageMessage& message, std::string_view why) {
  // The message itself is never logged: it is the page's, and may be large.
  log::write_log_line(
      kLogTarget, spdlog::level::debug,
      "refused a page message from window " + message.window_label + ": " + std::string(why));
}

SchemeResponse not_found() {
  return SchemeResponse{404, "text/plain", {}, "Not Found"};
}

}  // namespace

bool is_local_page(const AppContext& context, std::string_view page_url) {
  auto url = parse_url(page_url);
  if (!url) return false;
  if (same_origin(*url, context.frontend_url)) return true;
  return context.dev_build && same_origin(*url, context.dev_url);
}

void install_bridge(const AppRef& app) {
  // The context lives as long as the application and its backend.
  const AppContext* context = &app_context(app);
  app_backend(app).register_uri_scheme(
      std::string(kIsolationScheme), [context](const SchemeRequest& request) {
        // Only into the local page: any other page would get a frame that seals its calls.
        auto page = parse_url(request.page_url);
        if (!page || !is_local_page(*context, request.page_url)) return not_found();
        return serve_isolation_page(context->isolation, request.uri, page->origin());
      });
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
      {"localOrigins", local_origins(context)},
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

std::string page_answer_text(Reply reply) {
  std::string text;
  if (!reply.ok) {
    text.reserve(reply.text.size() + 1);
    text += 'e';
    text += reply.text;
  } else if (reply.bytes) {
    text.reserve((reply.bytes->size() + 2) / 3 * 4 + 2);
    text += 'b';
    append_base64(text, *reply.bytes);
  } else {
    text.reserve(reply.text.size() + 1);
    text += 'j';
    text += reply.text.empty() ? std::string_view("null") : std::string_view(reply.text);
  }
  return text;
}

void handle_page_message(const AppRef& app, PageMessage message) {
  const AppContext& context = app_context(app);
  // Checked before anything is read: a page's text is never parsed at any size, and only the
  // application's own page calls, whatever it holds.
  if (message.text.size() > kMaxPageMessageBytes) return refuse(message, "too large");
  if (!is_local_page(context, message.page_url)) return refuse(message, "not the local page");
  if (!context.isolation.keys) return refuse(message, "no isolation key");
  auto opened = open_sealed_call(*context.isolation.keys, message.text);
  if (!opened) return refuse(message, opened.error());

  CommandCall call;
  call.name = std::move(opened->cmd);
  call.body = std::move(opened->body);
  call.page = CallingPage{app, message.window_label, message.page_url, true};
  call.answer = CallAnswer([app, reply = std::move(message.reply)](Reply answer) mutable {
    // Written here, on the answering thread: a large reply's encoding stays off the main one.
    std::string text = page_answer_text(std::move(answer));
    if (!reply) return;
    // Main-thread commands answer inside the call: the reply goes at once, without a loop
    // trip. When the loop has gone there is no page left to answer.
    if (on_main_thread(app)) {
      reply(std::move(text));
      return;
    }
    (void)post_to_event_loop(app, [reply = std::move(reply), text = std::move(text)]() mutable {
      reply(std::move(text));
    });
  });
  route_command(app, std::move(call));
}

void deliver_event_to_pages(const AppRef& app, std::string_view name,
                            const std::string& payload_json) {
  if (!validate_event_name(name) || !Json::accept(payload_json)) {
    log::write_log_line(
        kLogTarget, spdlog::level::warn,
        "event " + std::string(name) + " not delivered to the pages: bad name or payload");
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
