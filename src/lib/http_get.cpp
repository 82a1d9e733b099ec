/*
 * Forwards a GET to the platform HTTP client, moving the client and the request into the send
 * call.
 */
#include "lib/http_get.hpp"

#include <utility>

namespace quillmoor {

asio::awaitable<platform::HttpResult> http_get(platform::HttpClient client,
                                               platform::HttpRequest request) {
  return platform::send_http_request(std::move(client), std::move(request));
}

}  // namespace quillmoor
