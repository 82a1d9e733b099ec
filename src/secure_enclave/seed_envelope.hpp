// Sealing the user's 32-byte seed for storage at rest: XChaCha20-Poly1305 under a fresh
// wrapping key, the key itself protected for the current user.
#pragma once

#include <casement/ipc.hpp>
#include <platform/random.hpp>
#include <platform/secret_bytes.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillmoor {

struct WrappedSeed {
  std::string ephemeral_pub_b64;  // the protected wrapping key (no public key, despite the name)
  std::string wrapped_seed_b64;   // 32 bytes sealed, then the 16-byte tag
  std::string nonce_b64;          // 24 bytes
};

// The compact JSON object, members in the envelope's order; or the writer's error text.
std::variant<std::string, std::string> serialize_wrapped_seed(const WrappedSeed& envelope);

using RandomSource = std::function<std::optional<platform::RandomError>(std::span<std::uint8_t>)>;

void se_wrap_seed(casement::CommandCall call);
// As se_wrap_seed, drawing the key and the nonce from `random`.
void se_wrap_seed_with(casement::CommandCall call, RandomSource random);
void se_unwrap_seed(casement::CommandCall call);

// The decoded bytes of a Base64 argument, or `lead_in` followed by the codec's text.
std::variant<std::vector<std::uint8_t>, std::string> decode_base64_arg(const std::string& text,
                                                                       const char* lead_in);

// What se_unwrap_seed has once its arguments are read and decoded.
struct UnwrapInput {
  std::string user_id;
  std::vector<std::uint8_t> protected_key;
  std::vector<std::uint8_t> sealed_seed;
  std::vector<std::uint8_t> nonce;
};
// The decoded arguments, or the rejection text; touches no keyring.
std::variant<UnwrapInput, std::string> read_unwrap_input(const casement::CommandCall& call);

}  // namespace quillmoor
