/*
 * Serves the page's file and message dialog commands, and offers the same file chooser to native
 * callers as a coroutine. Each command parses its JSON arguments first and answers any error at
 * once. A valid request becomes a DialogJob in the DialogQueue shared by the plug-in, and
 * show_next runs the jobs one at a time on the event loop. A job replies through its CallAnswer
 * and then calls finished, which clears showing and starts the next job, so dialogs appear in the
 * order they arrived. Texts shown in dialogs are cut by shown_text to fixed byte limits.
 */
#include "casement/plugins/dialog.hpp"

#include "casement/ipc.hpp"
#include "casement/runtime.hpp"

#include <glib.h>
#include <platform/utf8.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace casement::plugins {
namespace {

// Every request from this plug-in names this window as its parent.
constexpr const char* kParentWindow = "main";
constexpr std::size_t kMaxShownLabelBytes = 64;

// One dialog waiting for its turn: shows itself through the backend and calls `finished`
// once it has been answered.
using DialogJob = std::function<void(Backend&, std::function<void()> finished)>;

// The plug-in's dialogs, one on screen at a time, the others waiting in order.
struct DialogQueue {
  std::mutex mutex;
  std::deque<DialogJob> waiting;
  // showing is true from the moment a job is taken until its finished callback runs; it and
  // waiting change only under mutex.
  bool showing = false;
};

// Does nothing while a dialog is showing or nothing waits. Otherwise it takes the front job under
// the lock and runs it outside the lock, so a job that finishes at once can call back into
// show_next without blocking on the mutex it would still hold.
void show_next(const AppRef& app, const std::shared_ptr<DialogQueue>& queue) {
  DialogJob job;
  {
    std::lock_guard lock(queue->mutex);
    if (queue->showing || queue->waiting.empty()) return;
    queue->showing = true;
    job = std::move(queue->waiting.front());
    queue->waiting.pop_front();
  }
  // finished keeps the chain going: each answered dialog pulls the next one, so a single enqueue
  // is enough to drain the whole queue.
  auto finished = [app, queue] {
    {
      std::lock_guard lock(queue->mutex);
      queue->showing = false;
    }
    show_next(app, queue);
  };
  // The job is held behind a shared pointer so the posted task and the fallback below refer to one
  // callable.
  auto shared = std::make_shared<DialogJob>(std::move(job));
  auto posted =
      post_to_event_loop(app, [app, shared, finished] { (*shared)(app_backend(app), finished); });
  if (!posted) {
    // No loop left to show it: the job answers as cancelled through a backend that has ended.
    (*shared)(app_backend(app), finished);
  }
}

// Queues a dialog; false (and nothing queued) when too many are waiting.
bool enqueue(const AppRef& app, const std::shared_ptr<DialogQueue>& queue, DialogJob job) {
  {
    std::lock_guard lock(queue->mutex);
    // The dialog on screen counts toward the limit: with kMaxWaitingDialogs at N and one dialog
    // showing, only N - 1 more can wait.
    if (queue->waiting.size() + (queue->showing ? 1 : 0) >= kMaxWaitingDialogs) return false;
    queue->waiting.push_back(std::move(job));
  }
  show_next(app, queue);
  return true;
}

// --- arguments --------------------------------------------------------------------------------

const Json* body_member(const CommandCall& call, const char* key) {
  // Gives null when the body is raw bytes, is not an object, or has no such key.
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

// The argument reader's text for a raw byte body, which carries no argument.
std::optional<std::string> bytes_body_error(const CommandCall& call, std::string_view command,
                                            std::string_view key) {
  // Only a raw byte body yields a text. The argument reader is asked for it, so the wording
  // matches what any other command reports for such a body.
  if (!std::holds_alternative<RawBody>(call.body)) return std::nullopt;
  return read_command_arg<std::string>(call, command, key).error();
}

Expected<std::optional<std::string>> optional_text(const Json* holder, const char* key,
                                                   std::string_view command,
                                                   const std::string& shown_key) {
  // An absent holder, an absent key and JSON null all count as not given. Any other non-string is
  // an error naming shown_key, e.g. "options.title".
  if (holder == nullptr) return std::optional<std::string>();
  auto it = holder->find(key);
  if (it == holder->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Error{invalid_arg_type_text(command, shown_key, *it, "a string")};
  return std::optional<std::string>(it->get<std::string>());
}

Expected<bool> optional_flag(const Json* holder, const char* key, std::string_view command,
                             const std::string& shown_key) {
  if (holder == nullptr) return false;
  auto it = holder->find(key);
  if (it == holder->end() || it->is_null()) return false;
  if (!it->is_boolean()) return Error{invalid_arg_type_text(command, shown_key, *it, "a boolean")};
  return it->get<bool>();
}

// "options": absent or null gives an empty object.
Expected<Json> read_options(const CommandCall& call, std::string_view command) {
  // A byte body is refused outright with the reader's error, while a JSON body without options
  // gives an empty object.
  if (auto bytes = bytes_body_error(call, command, "options")) return Error{*bytes};
  const Json* options = body_member(call, "options");
  if (options == nullptr || options->is_null()) return Json::object();
  if (!options->is_object())
    return Error{invalid_arg_type_text(command, "options", *options, "a map")};
  return *options;
}

Expected<std::vector<FileFilter>> read_filters(const Json& options, std::string_view command) {
  // Each filter needs a string "name", shortened by shown_text, and an "extensions" array of
  // strings; the first bad entry fails every filter. For example
  // {"name":"Images","extensions":["png","jpg"]} becomes one filter with two extensions.
  std::vector<FileFilter> filters;
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return filters;
  if (!it->is_array())
    return Error{invalid_arg_type_text(command, "options.filters", *it, "a sequence")};
  for (const Json& entry : *it) {
    if (!entry.is_object())
      return Error{invalid_arg_type_text(command, "options.filters", entry, "a map")};
    FileFilter filter;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string())
      return Error{invalid_arg_type_text(command, "options.filters.name",
                                         name == entry.end() ? Json() : *name, "a string")};
    filter.name = shown_text(name->get_ref<const std::string&>(), kMaxShownTitleBytes);
    auto extensions = entry.find("extensions");
    if (extensions == entry.end() || !extensions->is_array())
      return Error{invalid_arg_type_text(command, "options.filters.extensions",
                                         extensions == entry.end() ? Json() : *extensions,
                                         "a sequence")};
    for (const Json& ext : *extensions) {
      if (!ext.is_string())
        return Error{invalid_arg_type_text(command, "options.filters.extensions", ext, "a string")};
      // Extensions are made valid UTF-8 but are not shortened.
      filter.extensions.push_back(platform::utf8_lossy(ext.get_ref<const std::string&>()));
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

Expected<MessageKind> read_kind(const CommandCall& call, std::string_view command) {
  // Missing or null means info. Only the exact lowercase words are accepted, and any other value
  // is reported JSON-quoted, with invalid bytes replaced.
  auto kind = optional_text(std::get_if<Json>(&call.body), "kind", command, "kind");
  if (!kind) return Error{kind.error()};
  if (!*kind || **kind == "info") return MessageKind::Info;
  if (**kind == "warning") return MessageKind::Warning;
  if (**kind == "error") return MessageKind::Error;
  return Error{"invalid args `kind` for command `" + std::string(command) +
               "`: invalid value: string " +
               Json(**kind).dump(-1, ' ', false, Json::error_handler_t::replace) +
               ", expected one of \"info\", \"warning\", \"error\""};
}

std::string path_text(const std::string& path) {
  return platform::utf8_lossy(path);
}

void reject(CommandCall& call, const std::string& text) {
  call.answer.send(reply_error(text));
}

void refuse_too_many(const std::shared_ptr<CallAnswer>& answer) {
  answer->send(reply_error("too many dialogs are open: at most " +
                           std::to_string(kMaxWaitingDialogs) + " can wait at once"));
}

// --- commands ---------------------------------------------------------------------------------

void file_command(const std::shared_ptr<DialogQueue>& queue, CommandCall& call, bool save) {
  // Errors are answered through reject on call.answer, which only works because the answer is
  // moved out further down, after every check has passed.
  const std::string_view command = save ? "save" : "open";
  auto options = read_options(call, command);
  if (!options) return reject(call, options.error());
  FileDialogRequest request;
  request.parent = kParentWindow;
  auto title = optional_text(&*options, "title", command, "options.title");
  if (!title) return reject(call, title.error());
  if (*title) request.title = shown_text(**title, kMaxShownTitleBytes);
  auto default_path = optional_text(&*options, "defaultPath", command, "options.defaultPath");
  if (!default_path) return reject(call, default_path.error());
  // A default path holding a NUL is dropped rather than refused, and the dialog opens without one.
  if (*default_path && (*default_path)->find('\0') == std::string::npos)
    request.default_path = std::move(**default_path);
  auto filters = read_filters(*options, command);
  if (!filters) return reject(call, filters.error());
  request.filters = std::move(*filters);
  bool multiple = false;
  // Save neither reads nor checks "multiple" and "directory".
  if (save) {
    request.kind = FileDialogKind::Save;
  } else {
    auto many = optional_flag(&*options, "multiple", command, "options.multiple");
    if (!many) return reject(call, many.error());
    auto directory = optional_flag(&*options, "directory", command, "options.directory");
    if (!directory) return reject(call, directory.error());
    multiple = *many;
    request.multiple = multiple;
    request.kind = *directory ? FileDialogKind::OpenFolder : FileDialogKind::OpenFiles;
  }

  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  auto job = [answer, request = std::move(request), multiple](Backend& backend,
                                                              std::function<void()> finished) {
    backend.show_file_dialog(request, [answer, multiple, finished](auto paths) {
      // A cancelled dialog and an empty selection both answer null. When multiple was asked the
      // reply is an array of paths; otherwise it is the first path alone, as a string.
      if (!paths || paths->empty()) {
        answer->send(reply_json(Json(nullptr)));
      } else if (multiple) {
        Json list = Json::array();
        for (const auto& p : *paths) list.push_back(path_text(p));
        answer->send(reply_json(list));
      } else {
        answer->send(reply_json(Json(path_text(paths->front()))));
      }
      finished();
    });
  };
  // When refused, the job is dropped without ever being shown, and the page gets the too-many
  // error.
  if (!enqueue(call.page.app, queue, std::move(job))) refuse_too_many(answer);
}

enum class MessageCommand { Message, Ask, Confirm };

void message_command(const std::shared_ptr<DialogQueue>& queue, CommandCall& call,
                     MessageCommand which) {
  const std::string_view command = which == MessageCommand::Message ? "message"
                                   : which == MessageCommand::Ask   ? "ask"
                                                                    : "confirm";
  // The message is required. The other arguments are optional and are read from the body only when
  // it is JSON.
  auto message = read_command_arg<std::string>(call, command, "message");
  if (!message) return reject(call, message.error());
  const Json* body = std::get_if<Json>(&call.body);
  auto title = optional_text(body, "title", command, "title");
  if (!title) return reject(call, title.error());
  auto kind = read_kind(call, command);
  if (!kind) return reject(call, kind.error());
  auto ok_label = optional_text(body, "okLabel", command, "okLabel");
  if (!ok_label) return reject(call, ok_label.error());
  auto cancel_label = optional_text(body, "cancelLabel", command, "cancelLabel");
  if (!cancel_label) return reject(call, cancel_label.error());

  MessageDialogRequest request;
  request.parent = kParentWindow;
  request.kind = *kind;
  request.message = shown_text(*message, kMaxShownMessageBytes);
  request.title = shown_text(title->value_or(""), kMaxShownTitleBytes);
  if (*ok_label) request.ok_label = shown_text(**ok_label, kMaxShownLabelBytes);
  // Message shows its OK button only, ignoring cancelLabel once its type has been checked. Ask and
  // confirm get yes/no buttons, and only confirm falls back to fixed OK and Cancel labels when
  // none were given.
  if (which != MessageCommand::Message) {
    request.buttons = MessageButtons::YesNo;
    if (*cancel_label) request.cancel_label = shown_text(**cancel_label, kMaxShownLabelBytes);
    if (which == MessageCommand::Confirm) {
      if (!request.ok_label) request.ok_label = "_OK";
      if (!request.cancel_label) request.cancel_label = "_Cancel";
    }
  }

  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  auto job = [answer, request = std::move(request)](Backend& backend,
                                                    std::function<void()> finished) {
    backend.show_message_dialog(request, [answer, finished](bool yes) {
      // The reply is the backend's yes flag as a JSON boolean.
      answer->send(reply_json(Json(yes)));
      finished();
    });
  };
  if (!enqueue(call.page.app, queue, std::move(job))) refuse_too_many(answer);
}

}  // namespace

// Invalid UTF-8 is replaced first; a long text is then cut back to a character boundary and an
// ellipsis is added, so the result can exceed max_bytes by the ellipsis's three bytes. Example:
// max_bytes 4 and "abcé" (five bytes, é being C3 A9): valid[4] is A9, a continuation byte, so cut
// backs up to 3 and the result is "abc…".
std::string shown_text(std::string_view text, std::size_t max_bytes) {
  std::string valid = platform::utf8_lossy(text);
  if (valid.size() <= max_bytes) return valid;
  std::size_t cut = max_bytes;
  // Back up to the start of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  valid += "\u2026";
  return valid;
}

Plugin dialog_plugin() {
  auto queue = std::make_shared<DialogQueue>();
  Plugin plugin;
  plugin.name = "dialog";
  plugin.settings = Json::object();
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  // Returns false for names it does not know, leaving the call unanswered here.
  plugin.command = [queue](std::string_view command, CommandCall& call) {
    if (command == "open") {
      file_command(queue, call, false);
    } else if (command == "save") {
      file_command(queue, call, true);
    } else if (command == "message") {
      message_command(queue, call, MessageCommand::Message);
    } else if (command == "ask") {
      message_command(queue, call, MessageCommand::Ask);
    } else if (command == "confirm") {
      message_command(queue, call, MessageCommand::Confirm);
    } else {
      return false;
    }
    return true;
  };
  return plugin;
}

std::optional<std::string> chosen_path_text(std::string_view chosen) {
  std::string text(chosen);
  bool is_url = text.find("://") != std::string::npos && text.front() != '/';
  if (!is_url) return platform::utf8_lossy(text);
  gchar* local = g_filename_from_uri(text.c_str(), nullptr, nullptr);
  if (!local) return std::nullopt;
  std::string path(local);
  g_free(local);
  return platform::utf8_lossy(path);
}

asio::awaitable<std::optional<std::string>> ask_user_for_file(AppRef app,
                                                              FileDialogOptions options) {
  using Answer = std::optional<std::string>;
  // Turns the backend's callback into one awaitable result. The dialog opens on the event loop,
  // its answer is posted back to the awaiting coroutine's executor, and a failed post completes at
  // once with no file.
  Answer chosen = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, Answer)>(
      [](auto handler, AppRef app, FileDialogOptions options) {
        // One answer, delivered on the waiting task's own executor.
        using Done =
            detail::Completion<std::decay_t<decltype(handler)>, std::exception_ptr, Answer>;
        auto done = std::make_shared<Done>(std::move(handler));
        auto posted = post_to_event_loop(app, [app, done, options = std::move(options)]() mutable {
          app_backend(app).open_file_dialog(std::move(options), [done](Answer path) {
            done->post_complete(nullptr, std::move(path));
          });
        });
        if (!posted) done->post_complete(nullptr, std::nullopt);
      },
      asio::use_awaitable, std::move(app), std::move(options));
  // No choice (cancelled, or no event loop) ends as none; a chosen path or URL goes through
  // chosen_path_text.
  if (!chosen) co_return std::nullopt;
  co_return chosen_path_text(*chosen);
}

}  // namespace casement::plugins
