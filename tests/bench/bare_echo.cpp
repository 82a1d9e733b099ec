// The baseline for the IPC benchmark: a page-to-native echo through a WebKit script message
// handler, in a window set up as the program's (bare_shell.hpp).
// Usage: bare_echo URL [script|reply]
//   script  (default) the answer is a script evaluated in the page, window.__echo_reply(id, v)
//   reply   the answer is the message's own reply: the page's postMessage promise settles
#include "bare_shell.hpp"

#include <jsc/jsc.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kAnswer = "http://localhost:8080";

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // The page sends "<id>"; the reply settles that id.
  std::string script = std::string("window.__echo_reply(") + text + ", \"" + kAnswer + "\")";
  g_free(text);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool with_reply = argc > 2 && std::strcmp(argv[2], "reply") == 0;
  const bare::Window w = bare::open_window(&argc, &argv, "echo", with_reply);
  if (with_reply) {
    g_signal_connect(w.content, "script-message-with-reply-received::echo",
                     G_CALLBACK(on_message_with_reply), nullptr);
  } else {
    g_signal_connect(w.content, "script-message-received::echo", G_CALLBACK(on_message), w.view);
  }
  bare::show_and_run(w, argv[1]);
  return 0;
}
