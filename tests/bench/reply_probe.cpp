// Where the time of a large byte-array reply goes: a bare WebKitGTK page receives N bytes as
// a JavaScript array in one of three ways, and reports how long it took until it held the
// array. Usage: reply_probe MODE MIB, MODE one of
//   literal     the reply script is a bare call with the array literal
//   guarded     the same call inside an if block, as the bridge writes it
//   json_parse  the reply script carries the JSON text in a string literal, read by JSON.parse
//   scheme      the page fetches the raw bytes from a custom URI scheme and builds the array
// Prints one line: mode, page time, native phase times, the UI process's VmHWM and the sum
// of VmHWM over the process tree.
#include <casement/ipc.hpp>

#include <dirent.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Probe {
  std::string mode;
  std::vector<std::uint8_t> bytes;
  WebKitWebView* view = nullptr;
  double json_ms = 0;
  double script_ms = 0;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long status_kib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

long tree_hwm_kib(int root) {
  std::multimap<int, int> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      children.emplace(ppid, pid);
    }
    closedir(d);
  }
  long total = 0;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const int pid = stack.back();
    stack.pop_back();
    total += status_kib(pid, "VmHWM");
    auto [lo, hi] = children.equal_range(pid);
    for (auto it = lo; it != hi; ++it) stack.push_back(it->second);
  }
  return total;
}

constexpr const char* kPage = R"(<!doctype html><title>probe</title><script>
const post = (m) => window.webkit.messageHandlers.probe.postMessage(m);
let t0 = 0;
window.__r = (arr) => {
  const ms = performance.now() - t0;
  post('done ' + ms.toFixed(1) + ' ' + (Array.isArray(arr) ? arr.length : -1));
};
window.__fetch = async () => {
  const buf = await (await fetch('probe://app/reply')).arrayBuffer();
  const u8 = new Uint8Array(buf);
  const arr = new Array(u8.length);
  for (let i = 0; i < u8.length; i++) arr[i] = u8[i];
  window.__r(arr);
};
addEventListener('load', () => setTimeout(() => { t0 = performance.now(); post('go'); }, 200));
</script>)";

void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  GInputStream* stream = nullptr;
  gint64 size = 0;
  const char* mime = "text/html";
  if (path == "/reply") {
    GBytes* b = g_bytes_new_static(probe->bytes.data(), probe->bytes.size());
    stream = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
    size = static_cast<gint64>(probe->bytes.size());
    mime = "application/octet-stream";
  } else {
    stream = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
    size = static_cast<gint64>(std::strlen(kPage));
  }
  webkit_uri_scheme_request_finish(request, stream, size, mime);
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string message = text;
  g_free(text);
  if (message == "go") {
    if (probe->mode == "scheme") {
      webkit_web_view_evaluate_javascript(probe->view, "window.__fetch()", -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
      return;
    }
    auto t = Clock::now();
    std::string json = casement::bytes_to_json_array(probe->bytes);
    probe->json_ms = ms_since(t);
    t = Clock::now();
    std::string script;
    script.reserve(json.size() + 64);
    if (probe->mode == "json_parse") {
      // A byte array's JSON has no quote or backslash to escape.
      script.append("window.__r(JSON.parse('").append(json).append("'))");
    } else if (probe->mode == "guarded") {
      // The bridge's form: the call sits inside an origin check.
      script.append("if(window.location.origin===\"probe://app\"&&window.__r){window.__r(")
          .append(json)
          .append(");}");
    } else {
      script.append("window.__r(").append(json).append(")");
    }
    std::string().swap(json);
    probe->script_ms = ms_since(t);
    webkit_web_view_evaluate_javascript(probe->view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  std::printf("%s %s json_ms %.1f script_ms %.1f ui_hwm_mib %ld tree_hwm_mib %ld\n",
              probe->mode.c_str(), message.c_str(), probe->json_ms, probe->script_ms,
              status_kib(getpid(), "VmHWM") / 1024, tree_hwm_kib(getpid()) / 1024);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gtk_init(&argc, &argv);
  Probe probe;
  probe.mode = argv[1];
  probe.bytes.resize(static_cast<std::size_t>(std::atoi(argv[2])) << 20);
  std::mt19937 rng(7);
  for (auto& b : probe.bytes) b = static_cast<std::uint8_t>(rng());

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "probe", on_scheme, &probe, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "probe");
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_signal_connect(ucm, "script-message-received::probe", G_CALLBACK(on_message), &probe);
  webkit_user_content_manager_register_script_message_handler(ucm, "probe");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  webkit_web_view_load_uri(probe.view, "probe://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
