/*
 * Serves the notification plug-in's commands by showing desktop notifications through libnotify,
 * which is loaded at run time. serve_notify validates the page's options, then moves the call into
 * a spawned task. That task runs show_notification on a blocking worker and answers from there.
 * show_notification turns the texts into UTF-8, starts the library once under a process-wide
 * mutex, escapes the body when the server reads markup, and shows the notification with its app
 * name and hints. Permission queries are answered as granted, and the listed commands that are not
 * built are refused.
 */
#include "casement/plugins/notification.hpp"

#include "casement/boundary.hpp"
#include "casement/ipc.hpp"
#include "casement/runtime.hpp"
#include "notify_library.hpp"

#include <platform/utf8.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace casement::plugins {
namespace {

// libnotify keeps one process-wide connection and application name; its calls are serialised.
std::mutex& notify_mutex() {
  // A function-local static, built on first use.
  static std::mutex mutex;
  return mutex;
}

// These names get an explicit "not available" error rather than false. The array size must match
// the number of entries.
constexpr std::array<std::string_view, 13> kUnbuiltCommands = {"batch",
                                                               "cancel",
                                                               "check_permissions",
                                                               "create_channel",
                                                               "delete_channel",
                                                               "get_active",
                                                               "get_pending",
                                                               "list_channels",
                                                               "permission_state",
                                                               "register_action_types",
                                                               "register_listener",
                                                               "remove_active",
                                                               "show"};

// Asked of the server each time: it may be replaced while the program runs.
bool server_reads_markup(const NotifyLibrary& notify) {
  // Each call queries the server afresh. The list and its strings are freed with g_list_free_full
  // and g_free.
  GList* caps = notify.get_server_caps();
  bool markup = false;
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::string_view(static_cast<const char*>(cap->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

std::string invalid_options(std::string_view reason) {
  return "invalid args `options` for command `notify`: " + std::string(reason);
}

// The page's options: a title text, and body and icon texts when present and not null.
Expected<Notification> read_notify_options(const CommandCall& call) {
  // A body of bytes, a missing or null "options", a non-object body, or non-object options each
  // give an error. A non-object body counts as missing options.
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr) return Error{invalid_options("expected a JSON object, got bytes")};
  const Json* options = nullptr;
  if (body->is_object()) {
    auto it = body->find("options");
    if (it != body->end() && !it->is_null()) options = &*it;
  }
  if (options == nullptr)
    return Error{invalid_options("command notify missing required key options")};
  if (!options->is_object()) return Error{invalid_options("expected a map")};
  Notification notification;
  // Returns an Error at the first bad field, otherwise nullopt. An absent optional field leaves
  // its member at its default.
  auto text = [&](const char* key, std::string& out, bool required) -> std::optional<Error> {
    auto it = options->find(key);
    if (it == options->end() || it->is_null()) {
      if (required) return Error{invalid_options(std::string("missing field `") + key + "`")};
      return std::nullopt;
    }
    if (!it->is_string())
      return Error{invalid_options(std::string("`") + key + "` must be a string")};
    out = it->get<std::string>();
    return std::nullopt;
  };
  // The order title, body, icon decides which error is reported when several fields are bad.
  if (auto e = text("title", notification.title, true)) return *e;
  if (auto e = text("body", notification.body, false)) return *e;
  if (auto e = text("icon", notification.icon, false)) return *e;
  return notification;
}

void serve_notify(CommandCall& call) {
  auto read = read_notify_options(call);
  if (!read) {
    call.answer.send(reply_error(read.error()));
    return;
  }
  // The server's answer is a D-Bus round trip: wait for it off the calling (main) thread.
  auto held = std::make_shared<CommandCall>(std::move(call));
  auto notification = std::make_shared<Notification>(std::move(*read));
  // The rescue handle is taken before the task starts, so answer_escaped can still reply if the
  // coroutine throws.
  auto on_failure = [rescue = held->answer.rescue()](std::exception_ptr error) {
    answer_escaped(rescue, "plugin:notification|notify", error);
  };
  release_task_handle(spawn_task(
      [held, notification]() -> asio::awaitable<void> {
        AppRef app = held->page.app;
        // The job copies app and the shared notification, so it refers to nothing owned by the
        // call.
        auto job = [app, notification]() { return show_notification(app, *notification); };
        Expected<void> shown = co_await run_blocking(std::move(job));
        if (shown) {
          held->answer.send(reply_json(Json(nullptr)));
        } else {
          held->answer.send(reply_error(describe_notification_error(Error{shown.error()})));
        }
      },
      on_failure));
}

}  // namespace

// The settings argument is ignored, and the reported settings are an empty object.
Plugin notification_plugin(NotificationSettings) {
  Plugin plugin;
  plugin.name = "notification";
  plugin.settings = Json::object();
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  plugin.command = [](std::string_view command, CommandCall& call) {
    if (command == "notify") {
      serve_notify(call);
    } else if (command == "request_permission") {
      call.answer.send(reply_json(Json("granted")));
    } else if (command == "is_permission_granted") {
      call.answer.send(reply_json(Json(true)));
    } else if (std::find(kUnbuiltCommands.begin(), kUnbuiltCommands.end(), command) !=
               kUnbuiltCommands.end()) {
      call.answer.send(
          reply_error("plugin:notification|" + std::string(command) + " is not available"));
    } else {
      // False lets another handler take a command that is not known here.
      return false;
    }
    return true;
  };
  return plugin;
}

Expected<void> show_notification(const AppRef& app, const Notification& notification) {
  const std::string identifier = app_context(app).identifier;
  // The server takes UTF-8 only; a text that is not becomes U+FFFD where it breaks.
  const std::string title = platform::utf8_lossy(notification.title);
  const std::string body = platform::utf8_lossy(notification.body);
  const std::string icon = platform::utf8_lossy(notification.icon);
  const std::string group = platform::utf8_lossy(notification.group);

  // Loaded once per process, so a failed load gives the same error on every call.
  const NotifyLoad& loaded = notify_library();
  if (!loaded.library) {
    return Error{"the notification library could not be loaded: " + loaded.error};
  }
  const NotifyLibrary& notify = *loaded.library;
  // Held across start-up, the capability query and show, so notifications from several threads
  // never interleave calls into the library.
  std::lock_guard lock(notify_mutex());
  // Only the first successful call starts the library, with the identifier as its application
  // name.
  if (!notify.is_initted() && !notify.init(identifier.c_str())) {
    return Error{"the notification library did not start"};
  }
  // The body is plain text: where the server reads markup, "<" and "&" must not become markup.
  std::string shown_body = body;
  if (server_reads_markup(notify)) {
    // Example: the body a<b & c is shown as a&lt;b &amp; c.
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    shown_body = escaped;
    g_free(escaped);
  }
  // An empty body or icon is passed as null instead of an empty string.
  NotifyNotification* shown =
      notify.notification_new(title.c_str(), shown_body.empty() ? nullptr : shown_body.c_str(),
                              icon.empty() ? nullptr : icon.c_str());
  if (shown == nullptr) return Error{"the notification could not be made"};
  notify.set_app_name(shown, identifier.c_str());
  notify.set_hint_string(shown, "desktop-entry", identifier.c_str());
  if (!group.empty()) notify.set_hint_string(shown, kGroupHint, group.c_str());
  GError* error = nullptr;
  const bool ok = notify.show(shown, &error);
  // The reference is dropped right after show. The error text is copied before the GError is
  // freed.
  g_object_unref(shown);
  if (ok) return {};
  std::string message = error != nullptr && error->message != nullptr
                            ? error->message
                            : "the notification server refused it";
  if (error != nullptr) g_error_free(error);
  return Error{std::move(message)};
}

std::string describe_notification_error(const Error& error) {
  return error.message;
}

}  // namespace casement::plugins
