// The sync task's cost against a local backend: CPU time per tick, memory (PSS) over many
// ticks after a warm-up, and how many TCP connections the backend saw for all those ticks;
// side by side with a bare loop that does the same requests with libcurl alone.
//
//   sync_tick_bench [ticks] [--runs N]
//
// Runs the task and the bare loop N times each (default 5), interleaved and alternating which
// goes first, every run a fresh process with a fresh backend process; prints each run's JSON
// line and a table of medians with the ratio to the bare loop.
//
// The task runs as the program runs it (its client, timer, events to the pages, the focus
// query on the main thread with a window "main"), with a 1 ms period so that ticks follow
// each other as fast as the backend answers; the notification itself and the "[BG] " lines go
// nowhere. The bare loop makes the same three GETs with the same header on one libcurl handle,
// parses the same JSON and builds the same event texts, on one thread.
#include "background_service/sync_task.hpp"
#include "background_service/unread_poll.hpp"
#include "support/command_fixture.hpp"

#include <casement/backend.hpp>

#include <curl/curl.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bg = quillmoor::background_service;
using namespace std::chrono_literals;
using casement::Json;

namespace {

const char* const kChannels = R"([{"id":"g","name":"general","unread_count":2},)"
                              R"({"id":"r","name":"random","unread_count":0},)"
                              R"({"id":"d","name":"dm","unread_count":1}])";
const char* const kKeys = R"({"one_time_pre_key_count":42})";

// Counts the connections the server accepts: it hands each one to its queue once.
class CountingPool : public httplib::ThreadPool {
 public:
  explicit CountingPool(std::atomic<long>& accepted) : ThreadPool(4), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<long>& accepted_;
};

// The backend: a process of its own (exec'd, so that it shares no written pages with the
// measured process), answering at once with Nagle off, as a tuned server would.
int run_backend(int port_pipe) {
  httplib::Server server;
  std::atomic<long> accepted{0}, requests{0};
  server.new_task_queue = [&] { return new CountingPool(accepted); };
  server.set_keep_alive_max_count(1 << 30);
  server.set_keep_alive_timeout(300);
  // Accepted sockets inherit the listener's TCP_NODELAY.
  server.set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    requests.fetch_add(1);
    res.set_content("ok", "text/plain");
  });
  server.Get("/api/channels", [&](const httplib::Request&, httplib::Response& res) {
    requests.fetch_add(1);
    res.set_content(kChannels, "application/json");
  });
  server.Get("/api/keys/bundle/u", [&](const httplib::Request&, httplib::Response& res) {
    requests.fetch_add(1);
    res.set_content(kKeys, "application/json");
  });
  server.Get("/stats", [&](const httplib::Request&, httplib::Response& res) {
    // The connection this question came on is not one of the measured run's.
    res.set_content("{\"requests\":" + std::to_string(requests.load()) +
                        ",\"connections\":" + std::to_string(accepted.load() - 1) + "}",
                    "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  (void)!::write(port_pipe, &port, sizeof port);
  ::close(port_pipe);
  server.listen_after_bind();
  return 0;
}

struct Backend {
  pid_t pid = -1;
  int port = 0;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string stats() const {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/stats");
    return res ? res->body : "null";
  }
  ~Backend() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

bool start_backend(Backend& backend) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  backend.pid = ::fork();
  if (backend.pid == 0) {
    ::close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    ::execl("/proc/self/exe", "sync_tick_bench", "--backend", fd.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  const bool ok = ::read(fds[0], &backend.port, sizeof backend.port) == sizeof backend.port;
  ::close(fds[0]);
  return ok;
}

// Voluntary and forced context switches of all the process's threads: each hand-off of work to
// a sleeping thread costs one, and they stand out less in a loaded machine's noise than time.
long context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A field of the process's memory summary, in KiB: "Pss:" (a page shared with other processes
// counts in part) or "Anonymous:" (the process's own heap and stacks, which other processes'
// use of the same libraries does not move).
long smaps_kib(const char* field) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == field) {
      in >> value;
      return value;
    }
  }
  return -1;
}

long pss_kib() {
  return smaps_kib("Pss:");
}

// Heap bytes in use (all arenas): growth here is live objects, not freed memory kept mapped.
long heap_kib() {
  return long(mallinfo2().uordblks / 1024);
}

// What a run measures, from the end of the warm-up on.
class Meter {
 public:
  explicit Meter(long ticks) : ticks_(std::max(ticks, 10L)), warm_up_(ticks_ / 10) {}
  long warm_up() const { return warm_up_; }
  long total() const { return warm_up_ + ticks_; }
  // Called as tick `n` (from 1) ends, on the thread that ran it.
  void tick_done(long n) {
    if (n == warm_up_) start();
    if (n > warm_up_ && (n - warm_up_) % std::max(1L, ticks_ / 10) == 0) {
      pss_.push_back(pss_kib());
      heap_.push_back(heap_kib());
      anon_.push_back(smaps_kib("Anonymous:"));
    }
    if (n == total()) end();
  }
  std::string json(const std::string& mode, const std::string& backend) const {
    auto list = [](const std::vector<long>& values) {
      std::string text;
      for (long v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
      return "[" + text + "]";
    };
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"mode\":\"%s\",\"ticks\":%ld,\"cpu_ms_per_tick\":%.4f,"
                  "\"wall_ms_per_tick\":%.4f,\"switches_per_tick\":%.2f,"
                  "\"pss_kib_after_warm_up\":%ld,\"pss_kib_end\":%ld,",
                  mode.c_str(), ticks_, cpu_ / ticks_, wall_ / ticks_,
                  double(switches_) / double(ticks_), pss_start_, pss_end_);
    return line + std::string("\"heap_kib_after_warm_up\":") + std::to_string(heap_start_) +
           ",\"heap_kib_end\":" + std::to_string(heap_end_) + ",\"pss_kib_samples\":" + list(pss_) +
           ",\"heap_kib_samples\":" + list(heap_) + ",\"anon_kib_samples\":" + list(anon_) +
           ",\"backend\":" + backend + "}";
  }

 private:
  void start() {
    pss_start_ = pss_kib();
    heap_start_ = heap_kib();
    cpu_ = cpu_ms();
    switches_ = context_switches();
    wall_start_ = std::chrono::steady_clock::now();
  }
  void end() {
    cpu_ = cpu_ms() - cpu_;
    switches_ = context_switches() - switches_;
    wall_ =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start_)
            .count();
    pss_end_ = pss_kib();
    heap_end_ = heap_kib();
  }
  long ticks_, warm_up_;
  double cpu_ = 0, wall_ = 0;
  long switches_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
  long pss_start_ = 0, pss_end_ = 0, heap_start_ = 0, heap_end_ = 0;
  std::vector<long> pss_, heap_, anon_;
};

int run_task(long ticks) {
  Backend backend;
  if (!start_backend(backend)) return 1;
  Meter meter(ticks);
  quillmoor::testing::HeadlessApp app;
  // As in the program, a window "main" (not focused) answers the focus query of every poll.
  auto made = casement::call_on_main_thread(app.app(), [&] {
    casement::WindowSettings main;
    main.label = "main";
    return app.backend().create_window(main, casement::PageSetup{}, nullptr);
  });
  if (!made || !*made) return 1;
  // The events' scripts go to the window as in the program, but the test backend keeps no
  // record of them.
  app.backend().record_evaluated_scripts(false);

  std::mutex mutex;
  std::condition_variable finished;
  std::atomic<long> done{0};
  casement::subscribe_event(app.app(), "quillmoor:bg-sync", [&](const casement::Event& e) {
    if (e.payload.find("sync_complete") == std::string::npos) return;
    const long n = done.fetch_add(1) + 1;
    meter.tick_done(n);
    if (n == meter.total()) {
      std::lock_guard lock(mutex);
      finished.notify_all();
    }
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
  shared->config = bg::SyncConfig{backend.url(), "bench", "u", 30, true};
  auto task = casement::spawn_task([app = app.app(), shared, hooks]() {
    return bg::run_sync_loop_with(app, casement::PeriodicTimer(1ms), shared, hooks);
  });
  {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done.load() >= meter.total(); });
  }
  task.abort();
  while (!task.finished()) std::this_thread::sleep_for(1ms);
  std::printf("%s\n", meter.json("task", backend.stats()).c_str());
  return 0;
}

size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

int run_bare(long ticks) {
  Backend backend;
  if (!start_backend(backend)) return 1;
  Meter meter(ticks);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Cookie: session=bench");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const std::string base = backend.url();
  auto get = [&](const std::string& path) {
    body.clear();
    const std::string url = base + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK)
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  };
  std::vector<std::string> events;  // what the task would emit, built and dropped
  for (long n = 1; n <= meter.total(); ++n) {
    if (!get("/health")) events.push_back(bg::bg_sync_event_json({"error", "down"}));
    if (get("/api/channels")) {
      std::string error;
      if (auto json = bg::parse_json_body(body, error)) {
        bg::UnreadCountPayload payload = bg::read_channel_list(*json);
        if (payload.total > 0) {
          events.push_back(bg::unread_payload_json(payload));
          (void)bg::notification_text(payload);
          events.push_back(bg::bg_sync_event_json(
              {"new_messages", std::to_string(payload.total) + " new messages"}));
        }
      }
    }
    if (get("/api/keys/bundle/u")) {
      std::string error;
      if (auto json = bg::parse_json_body(body, error); json && bg::pre_keys_low(*json))
        events.push_back(bg::bg_sync_event_json({"keys_need_refresh", "Pre-keys running low"}));
    }
    events.push_back(bg::bg_sync_event_json({"sync_complete", ""}));
    events.clear();
    meter.tick_done(n);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  std::printf("%s\n", meter.json("bare", backend.stats()).c_str());
  return 0;
}

// Runs one measured process and gives back its JSON line.
Json run_once(const std::string& mode, long ticks) {
  int fds[2];
  if (::pipe(fds) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::string n = std::to_string(ticks);
    ::execl("/proc/self/exe", "sync_tick_bench", "--one", mode.c_str(), n.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(got));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::fprintf(stderr, "%s", out.c_str());
  try {
    return Json::parse(out);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run_all(long ticks, int runs) {
  std::map<std::string, std::vector<Json>> results;
  for (int run = 0; run < runs; ++run) {
    const bool task_first = run % 2 == 0;
    for (const char* mode : task_first ? std::vector{"task", "bare"} : std::vector{"bare", "task"})
      results[mode].push_back(run_once(mode, ticks));
  }
  auto figure = [&](const std::string& mode, auto value) {
    std::vector<double> v;
    for (const Json& r : results[mode])
      if (r.is_object()) v.push_back(value(r));
    return median(v);
  };
  struct Row {
    const char* name;
    std::function<double(const Json&)> value;
  };
  const Row rows[] = {
      {"CPU ms per tick", [](const Json& r) { return r["cpu_ms_per_tick"].get<double>(); }},
      {"wall ms per tick", [](const Json& r) { return r["wall_ms_per_tick"].get<double>(); }},
      {"context switches per tick",
       [](const Json& r) { return r["switches_per_tick"].get<double>(); }},
      {"PSS KiB after warm-up",
       [](const Json& r) { return r["pss_kib_after_warm_up"].get<double>(); }},
      {"PSS KiB at the end", [](const Json& r) { return r["pss_kib_end"].get<double>(); }},
      {"PSS KiB growth, end - warm-up",
       [](const Json& r) {
         return r["pss_kib_end"].get<double>() - r["pss_kib_after_warm_up"].get<double>();
       }},
      {"PSS KiB spread of the samples",
       [](const Json& r) {
         auto s = r["pss_kib_samples"].get<std::vector<double>>();
         return s.empty()
                    ? 0
                    : *std::max_element(s.begin(), s.end()) - *std::min_element(s.begin(), s.end());
       }},
      {"anonymous KiB, growth over the samples",
       [](const Json& r) {
         auto s = r["anon_kib_samples"].get<std::vector<double>>();
         return s.empty() ? 0 : s.back() - s.front();
       }},
      {"heap KiB in use, growth end - warm-up",
       [](const Json& r) {
         return r["heap_kib_end"].get<double>() - r["heap_kib_after_warm_up"].get<double>();
       }},
      {"backend requests", [](const Json& r) { return r["backend"]["requests"].get<double>(); }},
      {"backend TCP connections",
       [](const Json& r) { return r["backend"]["connections"].get<double>(); }},
  };
  std::printf("%ld ticks after a warm-up of %ld, medians of %d interleaved runs\n\n", ticks,
              ticks / 10, runs);
  std::printf("| figure | sync task | bare libcurl loop | ratio |\n|---|---|---|---|\n");
  for (const Row& row : rows) {
    const double task = figure("task", row.value), bare = figure("bare", row.value);
    std::printf("| %s | %.4g | %.4g | %s |\n", row.name, task, bare,
                bare != 0 ? (std::to_string(task / bare).substr(0, 5)).c_str() : "-");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--backend") return run_backend(std::stoi(args[1]));
  if (args.size() == 3 && args[0] == "--one") {
    const long ticks = std::stol(args[2]);
    return args[1] == "bare" ? run_bare(ticks) : run_task(ticks);
  }
  long ticks = 10000;
  int runs = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--runs" && i + 1 < args.size()) {
      runs = std::stoi(args[++i]);
    } else {
      ticks = std::stol(args[i]);
    }
  }
  return run_all(ticks, runs);
}
