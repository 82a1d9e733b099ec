/*
 * Serves the page's clipboard text commands: each request is posted to the application's event
 * loop, where the backend reads or writes the clipboard and the reply is sent from there. Other
 * clipboard commands under the same plug-in name are answered with an error, and names it does not
 * know are left unhandled by returning false.
 */
#include "casement/plugins/clipboard.hpp"

#include "casement/backend.hpp"
#include "casement/ipc.hpp"

#include <platform/utf8.hpp>

#include <memory>
#include <utility>

namespace casement::plugins {
namespace {

void write_text(CommandCall& call) {
  auto text = read_command_arg<std::string>(call, "write_text", "text");
  if (!text) return call.answer.send(reply_error(text.error()));
  // The answer moves into a shared pointer so the posted task and the failure path below can both
  // reach it; call.answer is not used after this.
  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  AppRef app = call.page.app;
  auto posted = post_to_event_loop(app, [app, answer, text = std::move(*text)] {
    // The text is made valid UTF-8 before it reaches the backend.
    auto written = app_backend(app).write_clipboard_text(platform::utf8_lossy(text));
    answer->send(written ? reply_json(Json(nullptr))
                         : reply_error("failed to write to the clipboard: " + written.error()));
  });
  if (!posted) answer->send(reply_error("failed to write to the clipboard: " + posted.error()));
}

void read_text(CommandCall& call) {
  auto answer = std::make_shared<CallAnswer>(std::move(call.answer));
  AppRef app = call.page.app;
  auto posted = post_to_event_loop(app, [app, answer] {
    app_backend(app).read_clipboard_text([answer](std::optional<std::string> text) {
      // When the backend gives no text (nullopt), the reply is an error rather than an empty
      // string.
      if (!text) return answer->send(reply_error("the clipboard contents were not available"));
      answer->send(reply_json(Json(platform::utf8_lossy(*text))));
    });
  });
  if (!posted) answer->send(reply_error("failed to read the clipboard: " + posted.error()));
}

}  // namespace

Plugin clipboard_plugin(ClipboardSettings) {
  Plugin plugin;
  plugin.name = "clipboard-manager";
  plugin.settings = Json::object();
  plugin.setup = [](const AppRef&) -> Expected<PluginSetupResult> { return PluginSetupResult{}; };
  plugin.command = [](std::string_view command, CommandCall& call) {
    if (command == "write_text") {
      write_text(call);
    } else if (command == "read_text") {
      read_text(call);
    } else if (command == "clear" || command == "read_image" || command == "write_html" ||
               command == "write_image") {
      call.answer.send(
          reply_error("plugin:clipboard-manager|" + std::string(command) + " is not available"));
    } else {
      // False tells the caller this plug-in does not handle the command; every other branch
      // answers the call and returns true.
      return false;
    }
    return true;
  };
  return plugin;
}

}  // namespace casement::plugins
