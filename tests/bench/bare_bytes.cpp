// The baseline for the large-read benchmark: the page asks for a file by path, native code
// reads it off the main thread and serves its raw bytes, and the page builds the same plain
// array of numbers that the program's page-side interface hands the page. The window is set
// up as the program's (bare_shell.hpp).
// Usage: bare_bytes URL [reply|scheme]
//   reply   (default) the bytes are the message's own reply, a string of one character per
//           byte (U+0000 to U+00FF)
//   scheme  the page fetches them from a custom scheme, bare-bytes://file/?<path>
#include "bare_shell.hpp"

#include <jsc/jsc.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

struct Read {
  std::string path;
  JSCContext* context = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  gchar* data = nullptr;
  gsize size = 0;
  std::string error;
};

// The bytes as a string of the code points U+0000 to U+00FF, one per byte, written as UTF-8
// for JSC (which keeps such a string at one byte per character). A typed array does not
// survive a message reply: WebKit hands the page an empty object instead.
std::string latin1_as_utf8(const gchar* data, gsize size) {
  std::string out;
  out.reserve(size + size / 2);
  for (gsize i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

gboolean answer(gpointer user_data) {
  auto* read = static_cast<Read*>(user_data);
  if (read->error.empty()) {
    const std::string text = latin1_as_utf8(read->data, read->size);
    g_free(read->data);
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(read->context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(read->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(read->reply, read->error.c_str());
  }
  webkit_script_message_reply_unref(read->reply);
  g_object_unref(read->context);
  delete read;
  return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  auto* read = new Read;
  char* path = jsc_value_to_string(value);
  read->path = path;
  g_free(path);
  read->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  read->reply = webkit_script_message_reply_ref(reply);
  // Read off the main thread, as the program does, and answer on it.
  std::thread([read] {
    GError* error = nullptr;
    if (!g_file_get_contents(read->path.c_str(), &read->data, &read->size, &error)) {
      read->error = error->message;
      g_error_free(error);
    }
    g_idle_add(answer, read);
  }).detach();
  return TRUE;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer) {
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  const char* query = uri ? g_uri_get_query(uri) : nullptr;
  char* path = query ? g_uri_unescape_string(query, nullptr) : nullptr;
  GFile* file = g_file_new_for_path(path ? path : "");
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(file, nullptr, &error);
  GFileInfo* info = stream ? g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                                            nullptr, &error)
                           : nullptr;
  if (info) {
    // The page is of another origin: the bytes are shared with it explicitly.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), g_file_info_get_size(info));
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(info);
  } else {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
  if (stream) g_object_unref(stream);
  g_object_unref(file);
  g_free(path);
  if (uri) g_uri_unref(uri);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool via_scheme = argc > 2 && std::strcmp(argv[2], "scheme") == 0;
  const bare::Window w =
      bare::open_window(&argc, &argv, "bytes", true, "bare-bytes", on_scheme, nullptr);
  if (!via_scheme) {
    g_signal_connect(w.content, "script-message-with-reply-received::bytes", G_CALLBACK(on_message),
                     nullptr);
  }
  bare::show_and_run(w, argv[1]);
  return 0;
}
