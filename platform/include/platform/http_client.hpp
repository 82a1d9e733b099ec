// A small HTTP client on libcurl's multi interface, driven by Asio: a request is an
// asynchronous operation that holds no thread while it waits, so any number of stalled
// requests cost nothing but their sockets and never starve other work.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpClientSettings {
  // The whole request, connection set-up to last body byte. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects are followed (http and https only) up to this many; one more is an error.
  long max_redirects = 10;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A GET request.
struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  // Overrides the client's timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // False: the transfer stops as soon as the final status is known; the body stays empty.
  bool read_body = true;
  // A longer body stops the transfer (HttpErrorKind::Body). None: no limit.
  std::optional<std::size_t> max_body_bytes{};
};

struct HttpResponse {
  long status = 0;  // of the final response, after redirects
  std::string body;
};

enum class HttpErrorKind {
  Builder,   // the URL cannot be used: unparsable, relative, no host, not http(s)
  Request,   // no connection, or the request could not be sent or its answer received
  Timeout,   // the request ran out of time
  Redirect,  // too many redirects, or a redirect to a URL that cannot be followed
  Body,      // the response body broke off
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::optional<std::string> url;  // the URL as given, when it could be parsed
  std::string detail;              // libcurl's own words, for logs only
  // The final response's status when it had arrived before the failure (its body then broke
  // off or ran out of time); 0 when no response came.
  long status = 0;
};

// The text of an error: the kind ("error sending request", "builder error", ...) followed by
// " for url (URL)" when the URL is known. A timeout reads
// "error sending request for url (URL): operation timed out"; "builder error" carries no URL
// when the URL could not be parsed at all.
std::string describe_http_error(const HttpError& error);

struct HttpResult {
  std::optional<HttpResponse> response;  // set on success
  HttpError error;                       // meaningful only without a response
  explicit operator bool() const { return response.has_value(); }
};

// Copies share the client's connections (and keep them alive for reuse until the last copy
// goes). Requests on one client may come from any number of tasks at once. A client drives
// its transfers on the run time of the first task that sends a request through it.
class HttpClient {
 public:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

HttpClient new_http_client(HttpClientSettings settings = {});

// A header value that can go on the wire as it is: no control character but the tab. A request
// with any other value fails before anything is sent (HttpErrorKind::Builder).
bool valid_header_value(std::string_view value);

// Sends one request and waits for its end without holding a thread. Needs an io_context
// behind the awaiting coroutine's executor. When the awaiting task is stopped (cancellation
// of the wait), the transfer is removed at once, its connection closed, and the wait ends
// with asio::error::operation_aborted.
asio::awaitable<HttpResult> send_http_request(HttpClient client, HttpRequest request);

// The same request run to its end on the calling thread, for callers outside the run time. It
// uses the client's settings but connections of its own, closed when it returns.
HttpResult send_http_request_blocking(const HttpClient& client, HttpRequest request);

}  // namespace platform
