#include "support/plugin_harness.hpp"

#include <casement/fatal.hpp>
#include <casement/isolation.hpp>

namespace quillmoor::testing {

casement::WindowSettings main_window_settings() {
  casement::WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "QuillMoor";
  w.width = 1280;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.center = true;
  return w;
}

PluginHarness::PluginHarness(PluginHarnessOptions options) {
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  backend_ = backend.get();
  if (options.prepare) options.prepare(*backend_);
  casement::AppBuilder builder;
  builder.with_backend(std::move(backend));
  for (auto& plugin : options.plugins) builder.register_plugin(std::move(plugin));
  casement::AppContext context;
  context.product_name = "QuillMoor";
  context.identifier = "com.quillmoor.app";
  context.version = options.version;
  context.windows = std::move(options.windows);
  context.plugin_settings = std::move(options.plugin_settings);
  context.dev_url = *casement::parse_url("http://localhost:3000/");
  context.frontend_url = context.dev_url;
  context.isolation.keys = casement::draw_isolation_keys();
  auto built = casement::build_app(std::move(builder), std::move(context));
  if (!built) casement::abort_with_message("test application: " + built.error());
  app_ = *built;
  auto events = events_;
  auto mutex = events_mutex_;
  for (const char* name : {"global-shortcut://triggered"}) {
    casement::subscribe_event(app_, name, [events, mutex](const casement::Event& e) {
      std::lock_guard lock(*mutex);
      events->push_back(e.name + " " + e.payload);
    });
  }
  loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
  while (!backend_->running()) std::this_thread::sleep_for(1ms);
}

PluginHarness::~PluginHarness() {
  casement::exit_app(app_, 0);
  loop_.join();
}

std::optional<casement::Reply> PluginHarness::call(const std::string& plugin,
                                                   const std::string& command, casement::Json body,
                                                   std::chrono::milliseconds timeout) {
  auto sink = std::make_shared<ReplySink>();
  auto served = casement::call_on_main_thread(app_, [&] {
    for (const casement::Plugin& p : casement::app_plugins(app_)) {
      if (p.name != plugin || !p.command) continue;
      casement::CommandCall call = make_call("plugin:" + plugin + "|" + command, body, sink, app_);
      call.page.window_label = "main";
      call.page.local = true;
      return p.command(command, call);
    }
    return false;
  });
  if (!served || !*served) return std::nullopt;
  return sink->wait(timeout);
}

std::vector<std::string> PluginHarness::events() const {
  std::lock_guard lock(*events_mutex_);
  return *events_;
}

}  // namespace quillmoor::testing
