// Helpers for driving the program's commands: calls with a reply probe, an application on
// the headless backend with its event loop on a thread of its own, and scoped environment
// variables.
#pragma once

#include <casement/app.hpp>
#include <casement/ipc.hpp>
#include <casement/testing/headless_backend.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmoor::testing {

using namespace std::chrono_literals;

// Collects the replies a call receives (more than one would be a fault).
class ReplySink {
 public:
  void deliver(casement::Reply reply);
  // The first reply, once it has come; none after `timeout`.
  std::optional<casement::Reply> wait(std::chrono::milliseconds timeout = 10s) const;
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<casement::Reply> replies_;
};

// A call whose answer goes to `sink`.
casement::CommandCall make_call(std::string name, casement::CallBody body,
                                const std::shared_ptr<ReplySink>& sink, casement::AppRef app = {});

// A call with a JSON body parsed from text, as the page would send it.
casement::CommandCall make_call_text(std::string name, std::string_view body_json,
                                     const std::shared_ptr<ReplySink>& sink);

// An application on the headless backend, its event loop running on a thread of its own
// (the "main thread" of the test).
class HeadlessApp {
 public:
  // With the program's dispatcher as the command handler, or another one.
  explicit HeadlessApp(casement::CommandHandler handler = nullptr);
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  const casement::AppRef& app() const { return app_; }
  casement::testing::HeadlessBackend& backend() const { return *backend_; }

  struct Dispatched {
    bool matched = false;
    std::shared_ptr<ReplySink> sink;
  };
  // Hands the call to the program's dispatcher on the main thread, as the shell does.
  Dispatched dispatch(std::string name, casement::CallBody body = casement::Json::object());
  // Dispatches, expects a match, and waits for the reply (none on time-out).
  std::optional<casement::Reply> call(std::string name,
                                      casement::CallBody body = casement::Json::object());

 private:
  casement::testing::HeadlessBackend* backend_ = nullptr;  // owned by the application
  casement::AppRef app_;
  std::thread loop_;
};

// Sets (or, with none, unsets) an environment variable; the old state comes back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillmoor::testing
