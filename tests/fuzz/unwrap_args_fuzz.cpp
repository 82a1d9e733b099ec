// se_unwrap_seed's argument path: the page's body (any JSON, or fields split from raw bytes,
// or a raw byte body), read and decoded, then the protected key parsed as a blob. It must end
// in the decoded input or a rejection text, never in a crash.
#include "secure_enclave/seed_envelope.hpp"

#include <platform/data_protection.hpp>

#include <cstdlib>
#include <string>

namespace {

casement::CallBody body_from(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xff) return casement::RawBody(data + 1, data + size);
  casement::Json parsed = casement::Json::parse(data, data + size, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  // Otherwise four text fields separated by 0x01; text that is not UTF-8 on purpose.
  const char* keys[4] = {"userId", "ephemeralPubB64", "wrappedSeedB64", "nonceB64"};
  casement::Json body = casement::Json::object();
  std::string field;
  int k = 0;
  for (std::size_t i = 0; i <= size && k < 4; ++i) {
    if (i == size || data[i] == 0x01) {
      body[keys[k++]] = field;
      field.clear();
    } else {
      field.push_back(static_cast<char>(data[i]));
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  casement::CommandCall call;
  call.name = "se_unwrap_seed";
  call.body = body_from(data, size);
  auto read = quillmoor::read_unwrap_input(call);
  if (auto* text = std::get_if<std::string>(&read)) {
    if (text->empty()) std::abort();
    return 0;
  }
  const auto& in = std::get<quillmoor::UnwrapInput>(read);
  if (in.nonce.size() != 24) std::abort();
  if (auto view = platform::parse_protected_blob(in.protected_key)) {
    if (view->nonce.size() != 24 || view->ciphertext.size() < 16) std::abort();
    if (view->authenticated.size() + view->nonce.size() + view->ciphertext.size() !=
        in.protected_key.size()) {
      std::abort();
    }
  }
  return 0;
}

// The fatal stop flushes the log outputs; this target runs without the logging plug-in.
namespace casement::log {
void flush_log_outputs() {}
}  // namespace casement::log
