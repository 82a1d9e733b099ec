// The sync task's cost: CPU time per tick and memory over 10,000 ticks against a local backend
// in a process of its own, and how many TCP connections the backend saw for all those ticks.
//
//   sync_tick_bench [ticks]
//
// Prints one JSON line: ticks, CPU ms per tick, PSS in KiB after warm-up and at the end (and
// every tenth of the run), requests and connections seen by the backend.
#include "background_service/sync_task.hpp"
#include "support/command_fixture.hpp"

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace bg = quillmoor::background_service;
using namespace std::chrono_literals;

namespace {

// The backend, in a child process so that its CPU time is not counted.
int run_backend(int port_pipe) {
  httplib::Server server;
  server.set_keep_alive_max_count(1 << 30);
  server.set_keep_alive_timeout(300);
  std::mutex mutex;
  std::set<int> ports;
  long requests = 0;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mutex);
    ports.insert(req.remote_port);
    ++requests;
  };
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("ok", "text/plain");
  });
  server.Get("/api/channels", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(R"([{"id":"g","name":"general","unread_count":2},)"
                    R"({"id":"r","name":"random","unread_count":0},)"
                    R"({"id":"d","name":"dm","unread_count":1}])",
                    "application/json");
  });
  server.Get("/api/keys/bundle/u", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(R"({"one_time_pre_key_count":42})", "application/json");
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content("{\"requests\":" + std::to_string(requests) +
                        ",\"connections\":" + std::to_string(ports.size()) + "}",
                    "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  (void)!::write(port_pipe, &port, sizeof port);
  server.listen_after_bind();
  return 0;
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long pss_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long ticks = argc > 1 ? std::stol(argv[1]) : 10000;
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    return run_backend(fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) return 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  quillmoor::testing::HeadlessApp app;
  std::atomic<long> done{0};
  casement::subscribe_event(app.app(), "quillmoor:bg-sync", [&](const casement::Event& e) {
    if (e.payload.find("sync_complete") != std::string::npos) done.fetch_add(1);
  });
  bg::SyncHooks hooks;
  hooks.print_line = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  };
  hooks.show_notification = [](const casement::AppRef&,
                               const casement::plugins::Notification&) -> casement::Expected<void> {
    return {};
  };
  auto shared = std::make_shared<bg::SharedConfig>();
  shared->config = bg::SyncConfig{url, "bench", "u", 30, true};
  // A 1 ms period: the ticks follow each other as fast as the backend answers.
  auto task = casement::spawn_task([app = app.app(), shared, hooks]() {
    return bg::run_sync_loop_with(app, casement::PeriodicTimer(1ms), shared, hooks);
  });

  const long warm_up = ticks / 10;
  while (done.load() < warm_up) std::this_thread::sleep_for(1ms);
  const double cpu_start = cpu_ms();
  const auto wall_start = std::chrono::steady_clock::now();
  const long pss_start = pss_kib();
  std::vector<long> pss;
  long next_sample = warm_up + ticks / 10;
  while (done.load() < warm_up + ticks) {
    if (done.load() >= next_sample) {
      pss.push_back(pss_kib());
      next_sample += ticks / 10;
    }
    std::this_thread::sleep_for(1ms);
  }
  const long counted = done.load() - warm_up;
  const double cpu = cpu_ms() - cpu_start;
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  const long pss_end = pss_kib();
  task.abort();
  while (!task.finished()) std::this_thread::sleep_for(1ms);

  httplib::Client stats("127.0.0.1", port);
  auto res = stats.Get("/stats");
  std::string samples;
  for (long p : pss) samples += (samples.empty() ? "" : ",") + std::to_string(p);
  std::printf(
      "{\"ticks\":%ld,\"cpu_ms_per_tick\":%.4f,\"wall_ms_per_tick\":%.4f,\"pss_kib_after_warm_up\":"
      "%ld,"
      "\"pss_kib_end\":%ld,\"pss_kib_samples\":[%s],\"backend\":%s}\n",
      counted, cpu / counted, wall / counted, pss_start, pss_end, samples.c_str(),
      res ? res->body.c_str() : "null");
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
