#include "lib/http_get.hpp"

#include <casement/runtime.hpp>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <memory>

namespace quillmoor {
namespace {

// A stopped task unwinds its frame at the wait; this tells the transfer to give up.
struct CancelOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~CancelOnExit() { flag->store(true, std::memory_order_relaxed); }
};

}  // namespace

asio::awaitable<platform::HttpResult> http_get(platform::HttpClient client,
                                               platform::HttpRequest request) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  CancelOnExit cancel_on_exit{cancel};
  std::string url = request.url;
  try {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    asio::awaitable<platform::HttpResult> transfer = casement::run_blocking(
        [client = std::move(client), request = std::move(request), cancel]() {
          return platform::send_http_request(client, request, cancel.get());
        });
    co_return co_await std::move(transfer);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
    // Reported below.
  }
  // The blocking job itself failed (no memory for the body, say).
  platform::HttpResult failed;
  failed.error =
      platform::HttpError{platform::HttpErrorKind::Request, url, "background task failed"};
  co_return failed;
}

}  // namespace quillmoor
