// User-scope data protection: data sealed under a per-user master key that lives in the
// user's Secret Service keyring (created on first use, looked up on every call). The blob is
// self-describing: magic, version, the master key's id, the description (UTF-16LE with its
// zero unit), a nonce and the XChaCha20-Poly1305 ciphertext, with everything before the nonce
// as associated data. It opens only with the master key it names. Without a usable keyring
// the call fails: there is no fallback key.
#pragma once

#include "platform/secret_bytes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Both call `done` exactly once, on the keyring thread (or at once, for a blob that is not
// one); none means the call failed.
using ProtectDone = std::function<void(std::optional<std::vector<std::uint8_t>>)>;
void protect_data(SecretBytes plaintext, std::u16string description, ProtectDone done);

using UnprotectDone = std::function<void(std::optional<SecretBytes>)>;
void unprotect_data(std::vector<std::uint8_t> blob, UnprotectDone done);

inline constexpr std::size_t kProtectedKeyIdSize = 16;

// Magic, version, key id, the description's length (32 bits, little-endian) and the
// description: everything the ciphertext authenticates.
std::vector<std::uint8_t> protected_blob_header(std::span<const std::uint8_t> key_id,
                                                std::span<const std::uint8_t> description);

// The parts of a blob; none when it is not one (no keyring involved).
struct ProtectedBlobView {
  std::span<const std::uint8_t> key_id;
  std::span<const std::uint8_t> description;    // UTF-16LE, ending in a zero unit
  std::span<const std::uint8_t> authenticated;  // header and description
  std::span<const std::uint8_t> nonce;
  std::span<const std::uint8_t> ciphertext;
};
std::optional<ProtectedBlobView> parse_protected_blob(std::span<const std::uint8_t> blob);

}  // namespace platform
