// The bridge in a real web view (xvfb-run): events emitted natively reach the pages'
// listeners intact, and the run-time key shows up in no log line and no console output.
// The application is the real one (GTK backend, compiled-in context, the program's
// dispatcher), with its development address pointing at a server in this test.
#include "casement/app.hpp"
#include "casement/backend.hpp"
#include "casement/gtk/gtk_backend.hpp"
#include "casement/isolation.hpp"
#include "casement/plugins/log.hpp"
#include "config/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "support/loop_driver.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using casement::Json;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

const char* kReportScript = R"(<script>
const report = (obj) => fetch('/report', {method: 'POST', body: JSON.stringify(obj)});
const invoke = window.__CASEMENT__.core.invoke;
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason)));
</script>)";

// Listens, then makes a few calls: one answered, one dropped by the frame, one refused by
// the native side, so every path that could log something is taken.
const char* kMainPage = R"(<title>main</title><script>
window.__CASEMENT__.event.listen('quillmoor:test-event', (e) => report({kind: 'event', event: e}));
invoke('plugin:event|listen', {event: 'x'});
window.webkit.messageHandlers.casement.postMessage('{"cmd":"get_ws_url","callback":1,"error":2}');
invoke('get_ws_url').then((v) => report({kind: 'ready', page: 'main', value: v}));
</script>)";

const char* kQuietPage = R"(<title>quiet</title><script>
invoke('get_ws_url').then((v) => report({kind: 'ready', page: 'quiet', value: v}));
</script>)";

// Answered after the events, from inside the quiet page: still working, nothing went wrong.
const char* kQuietCheck = R"(
invoke('whip_is_running').then((v) => report({kind: 'quiet', value: v, errors: errors}));
)";

using Step = quillmoor::testing::LoopStep;

// Standard output and error of this process and its children (the web processes start
// later and inherit them), kept in a file until restored.
class CapturedOutput {
 public:
  CapturedOutput()
      : path_(std::filesystem::temp_directory_path() /
              ("bridge_webview_" + std::to_string(getpid()) + ".out")) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  // Restores the streams, echoes what was captured, and gives it.
  std::string restore() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return text;
  }

 private:
  std::filesystem::path path_;
  int saved_out_ = -1, saved_err_ = -1;
};

std::string hex(const std::array<std::uint8_t, 32>& key, std::size_t n, bool upper) {
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[key[i] >> 4];
    out += digits[key[i] & 15];
  }
  return out;
}

std::string decimals(const std::array<std::uint8_t, 32>& key, std::size_t n, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += std::to_string(key[i]);
  }
  return out;
}

// The forms in which a key could leak into a text: hex, Base64 (standard and URL-safe,
// padded or not), and decimal lists; each also for the key's first half.
std::vector<std::string> key_forms(const std::array<std::uint8_t, 32>& key) {
  std::vector<std::string> forms;
  for (std::size_t n : {std::size_t{32}, std::size_t{16}}) {
    forms.push_back(hex(key, n, false));
    forms.push_back(hex(key, n, true));
    forms.push_back(decimals(key, n, ","));
    forms.push_back(decimals(key, n, ", "));
  }
  std::string b64(44, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      key.data(), static_cast<int>(key.size()))));
  std::string b64_url = b64;
  for (char& c : b64_url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // Without the padding; the first 40 characters depend on the first 30 bytes only.
  forms.push_back(b64.substr(0, 40));
  forms.push_back(b64_url.substr(0, 40));
  return forms;
}

TEST(BridgeWebView, EventsReachListenersIntactAndTheKeyIsNeverWritten) {
  if (!have_display()) GTEST_SKIP() << "no DISPLAY; run under xvfb-run";

  std::mutex mutex;
  std::vector<Json> reports;
  auto reports_of = [&](const std::string& kind) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& r : reports)
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  };

  httplib::Server server;
  server.Get("/index.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kReportScript) + kMainPage, "text/html");
  });
  server.Get("/quiet.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kReportScript) + kQuietPage, "text/html");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    reports.push_back(Json::parse(req.body, nullptr, false));
    res.status = 204;
  });
  server.set_keep_alive_max_count(1);
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // Every record of the shell, debug ones included, goes to the captured standard output.
  casement::plugins::LogSettings log_settings;
  log_settings.max_level = spdlog::level::trace;
  log_settings.to_log_file = false;
  log_settings.route_glib = false;

  casement::AppContext context = quillmoor::config::build_app_context({});
  context.dev_build = true;
  auto dev_url = casement::parse_url(base + "/");
  ASSERT_TRUE(dev_url);
  context.dev_url = *dev_url;
  ASSERT_FALSE(context.windows.empty());
  context.windows.resize(1);
  context.windows[0].url = "index.html";
  casement::WindowSettings quiet = context.windows[0];
  quiet.label = "quiet";
  quiet.title = "quiet";
  quiet.url = "quiet.html";
  quiet.width = 400;
  quiet.height = 300;
  quiet.min_width.reset();
  quiet.min_height.reset();
  context.windows.push_back(quiet);

  // Quotes, backslashes, line ends, the two separators scripts once took for line ends, a
  // closing script tag and text outside the basic plane.
  const Json payload = {
      {"text", "say \"hi\" 'there'\\ \n\r\t \u2028 \u2029 </script> \xF0\x9F\x90\xA6"},
      {"n", -1.5},
      {"list", Json::array({nullptr, true, "\u2028"})}};

  CapturedOutput output;
  casement::log::install_logging(log_settings, "QuillMoor", "com.quillmoor.test");
  casement::AppBuilder builder;
  builder.with_backend(casement::make_gtk_backend())
      .invoke_handler(quillmoor::dispatch_command_shim);
  std::unique_ptr<quillmoor::testing::LoopDriver> driver;
  std::unique_ptr<quillmoor::testing::LoopTicker> ticker;
  std::array<std::uint8_t, 32> raw_key{};

  builder.setup([&](const casement::AppRef& app) -> casement::Expected<void> {
    raw_key = casement::app_context(app).isolation.keys->raw;
    std::vector<Step> steps;
    steps.push_back(
        {"both pages answered a call", nullptr, [&] { return reports_of("ready").size() == 2; }});
    steps.push_back(
        {"the listener gets events emitted from the main thread and another one",
         [&, app] {
           EXPECT_TRUE(casement::emit_to_all_pages(app, "quillmoor:test-event", payload));
           // Another name: no page listens for it.
           EXPECT_TRUE(casement::emit_to_all_pages(app, "quillmoor:unheard", Json{{"x", 1}}));
           std::thread([app, &payload] {
             EXPECT_TRUE(casement::emit_to_all_pages(app, "quillmoor:test-event", payload));
           }).join();
         },
         [&] { return reports_of("event").size() >= 2; }});
    steps.push_back(
        {"the page without a listener still works",
         [&, app] { ASSERT_TRUE(casement::app_backend(app).eval_script("quiet", kQuietCheck)); },
         [&] { return !reports_of("quiet").empty(); }});
    steps.push_back({"the loop ends", [app] { casement::exit_app(app, 0); }, nullptr});
    driver = std::make_unique<quillmoor::testing::LoopDriver>(casement::app_backend(app),
                                                              std::move(steps), 60s);
    ticker =
        std::make_unique<quillmoor::testing::LoopTicker>(casement::app_backend(app), *driver, 10ms);
    return {};
  });

  auto app = casement::build_app(std::move(builder), std::move(context));
  int code = -1;
  if (app) code = casement::run_event_loop(*app);
  ticker.reset();
  casement::log::uninstall_logging();
  const std::string captured = output.restore();
  server.stop();
  server_thread.join();
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(code, 0);

  for (const auto& ready : reports_of("ready")) EXPECT_EQ(ready["value"], "ws://localhost:8080/ws");

  auto events = reports_of("event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e["event"]["event"], "quillmoor:test-event");
    EXPECT_TRUE(e["event"]["id"].is_number());
    EXPECT_EQ(e["event"]["payload"], payload) << e.dump();
  }
  auto quiet_reports = reports_of("quiet");
  ASSERT_EQ(quiet_reports.size(), 1u);
  EXPECT_EQ(quiet_reports[0]["value"], false);
  EXPECT_EQ(quiet_reports[0]["errors"], Json::array());

  // The capture saw what it should: the refused message's debug line, in the shell's line
  // form, and the frame's console warning. Neither, nor anything else, holds the key.
  EXPECT_NE(captured.find("[casement][DEBUG] refused a page message from window main"),
            std::string::npos)
      << captured;
  EXPECT_NE(captured.find("[IPC Isolation] Blocked unauthorized command: plugin:event|listen"),
            std::string::npos);
  ASSERT_NE(raw_key, (std::array<std::uint8_t, 32>{}));
  for (const auto& form : key_forms(raw_key)) {
    EXPECT_EQ(captured.find(form), std::string::npos) << "key in the output as " << form;
  }
}

}  // namespace
