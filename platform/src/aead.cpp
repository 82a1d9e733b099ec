/*
 * Implements the XChaCha20-Poly1305 seal and open calls on libsodium, along with the wipe helpers
 * and the out-of-line members of SecretBytes. Both cipher calls first make sure libsodium is
 * initialised and that the key and nonce have the exact sizes; only then is the key copied into a
 * CipherKey, which is wiped when the call returns. Sealing encrypts in the caller's own buffer,
 * while opening decrypts into a new SecretBytes.
 */
#include "platform/aead.hpp"

#include <sodium.h>

#include <cstdlib>

namespace platform {
namespace {

// The static is initialised once, and that initialisation is thread-safe; if sodium_init fails,
// every later seal and open also fails.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The cipher's own copy of the key, wiped when it is released.
class CipherKey {
 public:
  explicit CipherKey(std::span<const std::uint8_t> key) {
    // Both callers check sizes_fit before they build a CipherKey, so the key always fills the
    // whole array.
    for (std::size_t i = 0; i < key_.size() && i < key.size(); ++i) key_[i] = key[i];
  }
  ~CipherKey() { sodium_memzero(key_.data(), key_.size()); }
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;
  const unsigned char* data() const { return key_.data(); }

 private:
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
};

bool sizes_fit(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  return key.size() == crypto_aead_xchacha20poly1305_ietf_KEYBYTES &&
         nonce.size() == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe_text(std::string& text) {
  // Every byte of the buffer, not only the text's: a shorter text may sit where a longer was.
  text.resize(text.capacity());
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

// The swap takes the buffer itself without copying it, which leaves the caller's vector empty.
SecretBytes SecretBytes::adopt(std::vector<std::uint8_t>& bytes) {
  SecretBytes out;
  out.bytes_.swap(bytes);
  return out;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before another buffer takes its place, so it does not stay in freed
    // memory.
    clear();
    bytes_ = std::move(other.bytes_);
    // A moved-from vector is only valid, not necessarily empty, so clear makes it empty.
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::clear() {
  wipe(bytes_);
  bytes_.clear();
}

std::optional<CipherError> seal_xchacha20_poly1305(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::vector<std::uint8_t>& buffer,
                                                   std::span<const std::uint8_t> aad) {
  if (!sodium_ready() || !sizes_fit(key, nonce)) return CipherError{};
  const std::size_t plain = buffer.size();
  // Room for the tag before the first write, so the plaintext is never copied elsewhere.
  if (buffer.capacity() < plain + kAeadTagSize) return CipherError{};
  buffer.resize(plain + kAeadTagSize);
  CipherKey cipher(key);
  unsigned long long written = 0;
  // libsodium allows the ciphertext to overlap the message. It writes plain + 16 bytes, with the
  // tag last.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), &written, buffer.data(), plain,
                                                 aad.data(), aad.size(), nullptr, nonce.data(),
                                                 cipher.data()) != 0) {
    // The plaintext is zeroed as well, so after a failure the buffer holds zeros at its original
    // length.
    wipe(buffer);
    buffer.resize(plain);
    return CipherError{};
  }
  return std::nullopt;
}

std::optional<SecretBytes> open_xchacha20_poly1305(std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> nonce,
                                                   std::span<const std::uint8_t> sealed,
                                                   std::span<const std::uint8_t> aad) {
  if (!sodium_ready() || !sizes_fit(key, nonce) || sealed.size() < kAeadTagSize) {
    return std::nullopt;
  }
  // A sealed input of exactly 16 bytes yields an empty plaintext.
  SecretBytes plain(sealed.size() - kAeadTagSize);
  CipherKey cipher(key);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                 sealed.size(), aad.data(), aad.size(),
                                                 nonce.data(), cipher.data()) != 0) {
    // Whatever was decrypted is wiped when `plain` is destroyed.
    return std::nullopt;
  }
  return plain;
}

}  // namespace platform
