/*
 * Builds and parses the framing of a protected blob: magic, version byte, key id and a
 * little-endian 32-bit description length, then the description, a nonce and the ciphertext.
 * Parsing returns views into the caller's buffer, with an authenticated span covering the header
 * and the description.
 */
#include "platform/aead.hpp"
#include "platform/data_protection.hpp"

#include <algorithm>
#include <array>

namespace platform {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'M', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kProtectedKeyIdSize + 4;

}  // namespace

// The key id is copied as given, so it must be kProtectedKeyIdSize bytes long for the parser to
// read it back.
std::vector<std::uint8_t> protected_blob_header(std::span<const std::uint8_t> key_id,
                                                std::span<const std::uint8_t> description) {
  std::vector<std::uint8_t> blob(kMagic.begin(), kMagic.end());
  blob.push_back(kVersion);
  blob.insert(blob.end(), key_id.begin(), key_id.end());
  const auto n = static_cast<std::uint32_t>(description.size());
  // Little-endian: a length of 6 is written as 06 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(n >> shift));
  blob.insert(blob.end(), description.begin(), description.end());
  return blob;
}

std::optional<ProtectedBlobView> parse_protected_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() < kHeaderSize) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), blob.begin())) return std::nullopt;
  if (blob[kMagic.size()] != kVersion) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(blob[kHeaderSize - 4 + i]) << (8 * i);
  const std::size_t rest = blob.size() - kHeaderSize;
  // The description must have an even length of at least 2 and must still leave room for a nonce
  // and a tag; for example, n = 4 needs 4 + kAeadNonceSize + kAeadTagSize bytes after the header.
  if (n % 2 != 0 || n < 2 || n > rest || rest - n < kAeadNonceSize + kAeadTagSize) {
    return std::nullopt;
  }
  ProtectedBlobView view;
  view.key_id = blob.subspan(kMagic.size() + 1, kProtectedKeyIdSize);
  view.description = blob.subspan(kHeaderSize, n);
  if (view.description[n - 1] != 0 || view.description[n - 2] != 0) return std::nullopt;
  view.authenticated = blob.subspan(0, kHeaderSize + n);
  view.nonce = blob.subspan(kHeaderSize + n, kAeadNonceSize);
  // Everything after the nonce, including the tag.
  view.ciphertext = blob.subspan(kHeaderSize + n + kAeadNonceSize);
  return view;
}

}  // namespace platform
