// XChaCha20-Poly1305 (24-byte nonce, 16-byte tag).
#pragma once

#include "platform/secret_bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 24;
inline constexpr std::size_t kAeadTagSize = 16;

// One fixed text for every failure: it names no cause.
struct CipherError {
  std::string message() const { return "AEAD error"; }
};

// Appends the tag to `buffer` (which holds the plaintext) and encrypts it in place.
std::optional<CipherError> seal_xchacha20_poly1305(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::vector<std::uint8_t>& buffer,
                                                   std::span<const std::uint8_t> aad);

// The plaintext, after the tag has been checked in constant time; none on any failure
// (also for input shorter than the tag).
std::optional<SecretBytes> open_xchacha20_poly1305(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> sealed,
                                                   std::span<const std::uint8_t> aad);

}  // namespace platform
