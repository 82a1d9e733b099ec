/*
 * Turns the arguments of the se_unwrap_seed command into an UnwrapInput: four strings are read,
 * the last three are base64-decoded into byte vectors, and the nonce length is checked. The first
 * failure ends the read and is returned as its error text.
 */
#include "secure_enclave/seed_envelope.hpp"

#include <platform/aead.hpp>
#include <platform/base64.hpp>

namespace quillmoor {

// Returns the decoded bytes, or the decoder's error description after lead_in, so the message
// names the failing argument.
std::variant<std::vector<std::uint8_t>, std::string> decode_base64_arg(const std::string& text,
                                                                       const char* lead_in) {
  auto decoded = platform::decode_base64(text);
  if (auto* error = std::get_if<platform::Base64Error>(&decoded)) {
    return std::string(lead_in) + platform::describe_base64_error(*error);
  }
  return std::move(std::get<std::vector<std::uint8_t>>(decoded));
}

std::variant<UnwrapInput, std::string> read_unwrap_input(const casement::CommandCall& call) {
  constexpr const char* kName = "se_unwrap_seed";
  UnwrapInput in;
  std::string texts[4];
  const char* keys[4] = {"userId", "ephemeralPubB64", "wrappedSeedB64", "nonceB64"};
  // All four are read before any decoding, so a missing argument is reported ahead of a bad
  // encoding.
  for (int i = 0; i < 4; ++i) {
    auto value = casement::read_command_arg<std::string>(call, kName, keys[i]);
    if (!value) return value.error();
    texts[i] = std::move(*value);
  }
  in.user_id = std::move(texts[0]);
  const char* lead_ins[3] = {
      "Invalid protected key base64: ", "Invalid wrapped seed base64: ", "Invalid nonce base64: "};
  // Entry i pairs with texts[i + 1], so ephemeralPubB64 fills protected_key, wrappedSeedB64 fills
  // sealed_seed, and nonceB64 fills nonce.
  std::vector<std::uint8_t>* outs[3] = {&in.protected_key, &in.sealed_seed, &in.nonce};
  for (int i = 0; i < 3; ++i) {
    auto decoded = decode_base64_arg(texts[i + 1], lead_ins[i]);
    if (auto* text = std::get_if<std::string>(&decoded)) return std::move(*text);
    *outs[i] = std::move(std::get<std::vector<std::uint8_t>>(decoded));
  }
  if (in.nonce.size() != platform::kAeadNonceSize) {
    return "Nonce must be 24 bytes, got " + std::to_string(in.nonce.size());
  }
  return in;
}

}  // namespace quillmoor
