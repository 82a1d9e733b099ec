#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform {

struct HttpClient::Impl {
  HttpClientSettings settings;
  std::mutex mutex;
  std::vector<CURL*> idle;  // handles not in use; each keeps its own connection cache

  ~Impl() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
};

namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Hands a connection handle out of the client and back in when the request is done.
class HandleLease {
 public:
  explicit HandleLease(HttpClient::Impl& client) : client_(client) {
    {
      std::lock_guard lock(client_.mutex);
      if (!client_.idle.empty()) {
        easy_ = client_.idle.back();
        client_.idle.pop_back();
      }
    }
    if (easy_) {
      curl_easy_reset(easy_);  // keeps the live connections
    } else {
      easy_ = curl_easy_init();
    }
  }
  ~HandleLease() {
    if (!easy_) return;
    std::lock_guard lock(client_.mutex);
    client_.idle.push_back(easy_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return easy_; }

 private:
  HttpClient::Impl& client_;
  CURL* easy_ = nullptr;
};

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

struct Transfer {
  const HttpRequest* request = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::string body;
  bool stopped_after_status = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t->request->read_body) {
    // Only the final response's body reaches here, so its status is already known.
    t->stopped_after_status = true;
    return 0;
  }
  if (t->request->max_body_bytes && t->body.size() + n > *t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel && t->cancel->load(std::memory_order_relaxed) ? 1 : 0;
}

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
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpErrorKind::Cancelled;
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::Builder;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Body;
    default:
      return HttpErrorKind::Request;
  }
}

}  // namespace

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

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
    case HttpErrorKind::Cancelled:
      text = "request cancelled";
      break;
  }
  if (error.url) text += " for url (" + *error.url + ")";
  if (error.kind == HttpErrorKind::Timeout) text += ": operation timed out";
  return text;
}

HttpClient new_http_client(HttpClientSettings settings) {
  init_curl_once();
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->settings = settings;
  return HttpClient(std::move(impl));
}

HttpResult send_http_request(const HttpClient& client, const HttpRequest& request,
                             const std::atomic<bool>* cancel) {
  HttpClient::Impl& impl = client.impl();

  // The URL is checked before anything goes out: absolute, with a host, http or https.
  UrlHandle url;
  if (!url.h)
    return {std::nullopt, error_of(HttpErrorKind::Builder, std::nullopt, "out of memory")};
  if (CURLUcode uc = curl_url_set(url.h, CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK) {
    return {std::nullopt, error_of(HttpErrorKind::Builder, std::nullopt, curl_url_strerror(uc))};
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(url.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return {std::nullopt,
            error_of(HttpErrorKind::Builder, request.url, "URL scheme is not allowed")};
  }

  // CR or LF in a value would let it add headers or a request of its own.
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_value(value)) {
      return {std::nullopt,
              error_of(HttpErrorKind::Builder, request.url, "invalid value of header " + name)};
    }
  }

  HandleLease lease(impl);
  CURL* easy = lease.get();
  if (!easy) {
    return {std::nullopt, error_of(HttpErrorKind::Request, request.url, "curl_easy_init failed")};
  }

  Transfer transfer{&request, cancel, {}, false};
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.list, line.c_str());
    if (!next)
      return {std::nullopt, error_of(HttpErrorKind::Builder, request.url, "out of memory")};
    headers.list = next;
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.h);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, impl.settings.max_redirects);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (headers.list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  auto timeout = request.timeout ? request.timeout : impl.settings.timeout;
  if (timeout) {
    // 0 would mean "no limit" to libcurl.
    long ms = static_cast<long>(timeout->count());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  if (impl.settings.connect_timeout) {
    long ms = static_cast<long>(impl.settings.connect_timeout->count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms > 0 ? ms : 1L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle goes back to the pool; it must not point at this call's buffers any longer.
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  bool status_known = status >= 100;
  bool stopped_on_purpose = rc == CURLE_WRITE_ERROR && transfer.stopped_after_status;
  bool body_broke_unread = rc == CURLE_PARTIAL_FILE && !request.read_body;
  if (rc == CURLE_OK || (status_known && (stopped_on_purpose || body_broke_unread))) {
    return {HttpResponse{status, std::move(transfer.body)}, {}};
  }
  if (transfer.too_large) {
    HttpError error =
        error_of(HttpErrorKind::Body, request.url,
                 "the body is larger than " + std::to_string(*request.max_body_bytes) + " bytes");
    if (status_known) error.status = status;
    return {std::nullopt, std::move(error)};
  }
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  HttpError error = error_of(kind_of(rc), request.url, std::move(detail));
  if (status_known) error.status = status;
  return {std::nullopt, std::move(error)};
}

}  // namespace platform
