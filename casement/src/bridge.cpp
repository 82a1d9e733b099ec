#include "casement/bridge.hpp"

#include "app_state.hpp"
#include "byte_parts.hpp"
#include "byte_text.hpp"
#include "casement/embedded.hpp"
#include "casement/isolation.hpp"
#include "casement/plugins/log.hpp"
#include "casement/url.hpp"
#include "main_thread.hpp"

#include <platform/base64.hpp>
#include <platform/secret_bytes.hpp>

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace casement {

namespace {

constexpr std::string_view kConfigMarker = "/*casement:config*/ null";
constexpr std::string_view kLogTarget = "casement";
constexpr std::string_view kByteListTooLarge = "the byte list is too large to answer at once";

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
  // Readied on a thread of its own while the display and the window are made: loading and
  // setting up the crypto library then costs the main thread nothing, and neither the window's
  // first paint nor its page's process waits for it. An opening that comes first readies the
  // state itself, or waits for this thread to finish it.
  if (auto keys = context->isolation.keys) {
    auto ready = [keys] {
      if (!prepare_isolation_cipher(*keys)) {
        log::write_log_line(kLogTarget, spdlog::level::err,
                            std::string(kNoCipherState) + " (" + keys->problem +
                                "): no call from the page can be opened");
      }
    };
    try {
      app.state().cipher_readying = std::jthread([ready] {
        pthread_setname_np(pthread_self(), "casement-cipher");
        ready();
      });
    } catch (const std::system_error&) {
      (void)app_backend(app).post(ready);  // no thread to spare: the main loop does it
    }
  }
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

namespace {

std::string whole_source_text(const ByteSource& source, ByteForm form) {
  std::string text;
  try {
    const std::uint64_t size = source.size;
    text.reserve(1 + (form == ByteForm::Ascii ? byte_text_length(size) : (size + 2) / 3 * 4));
    text += form == ByteForm::Ascii ? kByteAnswerTag : 'B';
    if (auto failed = append_source_text(text, source, 0, size, form)) return "e" + *failed;
  } catch (const std::bad_alloc&) {
    return std::string("e") + std::string(kByteListTooLarge);
  } catch (const std::length_error&) {
    return std::string("e") + std::string(kByteListTooLarge);
  }
  return text;
}

}  // namespace

std::string page_answer_text(Reply reply, ByteForm form) {
  std::string text;
  if (reply.ok && reply.byte_source) return whole_source_text(*reply.byte_source, form);
  if (!reply.ok) {
    text.reserve(reply.text.size() + 1);
    text += 'e';
    text += reply.text;
  } else if (reply.bytes && form == ByteForm::Base64) {
    text.reserve((reply.bytes->size() + 2) / 3 * 4 + 2);
    text += 'B';
    platform::append_base64(text, *reply.bytes);
    reply.bytes.reset();  // not held with its text any longer than it takes to write it
  } else if (reply.bytes) {
    text.reserve(byte_text_length(reply.bytes->size()) + 1);
    text += kByteAnswerTag;
    append_byte_text(text, *reply.bytes);
    reply.bytes.reset();
  } else {
    text.reserve(reply.text.size() + 1);
    text += 'j';
    text += reply.text.empty() ? std::string_view("null") : std::string_view(reply.text);
  }
  if (reply.secret) platform::wipe_text(reply.text);
  return text;
}

namespace {

constexpr std::string_view kCollectPrefix = "{\"collect\":";
constexpr std::size_t kMaxCollectBytes = 256;

// One answer of a batch as the page reads it: [callback id, answer text].
std::string batch_entry(std::uint64_t callback, Reply reply) {
  if (!reply.secret) {
    return Json::array({callback, page_answer_text(std::move(reply), ByteForm::Base64)})
        .dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Written without copies left behind, each step's text wiped once the next holds it.
  Json answer(page_answer_text(std::move(reply), ByteForm::Base64));
  std::string quoted = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  platform::wipe_text(answer.get_ref<std::string&>());
  const std::string id = std::to_string(callback);
  std::string entry;
  entry.reserve(id.size() + quoted.size() + 3);
  entry.append(1, '[').append(id).append(1, ',').append(quoted).append(1, ']');
  platform::wipe_text(quoted);
  return entry;
}

void append_entry(std::string& list, const std::string& entry) {
  if (!list.empty()) list += ',';
  list += entry;
}

std::string entry_list(std::string entries) {
  return "[" + std::move(entries) + "]";
}

// A batch's own reply goes once every call has been routed and one answer at least is ready,
// with every answer ready then; the answers after it wait for the page's collect message.
struct BatchState {
  std::mutex mutex;
  std::function<void(std::string)> reply;
  std::string ready;
  std::string window_label;
  std::string page;
  bool routed = false;
  bool sent = false;
};

// Takes the batch's reply and its text when it is due (under the batch's lock).
std::function<void(std::string)> take_due_reply(BatchState& batch, std::string& text) {
  if (batch.sent || !batch.routed || batch.ready.empty()) return nullptr;
  batch.sent = true;
  text = entry_list(std::exchange(batch.ready, {}));
  return std::exchange(batch.reply, nullptr);
}

void keep_late_answer(const AppRef& app, const BatchState& batch, const std::string& entry) {
  std::function<void(std::string)> collect;
  std::string text;
  {
    std::lock_guard lock(app.state().late_answers_mutex);
    auto& all = app.state().late_answers;
    auto box = all.find(batch.window_label);
    // The page has gone (another page's token holds the window, or none does): dropped.
    if (box == all.end() || box->second.page != batch.page) return;
    append_entry(box->second.queued, entry);
    if (!box->second.collect) return;
    collect = std::exchange(box->second.collect, nullptr);
    text = entry_list(std::exchange(box->second.queued, {}));
  }
  collect(std::move(text));
}

void batch_answer(const AppRef& app, BatchState& batch, const std::string& entry) {
  std::function<void(std::string)> reply;
  std::string text;
  bool late = false;
  {
    std::lock_guard lock(batch.mutex);
    late = batch.sent;
    if (!late) {
      append_entry(batch.ready, entry);
      reply = take_due_reply(batch, text);
    }
  }
  if (late) return keep_late_answer(app, batch, entry);
  if (reply) reply(std::move(text));
}

// The page's collect message: {"collect": token}. It gets the late answers kept for that
// page, at once or when the next comes; a page that holds no batch under that token gets
// nothing.
void handle_collect(const AppRef& app, PageMessage& message) {
  if (message.text.size() > kMaxCollectBytes) return refuse(message, "not a collect message");
  Json parsed = Json::parse(message.text, nullptr, false);
  auto token = parsed.is_object() && parsed.size() == 1 ? parsed.find("collect") : parsed.end();
  if (parsed.is_discarded() || token == parsed.end() || !token->is_string()) {
    return refuse(message, "not a collect message");
  }
  std::function<void(std::string)> earlier;
  std::string text;
  {
    std::lock_guard lock(app.state().late_answers_mutex);
    auto& all = app.state().late_answers;
    auto box = all.find(message.window_label);
    if (box == all.end() || box->second.page != token->get_ref<const std::string&>()) {
      return refuse(message, "no answers kept for that page");
    }
    LateAnswers& late = box->second;
    if (late.queued.empty()) {
      // One collect message waits at a time; an earlier one settles empty.
      earlier = std::exchange(late.collect, std::move(message.reply));
    } else {
      text = entry_list(std::exchange(late.queued, {}));
    }
  }
  if (earlier) earlier(std::string{});
  if (message.reply) message.reply(std::move(text));
}

// A call whose arguments did not parse is answered with its error, never dispatched.
void route_opened(const AppRef& app, CommandCall call, std::optional<std::string> body_error) {
  if (body_error) {
    call.answer.send(reply_error(std::move(*body_error)));
    return;
  }
  route_command(app, std::move(call));
}

void route_batch(const AppRef& app, PageMessage& message, OpenedBatch opened) {
  {
    std::lock_guard lock(app.state().late_answers_mutex);
    LateAnswers& late = app.state().late_answers[message.window_label];
    if (late.page != opened.page) late = LateAnswers{opened.page, {}, nullptr};
  }
  auto batch = std::make_shared<BatchState>();
  batch->reply = std::move(message.reply);
  batch->window_label = message.window_label;
  batch->page = opened.page;
  for (OpenedCall& opened_call : opened.calls) {
    CommandCall call;
    call.name = std::move(opened_call.cmd);
    call.body = std::move(opened_call.body);
    call.page = CallingPage{app, message.window_label, message.page_url, true};
    call.answer = CallAnswer([app, batch, callback = opened_call.callback](Reply answer) mutable {
      // Written on the answering thread: a large answer's encoding stays off the main one.
      const bool secret = answer.secret;
      std::string entry = batch_entry(callback, std::move(answer));
      on_main(app, [app, batch, secret, entry = std::move(entry)]() mutable {
        batch_answer(app, *batch, entry);
        if (secret) platform::wipe_text(entry);
      });
    });
    route_opened(app, std::move(call), std::move(opened_call.body_error));
  }
  std::function<void(std::string)> reply;
  std::string text;
  {
    std::lock_guard lock(batch->mutex);
    batch->routed = true;
    reply = take_due_reply(*batch, text);
  }
  if (reply) reply(std::move(text));
}

}  // namespace

void handle_page_message(const AppRef& app, PageMessage message) {
  const AppContext& context = app_context(app);
  // Checked before anything is read: a page's text is never parsed at any size, and only the
  // application's own page calls, whatever it holds.
  if (message.text.size() > kMaxPageMessageBytes) return refuse(message, "too large");
  if (!is_local_page(context, message.page_url)) {
    // Whatever the window's last local page left unanswered is for nobody now.
    forget_page_answers(app, message.window_label);
    return refuse(message, "not the local page");
  }
  if (message.text.starts_with(kCollectPrefix)) return handle_collect(app, message);
  if (is_part_message(message.text)) return handle_part_message(app, message);
  if (!context.isolation.keys) return refuse(message, "no isolation key");
  auto opened = open_page_message(*context.isolation.keys, message.text);
  if (!opened) return refuse(message, opened.error());
  if (!opened->single) return route_batch(app, message, std::move(*opened));

  CommandCall call;
  call.name = std::move(opened->calls.front().cmd);
  call.body = std::move(opened->calls.front().body);
  std::optional<std::string> body_error = std::move(opened->calls.front().body_error);
  call.page = CallingPage{app, message.window_label, message.page_url, true};
  call.answer = CallAnswer([app, window_label = message.window_label,
                            reply = std::move(message.reply)](Reply answer) mutable {
    if (answers_in_parts(answer)) {
      if (!reply) return;
      on_main(app, [app, window_label = std::move(window_label), reply = std::move(reply),
                    source = std::move(answer.byte_source)]() mutable {
        reply(start_parted_reply(app, window_label, std::move(source)));
      });
      return;
    }
    // Written here, on the answering thread: a large reply's encoding stays off the main one.
    std::string text = page_answer_text(std::move(answer));
    if (!reply) return;
    // Main-thread commands answer inside the call: the reply goes at once, without a loop
    // trip. When the loop has gone there is no page left to answer.
    on_main(app, [reply = std::move(reply), text = std::move(text)]() mutable {
      reply(std::move(text));
    });
  });
  route_opened(app, std::move(call), std::move(body_error));
}

void forget_page_answers(const AppRef& app, const std::string& window_label) {
  forget_parted_replies(app, window_label);
  std::lock_guard lock(app.state().late_answers_mutex);
  app.state().late_answers.erase(window_label);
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
