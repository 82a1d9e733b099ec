// HTTP requests from tasks: the transfer runs on the run time without holding a thread, and
// stopping the task aborts it.
#pragma once

#include <platform/http_client.hpp>

#include <asio/awaitable.hpp>

namespace quillmoor {

// A GET request on `client`. The task waits without holding a worker thread or a thread of
// the blocking pool, so stalled requests never hold up other commands. When the task is
// stopped during the wait, it ends there and the transfer is aborted at once.
asio::awaitable<platform::HttpResult> http_get(platform::HttpClient client,
                                               platform::HttpRequest request);

}  // namespace quillmoor
