#include "lib/backend_commands.hpp"

#include "config/production.hpp"
#include "lib/env_var.hpp"
#include "lib/http_get.hpp"

#include <platform/http_client.hpp>

#include <cstdint>

namespace quillmoor {
namespace {

// The report is fixed; it names the platform this shell is built for.
constexpr const char* kIntegrityPlatform = "linux";

void answer(casement::CommandCall& call, casement::Reply reply) {
  casement::answer_command(call.answer, std::move(reply));
}

}  // namespace

std::string command_backend_url() {
  return read_env_var(kBackendUrlVar).value_or(kDevBackendUrl);
}

std::string command_ws_url() {
  return read_env_var(kWsUrlVar).value_or(kDevWsUrl);
}

casement::OrderedJson available_servers() {
  casement::OrderedJson entry;
  entry["id"] = "production";
  entry["label"] = config::PRODUCTION_SERVER_LABEL();
  entry["api_url"] = config::PRODUCTION_BACKEND_URL();
  entry["ws_url"] = config::PRODUCTION_WS_URL();
  return casement::OrderedJson::array({std::move(entry)});
}

casement::OrderedJson device_integrity_report() {
  casement::OrderedJson report;
  report["platform"] = kIntegrityPlatform;
  report["is_compromised"] = false;
  report["root_indicators"] = std::int32_t{0};
  report["bootloader_unlocked"] = false;
  report["issues"] = casement::OrderedJson::array();
  return report;
}

void get_backend_url(casement::CommandCall call) {
  answer(call, casement::reply_json(casement::Json(command_backend_url())));
}

void get_ws_url(casement::CommandCall call) {
  answer(call, casement::reply_json(casement::Json(command_ws_url())));
}

void get_available_servers(casement::CommandCall call) {
  answer(call, casement::reply_json(available_servers()));
}

// Also false in a development build: the page must not loosen anything because of it.
void is_dev_build(casement::CommandCall call) {
  answer(call, casement::reply_json(casement::Json(false)));
}

void check_device_integrity(casement::CommandCall call) {
  answer(call, casement::reply_json(device_integrity_report()));
}

asio::awaitable<void> check_backend_health(casement::CommandCall call) {
  // Plain joining: a trailing "/" in the variable gives "//health".
  std::string url = command_backend_url() + "/health";
  // A client of its own for this one request; nothing outlives the call.
  platform::HttpClient client = platform::new_http_client();
  platform::HttpRequest request;
  request.url = url;
  request.read_body = false;
  platform::HttpResult result = co_await http_get(client, std::move(request));
  if (!result) {
    answer(call, casement::reply_error("Backend unreachable: " +
                                       platform::describe_http_error(result.error)));
    co_return;
  }
  long status = result.response->status;
  answer(call, casement::reply_json(casement::Json(status >= 200 && status <= 299)));
}

}  // namespace quillmoor
