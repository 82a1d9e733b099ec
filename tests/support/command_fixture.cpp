/*
 * Helpers for command tests. make_call routes a call's answer into a shared ReplySink. HeadlessApp
 * starts an application on the headless backend and runs its event loop on a thread of its own.
 * dispatch and call hand commands to the dispatcher on that loop's thread, and the replies are
 * collected in the sink. ScopedEnv saves one environment variable, sets or clears it, and restores
 * it when the scope ends.
 */
#include "support/command_fixture.hpp"

#include "lib/dispatcher.hpp"

#include <casement/fatal.hpp>
#include <casement/isolation.hpp>

#include <cstdlib>
#include <utility>

namespace quillmoor::testing {

void ReplySink::deliver(casement::Reply reply) {
  {
    // The lock covers only the push; it is released before notify_all, so the waiters that wake
    // can take it at once.
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  arrived_.notify_all();
}

std::optional<casement::Reply> ReplySink::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate form also covers a reply that came before wait was called, and spurious wakeups.
  // If the sink is still empty at the time-out, the result is none.
  if (!arrived_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) return std::nullopt;
  // The first reply is copied and stays in the vector, so count still includes it and a later wait
  // returns the same reply.
  return replies_.front();
}

std::size_t ReplySink::count() const {
  std::lock_guard lock(mutex_);
  return replies_.size();
}

casement::CommandCall make_call(std::string name, casement::CallBody body,
                                const std::shared_ptr<ReplySink>& sink, casement::AppRef app) {
  casement::CommandCall call;
  call.name = std::move(name);
  call.body = std::move(body);
  call.page.app = std::move(app);
  call.page.window_label = "main";
  call.page.local = true;
  // The lambda holds its own shared_ptr to the sink, so the sink lives as long as the call's
  // answer does.
  call.answer =
      casement::CallAnswer([sink](casement::Reply reply) { sink->deliver(std::move(reply)); });
  return call;
}

casement::CommandCall make_call_text(std::string name, std::string_view body_json,
                                     const std::shared_ptr<ReplySink>& sink) {
  return make_call(std::move(name), casement::Json::parse(body_json), sink);
}

HeadlessApp::HeadlessApp(casement::CommandHandler handler) {
  auto backend = std::make_unique<casement::testing::HeadlessBackend>();
  backend_ = backend.get();
  casement::AppBuilder builder;
  builder.with_backend(std::move(backend))
      .invoke_handler(handler ? std::move(handler)
                              : casement::CommandHandler(dispatch_command_shim));
  casement::AppContext context;
  context.product_name = "QuillMoor";
  context.identifier = "com.quillmoor.app";
  context.isolation.keys = casement::draw_isolation_keys();
  auto built = casement::build_app(std::move(builder), std::move(context));
  if (!built) casement::abort_with_message("test application: " + built.error());
  app_ = *built;
  // The loop runs until exit_app. The constructor spins until the backend reports it is running,
  // so no dispatch can come before the loop is up.
  loop_ = std::thread([app = app_] { casement::run_event_loop(app); });
  while (!backend_->running()) std::this_thread::sleep_for(1ms);
}

HeadlessApp::~HeadlessApp() {
  casement::exit_app(app_, 0);
  loop_.join();
}

HeadlessApp::Dispatched HeadlessApp::dispatch(std::string name, casement::CallBody body) {
  Dispatched out;
  out.sink = std::make_shared<ReplySink>();
  // call_on_main_thread yields the lambda's result, so the lambda has finished before dispatch
  // goes on, and the by-reference captures of name and body are still live when it uses them.
  auto matched = casement::call_on_main_thread(app_, [&] {
    return dispatch_command(make_call(std::move(name), std::move(body), out.sink, app_));
  });
  // Both a failed hop to the main thread and a dispatcher that does not claim the name leave
  // matched false.
  out.matched = matched && *matched;
  return out;
}

std::optional<casement::Reply> HeadlessApp::call(std::string name, casement::CallBody body) {
  Dispatched d = dispatch(std::move(name), std::move(body));
  if (!d.matched) return std::nullopt;
  return d.sink->wait();
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied at once, because the text getenv points to can change after setenv.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace quillmoor::testing
