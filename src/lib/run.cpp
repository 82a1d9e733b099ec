#include "lib/run.hpp"

#include "config/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/handlers.hpp"
#include "lib/setup.hpp"
#include "platform_hardening/platform_log.hpp"

#include <casement/fatal.hpp>
#include <casement/gtk/gtk_backend.hpp>
#include <casement/startup_marks.hpp>
#include "casement/plugins/dialog.hpp"
#include "casement/plugins/log.hpp"
#include "casement/plugins/registry.hpp"
#include "casement/plugins/single_instance.hpp"

#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quillmoor {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace

casement::AppContext build_context_on_thread() {
  config::ContextHandoff data;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, config::build_app_context_shim, &data);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    casement::abort_with_message(std::string("unable to create thread with 8MiB stack: ") +
                                 std::strerror(rc));
  }
  pthread_setname_np(thread, "casement");
  pthread_join(thread, nullptr);
  return std::move(*data.context);
}

casement::AppContext build_context() {
  // A thread of its own costs more than its creation: its first allocations grow a malloc
  // arena of its own page by page, each step a page-table change that virtual machines make
  // dear. The main thread already has the stack the context is built with.
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 &&
      (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur >= kContextStackBytes)) {
    config::ContextHandoff data;
    config::build_app_context_shim(&data);
    return std::move(*data.context);
  }
  return build_context_on_thread();
}

casement::AppBuilder make_app_builder() {
  namespace plugins = casement::plugins;
  casement::AppBuilder builder;
  builder.register_plugin(plugins::single_instance_plugin(handle_second_instance))
      .register_plugin(plugins::autostart_plugin({.args = {"--minimized"}}))
      .register_plugin(plugins::window_state_plugin({}))
      .register_plugin(plugins::global_shortcut_plugin({}))
      .register_plugin(plugins::dialog_plugin())
      .register_plugin(plugins::fs_plugin())
      .register_plugin(plugins::notification_plugin())
      .register_plugin(plugins::shell_plugin())
      .register_plugin(plugins::clipboard_plugin())
      .register_plugin(plugins::process_plugin())
      .register_plugin(plugins::updater_plugin())
      .register_plugin(plugins::deep_link_plugin())
      .register_plugin(plugins::log_plugin(plugins::LogSettings{}));
  builder.setup(setup_app)
      .on_window_event(handle_window_close)
      .invoke_handler(dispatch_command_shim);
  return builder;
}

void run() {
  casement::AppBuilder builder = make_app_builder();
  builder.with_backend(casement::make_gtk_backend());
  casement::startup_mark("builder");
  casement::AppContext context = build_context();
  casement::startup_mark("context");
  auto app = casement::build_app(std::move(builder), std::move(context));
  if (!app) casement::abort_with_message("error while running QuillMoor: " + app.error());
  // The set-up hook logs the system's version: its command runs while the window is made.
  platform_hardening::start_version_probe();
  // The run time, its pool and the single-instance listener still run: the process ends
  // without tearing down the statics they use.
  casement::exit_process(casement::run_event_loop(*app));
}

}  // namespace quillmoor
