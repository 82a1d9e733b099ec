/*
 * Runs an application on the headless backend with the given plug-ins and capability table, with
 * its event loop on a thread of its own. Calls go to route_command on that loop, and answers land
 * in a ReplySink. The command handler declines every call.
 */
#include "support/plugin_app.hpp"

#include <casement/fatal.hpp>

namespace quillmoor::testing {

PluginApp::PluginApp(std::vector<casement::Plugin> plugins, casement::CapabilityTable table) {
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  backend_ = backend.get();
  casement::AppBuilder builder;
  // Returning false declines any call that no plug-in takes.
  builder.with_backend(std::move(backend)).invoke_handler([](casement::CommandCall) {
    return false;
  });
  for (auto& plugin : plugins) builder.register_plugin(std::move(plugin));
  casement::AppContext context;
  context.product_name = "QuillMoor";
  context.identifier = "com.quillmoor.app";
  context.capabilities = std::move(table);
  auto built = casement::build_app(std::move(builder), std::move(context));
  if (!built) casement::abort_with_message("test application: " + built.error());
  app_ = *built;
  loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
  while (!backend_->running()) std::this_thread::sleep_for(1ms);
}

PluginApp::~PluginApp() {
  stop();
}

void PluginApp::stop() {
  // The joinable check lets stop run before the destructor without asking the app to exit twice.
  if (!loop_.joinable()) return;
  casement::exit_app(app_, 0);
  loop_.join();
}

std::shared_ptr<ReplySink> PluginApp::send(const std::string& key, casement::CallBody body) {
  auto sink = std::make_shared<ReplySink>();
  auto routed = casement::call_on_main_thread(
      app_, [&] { casement::route_command(app_, make_call(key, std::move(body), sink, app_)); });
  // A call that could not be routed still puts one reply in the sink, so a waiter does not sit
  // until its time-out.
  if (!routed) sink->deliver(casement::reply_error("not routed: " + routed.error()));
  return sink;
}

casement::Reply PluginApp::call(const std::string& key, casement::CallBody body) {
  auto reply = send(key, std::move(body))->wait();
  // A wait that times out becomes an error reply instead of none.
  return reply.value_or(casement::reply_error("no answer"));
}

// Polls every millisecond for up to 10 s, then checks once more.
bool PluginApp::wait_for(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms))
    if (condition()) return true;
  return condition();
}

casement::CommandGrant main_window_grant(std::optional<std::uint64_t> scope) {
  casement::CommandGrant grant;
  grant.windows = {"main"};
  grant.scope_id = scope;
  return grant;
}

}  // namespace quillmoor::testing
