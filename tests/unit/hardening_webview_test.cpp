// The page hardening script in a real web view (xvfb-run), on pages prepared before it runs:
// a page with a battery interface has it blocked, and a page where one step cannot be made
// keeps the steps before it and loses the ones after it, the console line included.
#include "platform_hardening/anti_fingerprint.hpp"

#include <casement/backend.hpp>
#include <casement/gtk/gtk_backend.hpp>
#include <casement/json.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using casement::Json;
using Clock = std::chrono::steady_clock;

// An unset DISPLAY and an empty one both count as no display, and the test then skips.
bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Both pages stand in a battery interface and record the console; the second one has no WebGL
// interface, so the script's third step fails.
const char* kPrelude = R"(<script>
navigator.getBattery = () => Promise.resolve('charged');
const logged = [];
console.log = (...args) => logged.push(args.join(' '));
addEventListener('load', () => fetch('/ready?' + document.title));
</script>)";

// Runs in each page after the hardening script. It captures getBattery's result or its error's
// details, whether two methods still stringify as native code, the time zone and offset,
// navigator.platform, and whether hardwareConcurrency is an own property of navigator. It then
// POSTs all of this to /report under the page's title.
const char* kCheck = R"((async () => {
  const battery = await navigator.getBattery().then((v) => ({ok: true, value: v}),
      (e) => ({ok: false, dom: e instanceof DOMException, name: e.name, message: e.message}));
  const native = (f) => String(f).includes('[native code]');
  await fetch('/report', {method: 'POST', body: JSON.stringify({page: document.title, battery,
    logged, offset: new Date(2020, 0, 1).getTimezoneOffset(),
    zone: new Intl.DateTimeFormat().resolvedOptions().timeZone,
    toDataURLNative: native(HTMLCanvasElement.prototype.toDataURL),
    enumerateNative: native(MediaDevices.prototype.enumerateDevices),
    platform: navigator.platform, ownCores: Object.getOwnPropertyNames(navigator).includes('hardwareConcurrency')})});
})();)";

TEST(HardeningWebView, BatteryBlockedAndTheErrorGuardReachesNoFurther) {
  if (!have_display()) GTEST_SKIP() << "needs an X display";
  ::setenv("TZ", "America/New_York", 1);  // a zone whose offset is not 0

  // The server thread writes `ready` and `reports` and the loop reads them, so both go through
  // this mutex.
  std::mutex mutex;
  std::set<std::string> ready;
  std::map<std::string, Json> reports;
  httplib::Server server;
  server.Get("/whole.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<title>whole</title>") + kPrelude, "text/html");
  });
  server.Get("/broken.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<title>broken</title><script>delete window.WebGLRenderingContext;"
                                "</script>") +
                        kPrelude,
                    "text/html");
  });
  // Each page fetches /ready?<title> on load; the query's only key is its title, which is also its
  // window label.
  server.Get("/ready", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    for (const auto& [key, value] : req.params) ready.insert(key);
    res.status = 204;
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    // A body that does not parse to an object is ignored; a report is stored under its page field.
    Json report = Json::parse(req.body, nullptr, false);
    std::lock_guard lock(mutex);
    if (report.is_object()) reports[report.value("page", "")] = report;
    res.status = 204;
  });
  // Binding first yields the port, and so the base URL, before the server thread starts listening.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto backend = casement::make_gtk_backend();
  ASSERT_TRUE(backend->init());
  casement::Backend* b = backend.get();
  std::set<std::string> hardened;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  bool timed_out = false;
  // Every 50 ms this copies the shared state under the lock and works on the copy outside it. The
  // first time a page is seen ready, it receives the hardening script and then the check. It exits
  // with 0 once two reports are in, or with 1 past the 90-second deadline.
  std::function<void()> tick = [&] {
    std::set<std::string> now_ready;
    std::size_t reported = 0;
    {
      std::lock_guard lock(mutex);
      now_ready = ready;
      reported = reports.size();
    }
    for (const auto& page : now_ready) {
      // insert().second is true only the first time, so each page is hardened and checked once.
      if (hardened.insert(page).second) {
        (void)b->eval_script(page,
                             std::string(quillmoor::platform_hardening::anti_fingerprint_script()));
        (void)b->eval_script(page, kCheck);
      }
    }
    if (reported == 2) b->request_exit(0);
    if (Clock::now() > deadline) {
      timed_out = true;
      b->request_exit(1);
    }
  };
  // The timer holds &tick, which stays alive until run returns.
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      &tick);
  // Label and title are both the page name, so the key sent to /ready doubles as the label
  // eval_script needs.
  b->run([&] {
    for (const char* page : {"whole", "broken"}) {
      casement::WindowSettings settings;
      settings.label = page;
      settings.title = page;
      casement::PageSetup setup;
      setup.url = base + page + ".html";
      ASSERT_TRUE(b->create_window(settings, std::move(setup), nullptr));
    }
  });
  // The server is stopped only after the loop has ended, and then its thread is joined.
  server.stop();
  server_thread.join();
  ASSERT_FALSE(timed_out) << "the pages did not report";

  const Json& whole = reports["whole"];
  EXPECT_EQ(whole["battery"], (Json{{"ok", false},
                                    {"dom", true},
                                    {"name", "NotAllowedError"},
                                    {"message", "Battery API blocked"}}));
  // The console line is the only thing the whole page logged.
  EXPECT_EQ(whole["logged"], Json::array({"[QuillMoor] Anti-fingerprint protections active"}));
  EXPECT_EQ(whole["platform"], "QuillMoor Desktop");

  // Steps 1 and 2 stay in force; from the failed step on, nothing.
  const Json& broken = reports["broken"];
  // Offset 0 and "UTC" despite TZ, so the time zone step took effect before the failure.
  EXPECT_EQ(broken["offset"], 0);
  EXPECT_EQ(broken["zone"], "UTC");
  // toDataURL no longer reads as native, so the canvas step also took effect.
  EXPECT_EQ(broken["toDataURLNative"], false);
  EXPECT_EQ(broken["battery"], (Json{{"ok", true}, {"value", "charged"}}));
  EXPECT_EQ(broken["enumerateNative"], true);
  EXPECT_NE(broken["platform"], "QuillMoor Desktop");
  EXPECT_EQ(broken["ownCores"], false);
  // Empty: the console line was also skipped after the failure.
  EXPECT_EQ(broken["logged"], Json::array());
}

}  // namespace
