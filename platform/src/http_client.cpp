#include "platform/http_client.hpp"

#include "curl_library.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace platform {
namespace {

HttpError error_of(HttpErrorKind kind, std::optional<std::string> url, std::string detail) {
  return HttpError{kind, std::move(url), std::move(detail)};
}

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:  // only reachable through a redirect: checked before
      return HttpErrorKind::Redirect;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Body;
    default:
      return HttpErrorKind::Request;
  }
}

// The waiting side of one request: its completion handler, fired once, on its own executor.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // From the engine's strand; a second call does nothing.
  virtual void complete(std::error_code ec, HttpResult result) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(std::error_code ec, HttpResult result) override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    // Deferred: from a thread of the run time it goes on that thread's own queue, with no
    // wake-up of another thread.
    asio::defer(executor_,
                [handler = std::move(*handler), ec, result = std::move(result)]() mutable {
                  // On the waiter's own executor, where its cancellation slot may be touched.
                  asio::get_associated_cancellation_slot(handler).clear();
                  std::move(handler)(ec, std::move(result));
                });
  }

 private:
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) executor_;
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

class Engine;

// One request in flight: everything libcurl points at lives here until the transfer ends.
struct Transfer {
  explicit Transfer(const CurlLibrary& library) : curl(library) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const CurlLibrary& curl;
  HttpRequest request;
  std::shared_ptr<Waiter> waiter;
  std::shared_ptr<Engine> engine;  // kept alive while the transfer runs
  CURL* easy = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string body;
  bool stopped_after_status = false;
  bool too_large = false;

  ~Transfer() {
    if (easy) curl.easy_cleanup(easy);
    curl.url_cleanup(url);
    curl.slist_free_all(headers);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->request.read_body) {
    // Only the final response's body reaches here, so its status is already known.
    t->stopped_after_status = true;
    return 0;
  }
  if (t->request.max_body_bytes && t->body.size() + n > *t->request.max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

namespace {

// Checks the URL and sets the handle up; an error when the request cannot go out.
std::optional<HttpError> prepare(Transfer& t, const HttpClientSettings& settings) {
  const CurlLibrary& curl = t.curl;
  const HttpRequest& request = t.request;
  // The URL is checked before anything goes out: absolute, with a host, http or https.
  t.url = curl.url();
  if (!t.url) return error_of(HttpErrorKind::Builder, std::nullopt, "out of memory");
  if (CURLUcode uc = curl.url_set(t.url, CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK) {
    return error_of(HttpErrorKind::Builder, std::nullopt, curl.url_strerror(uc));
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl.url_get(t.url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    scheme_text = scheme;
    curl.free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return error_of(HttpErrorKind::Builder, request.url, "URL scheme is not allowed");
  }
  for (const auto& [name, value] : request.headers) {
    // CR or LF in a value would let it add headers or a request of its own.
    if (!valid_header_value(value)) {
      return error_of(HttpErrorKind::Builder, request.url, "invalid value of header " + name);
    }
    std::string line = name + ": " + value;
    curl_slist* next = curl.slist_append(t.headers, line.c_str());
    if (!next) return error_of(HttpErrorKind::Builder, request.url, "out of memory");
    t.headers = next;
  }
  t.easy = curl.easy_init();
  if (!t.easy) return error_of(HttpErrorKind::Request, request.url, "curl_easy_init failed");

  CURL* easy = t.easy;
  curl.easy_setopt(easy, CURLOPT_CURLU, t.url);
  curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, settings.max_redirects);
  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errbuf);
  if (t.headers) curl.easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
  auto timeout = request.timeout ? request.timeout : settings.timeout;
  if (timeout) {
    // 0 would mean "no limit" to libcurl.
    long ms = static_cast<long>(timeout->count());
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  if (settings.connect_timeout) {
    long ms = static_cast<long>(settings.connect_timeout->count());
    curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(easy, CURLOPT_PRIVATE, &t);
  return std::nullopt;
}

HttpResult result_of(Transfer& t, CURLcode rc) {
  const CurlLibrary& curl = t.curl;
  long status = 0;
  curl.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  bool status_known = status >= 100;
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && t.stopped_after_status;
  bool body_broke_unread = rc == CURLE_PARTIAL_FILE && !t.request.read_body;
  if (rc == CURLE_OK || (status_known && (stopped_on_purpose || body_broke_unread))) {
    return {HttpResponse{status, std::move(t.body)}, {}};
  }
  HttpError error;
  if (t.too_large) {
    error =
        error_of(HttpErrorKind::Body, t.request.url,
                 "the body is larger than " + std::to_string(*t.request.max_body_bytes) + " bytes");
  } else {
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl.easy_strerror(rc));
    error = error_of(kind_of(rc), t.request.url, std::move(detail));
  }
  if (status_known) error.status = status;
  return {std::nullopt, std::move(error)};
}

// A socket libcurl asked us to watch.
struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  bool reading = false;
  bool writing = false;
  bool released = false;
};

// A client's multi handle and its connection cache, driven on a strand of the run time.
// Everything below runs on that strand, libcurl's callbacks included (they are only called
// from inside the multi calls made here).
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const CurlLibrary& curl, asio::any_io_executor executor, HttpClientSettings settings)
      : curl_(curl),
        strand_(asio::make_strand(std::move(executor))),
        timer_(strand_),
        settings_(settings),
        multi_(curl.multi_init()) {
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, on_timer);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() {
    // No transfer is left (each keeps the engine alive). Our descriptors let go of their
    // sockets before libcurl closes the cached connections, so no closed number stays
    // registered with the reactor.
    for (auto& [fd, watch] : watches_) release(*watch);
    watches_.clear();
    curl_.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_.multi_cleanup(multi_);
  }

  const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
  const HttpClientSettings& settings() const { return settings_; }
  const CurlLibrary& curl() const { return curl_; }

  void start(const std::shared_ptr<Transfer>& t) {
    if (!multi_ || curl_.multi_add_handle(multi_, t->easy) != CURLM_OK) {
      finish(t, {std::nullopt, error_of(HttpErrorKind::Request, t->request.url,
                                        "the transfer could not be started")});
      return;
    }
    active_.emplace(t->easy, t);
  }

  // The waiting task was stopped: the transfer goes at once, its connection with it.
  void cancel(const std::shared_ptr<Transfer>& t) {
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    active_.erase(it);
    curl_.multi_remove_handle(multi_, t->easy);
    t->waiter->complete(asio::error::operation_aborted, {});
    t->engine.reset();
  }

 private:
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Engine*>(self)->watch(fd, what) ? 0 : -1;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->schedule(timeout_ms);
    return 0;
  }

  static void release(Watch& w) {
    if (w.released) return;
    w.released = true;
    std::error_code ignored;
    w.descriptor.cancel(ignored);
    (void)w.descriptor.release();  // the socket stays libcurl's
  }

  // False when the socket cannot be watched (libcurl then fails its transfer).
  bool watch(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      // Said before libcurl closes the socket: let go of it while its number is still ours.
      auto it = watches_.find(fd);
      if (it == watches_.end()) return true;
      release(*it->second);
      watches_.erase(it);
      return true;
    }
    auto& slot = watches_[fd];
    if (!slot) {
      auto w = std::make_shared<Watch>(strand_);
      std::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) {
        watches_.erase(fd);
        return false;
      }
      slot = std::move(w);
    }
    slot->wanted = what;
    arm(slot);
    return true;
  }

  auto on_ready(const std::shared_ptr<Watch>& w, int event) {
    return [weak = weak_from_this(), w, event](std::error_code ec) {
      (event == CURL_CSELECT_IN ? w->reading : w->writing) = false;
      auto self = weak.lock();
      if (!self || ec || w->released) return;
      const int wanted_flag = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w->wanted & wanted_flag)) return;
      self->act(w->descriptor.native_handle(), event);
      self->arm(w);
    };
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (w->released) return;
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::bind_executor(strand_, on_ready(w, CURL_CSELECT_IN)));
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::bind_executor(strand_, on_ready(w, CURL_CSELECT_OUT)));
    }
  }

  // libcurl's timer: -1 removes it, 0 asks for an action as soon as possible, N for one in N
  // ms. It is moved for every transfer (0, then the time-out, then -1), so it is kept without
  // cancelling waits where it can: a cancelled wait wakes another thread for nothing. A wait
  // that ends before the current due time is re-armed, and one that ends with no due time left
  // does nothing. libcurl is never called back from inside its own callback: everything runs
  // later on the strand.
  void schedule(long timeout_ms) {
    if (timeout_ms < 0) {
      due_.reset();
      return;
    }
    if (timeout_ms == 0) {
      due_.reset();
      if (run_now_) return;
      run_now_ = true;
      asio::defer(strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->run_now_ = false;
        self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (waiting_ && wait_ends_ <= *due_) return;
    arm_timer(*due_);
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    waiting_ = true;
    wait_ends_ = at;
    timer_.expires_at(at);
    timer_.async_wait(
        [weak = weak_from_this(), generation = ++timer_generation_](std::error_code ec) {
          auto self = weak.lock();
          // A wait replaced by a later arm_timer, even one that had already ended, is stale.
          if (!self || ec || generation != self->timer_generation_) return;
          self->waiting_ = false;
          if (!self->due_) return;
          if (*self->due_ > std::chrono::steady_clock::now()) {
            self->arm_timer(*self->due_);
            return;
          }
          self->due_.reset();
          self->act(CURL_SOCKET_TIMEOUT, 0);
        });
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_.multi_socket_action(multi_, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_.multi_remove_handle(multi_, easy);
      finish(t, result_of(*t, rc));
    }
  }

  static void finish(const std::shared_ptr<Transfer>& t, HttpResult result) {
    t->waiter->complete({}, std::move(result));
    t->engine.reset();
  }

  const CurlLibrary& curl_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // libcurl's, when it wants one
  bool waiting_ = false;                                      // a wait on timer_ is pending
  std::chrono::steady_clock::time_point wait_ends_;
  unsigned timer_generation_ = 0;
  bool run_now_ = false;  // an action is deferred on the strand
  HttpClientSettings settings_;
  CURLM* multi_;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

// The run time behind an executor: the engine's strand is made on the io_context itself, so
// that it is not nested in the strand of the task that happened to send the first request.
asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* io = executor.target<IoExecutor>()) return *io;
  return executor;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientSettings settings;
  std::mutex mutex;
  std::shared_ptr<Engine> engine;  // made at the first request

  std::shared_ptr<Engine> engine_for(const CurlLibrary& curl,
                                     const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    if (!engine) engine = std::make_shared<Engine>(curl, base_executor(executor), settings);
    return engine;
  }
};

std::string describe_http_error(const HttpError& error) {
  std::string text;
  switch (error.kind) {
    case HttpErrorKind::Builder:
      text = "builder error";
      break;
    case HttpErrorKind::Request:
    case HttpErrorKind::Timeout:
      text = "error sending request";
      break;
    case HttpErrorKind::Redirect:
      text = "error following redirect";
      break;
    case HttpErrorKind::Body:
      text = "request or response body error";
      break;
  }
  if (error.url) text += " for url (" + *error.url + ")";
  if (error.kind == HttpErrorKind::Timeout) text += ": operation timed out";
  return text;
}

HttpClient new_http_client(HttpClientSettings settings) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->settings = settings;
  return HttpClient(std::move(impl));
}

namespace {

// Starts the transfer on its engine and gives the awaitable of its end. A plain function, not
// a coroutine, so that no closure lives as a temporary across the suspension (which GCC 12
// destroys twice).
asio::awaitable<HttpResult> run_transfer(const std::shared_ptr<Transfer>& transfer) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, HttpResult)>(
      [transfer](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        transfer->waiter = std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
        const auto& strand = transfer->engine->strand();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(transfer), strand](asio::cancellation_type) {
            asio::post(strand, [weak] {
              auto t = weak.lock();
              if (!t || !t->engine) return;
              std::shared_ptr<Engine> engine = t->engine;  // the transfer lets go of it
              engine->cancel(t);
            });
          });
        }
        asio::defer(strand, [transfer, engine = transfer->engine] { engine->start(transfer); });
      },
      asio::use_awaitable);
}

}  // namespace

namespace {

// What every request gives when libcurl cannot be loaded.
HttpResult without_curl(const HttpRequest& request, const std::string& why) {
  return {std::nullopt,
          error_of(HttpErrorKind::Request, request.url, "libcurl is not available: " + why)};
}

asio::awaitable<HttpResult> send_on(std::shared_ptr<Engine> engine, HttpRequest request) {
  auto transfer = std::make_shared<Transfer>(engine->curl());
  transfer->request = std::move(request);
  if (auto refused = prepare(*transfer, engine->settings())) {
    co_return HttpResult{std::nullopt, std::move(*refused)};
  }
  transfer->engine = std::move(engine);
  asio::awaitable<HttpResult> running = run_transfer(transfer);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<HttpResult> send_http_request(HttpClient client, HttpRequest request) {
  const CurlLoad& curl = curl_library();
  if (!curl.library) co_return without_curl(request, curl.error);
  auto engine = client.impl().engine_for(*curl.library, co_await asio::this_coro::executor);
  asio::awaitable<HttpResult> sending = send_on(std::move(engine), std::move(request));
  co_return co_await std::move(sending);
}

HttpResult send_http_request_blocking(const HttpClient& client, HttpRequest request) {
  const CurlLoad& curl = curl_library();
  if (!curl.library) return without_curl(request, curl.error);
  asio::io_context io;
  auto engine = std::make_shared<Engine>(*curl.library, io.get_executor(), client.impl().settings);
  auto done = asio::co_spawn(io, send_on(std::move(engine), std::move(request)), asio::use_future);
  io.run();
  return done.get();
}

}  // namespace platform
